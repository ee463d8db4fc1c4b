/*
 * Answers where the monitors are and which one is primary, by querying the compositor and running
 * desktop command-line tools. get_display_info holds the cache lock while it fetches the monitor
 * list, asks the tools for a primary connector name and matches that name against the list; only a
 * successful fetch is cached. Failed compositor queries are kept apart as a time stamp, from which
 * callers learn whether to back off. The tools run through run_bounded, which drains their pipes
 * and kills them at a deadline, so a hung tool cannot block the fetch for good. The bounds and
 * physical lists are computed from the monitor list with one shared size rule.
 */
#include "scrap/wayland/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vexo_common/child_process.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/clock.h"

extern char** environ;

namespace scrap::wayland::display {

namespace {

constexpr const char* kDisplayTarget = "scrap::wayland::display";
constexpr auto kCommandTimeout = std::chrono::seconds(1);
// xrandr normally answers at once; the bound only keeps a stuck X server from
// holding the cache lock for good.
constexpr auto kXrandrTimeout = std::chrono::seconds(3);

// The cached list; empty until fetched (or after a clear).
vexo_common::Locked<std::shared_ptr<const DisplayInfoList>>& DISPLAY_INFO_CACHE() {
  static vexo_common::Locked<std::shared_ptr<const DisplayInfoList>> c;
  return c;
}
// Time of the last failed query, kept only while no compositor endpoint has been seen in the
// environment; empty after a success.
vexo_common::Locked<std::optional<std::chrono::steady_clock::time_point>>& LAST_WAYLAND_PROBE_FAILURE() {
  static vexo_common::Locked<std::optional<std::chrono::steady_clock::time_point>> s;
  return s;
}
// Sticky: once an endpoint variable has been seen it stays true, even if the variable later
// disappears from the environment.
std::atomic<bool> WAYLAND_ENDPOINT_SET{false};
// Limits the fetch warning to one per run of failures; a successful query rearms it.
std::atomic<bool> FETCH_FAILURE_WARNED{false};
// Never rearmed, so the missing size is reported once per process.
std::atomic<bool> LOGICAL_SIZE_WARNED{false};

vexo_common::HookSlot<PlatformHooks>& PLATFORM_HOOKS() {
  static vexo_common::HookSlot<PlatformHooks> s;
  return s;
}
PlatformHooks hooks() { return PLATFORM_HOOKS().get(); }

// Takes the raw wait status, not an exit code: on Linux 256 reads as "exit status: 1" and 9 as
// "signal: 9".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status: " + std::to_string(status);
}

// Started means the program ran and exited with 0. Failed covers a non-zero exit as well as death
// by a signal.
enum class RunEnd { Started, NotStarted, TimedOut, Failed };

struct RunResult {
  RunEnd end = RunEnd::NotStarted;
  CommandOutput output;
};

// A started child with the read ends of its stdout and stderr pipes; an end
// is set to -1 once it reached end of file.
struct CapturedChild {
  // There is no destructor: whoever holds this must reap the pid and call close_pipes on each way
  // out, as run_bounded does.
  pid_t pid = -1;
  int fds[2] = {-1, -1};

  void close_pipes() {
    for (int& fd : fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// Starts `program` (looked up in PATH) with stdout and stderr going to
// non-blocking pipes; nothing when a pipe or the start fails.
std::optional<CapturedChild> spawn_captured(const std::string& program, const std::vector<std::string>& args) {
  namespace cp = vexo_common::child_process;
  // The program name is repeated as argv[0], ahead of the real arguments.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = cp::spawn({program, std::move(argv), true, cp::Stdio::Inherit, cp::Stdio::Pipe, cp::Stdio::Pipe,
                            std::nullopt, false});
  if (!started.child) return std::nullopt;
  CapturedChild child;
  child.pid = started.child->pid;
  child.fds[0] = started.child->out;
  child.fds[1] = started.child->err;
  // With non-blocking ends a read can never stall, so poll alone decides how long run_bounded
  // waits.
  fcntl(child.fds[0], F_SETFL, O_NONBLOCK);
  fcntl(child.fds[1], F_SETFL, O_NONBLOCK);
  return child;
}

// Waits up to `wait_ms` for output of the child and appends what is there;
// false when nothing came (no data, no end of file).
bool read_available(CapturedChild& child, CommandOutput& output, int wait_ms) {
  // poll skips negative descriptors and reports no events for them, so an end that was closed
  // needs no special case. With both ends closed the call simply sleeps for wait_ms.
  pollfd p[2] = {{child.fds[0], POLLIN, 0}, {child.fds[1], POLLIN, 0}};
  if (poll(p, 2, wait_ms) <= 0) return false;
  bool any = false;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP must count too: once the writers are gone and the pipe is empty, Linux may report it
    // without POLLIN, and only a read returning 0 shows the end of file.
    if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? output.out : output.err).append(buf, size_t(n));
      any = true;
    } else if (n == 0) {
      // Marking the end -1 keeps close_pipes from closing the same number again, which could by
      // then belong to another file.
      close(child.fds[i]);
      child.fds[i] = -1;
      any = true;
    }
  }
  return any;
}

// Kills and reaps a child that overstayed its time.
void kill_overdue(const CapturedChild& child, std::chrono::milliseconds timeout, const std::string& description,
                  bool log) {
  if (log) {
    NV_WARN(kDisplayTarget, "{} command timed out after {}s", description,
            std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  // The pid cannot have been reused, since the child has not been reaped yet.
  if (kill(child.pid, SIGKILL) != 0 && log) {
    NV_WARN(kDisplayTarget, "Failed to kill child process for '{}': {}", description, std::strerror(errno));
  }
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie
  // behind.
  if (waitpid(child.pid, &status, 0) != child.pid && log) {
    NV_WARN(kDisplayTarget, "Failed to wait for child process for '{}': {}", description, std::strerror(errno));
  }
}

// Starts `program` with stdout and stderr captured and waits at most
// `timeout`, polling every 30 ms; a child that overstays is killed.
RunResult run_bounded(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, const std::string& description, bool log) {
  RunResult r;
  auto child = spawn_captured(program, args);
  if (!child) return r;
  vexo_common::Clock& clock = *vexo_common::system_clock();
  const auto start = clock.now();
  int status = 0;
  bool exited = false;
  while (true) {
    // Tested before the deadline, so a child that has already exited when time runs out still
    // counts as finished.
    if (waitpid(child->pid, &status, WNOHANG) == child->pid) {
      exited = true;
      break;
    }
    auto now = clock.now();
    // A clock reading before the start counts as no time elapsed.
    auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    if (elapsed >= timeout) break;
    // Reading during the wait is essential: a child that fills a pipe blocks in its write and
    // would never exit, ending as a false timeout.
    read_available(*child, r.output, 30);  // waits up to 30 ms, reading whatever the child writes meanwhile
  }
  if (!exited) {
    kill_overdue(*child, timeout, description, log);
    child->close_pipes();
    r.end = RunEnd::TimedOut;
    return r;
  }
  // Collect what is left; a grandchild holding the pipes open is not waited for.
  for (int i = 0; i < 10 && (child->fds[0] >= 0 || child->fds[1] >= 0); ++i) {
    if (!read_available(*child, r.output, 10)) break;
  }
  child->close_pipes();
  // Set only after a normal reaping; on a timeout the caller gets partial output with status 0, so
  // it must look at the end value first.
  r.output.status = status;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    if (log) NV_WARN(kDisplayTarget, "{} command failed with status: {}", description, status_text(status));
    r.end = RunEnd::Failed;
    return r;
  }
  r.end = RunEnd::Started;
  return r;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Removes terminal colour sequences: ESC "[" digits and semicolons "m".
std::string strip_colours(const std::string& text) {
  // ESC "[01;32mDP-1" comes out as "DP-1". A sequence that does not end in "m" is not removed: its
  // ESC is copied as an ordinary character and the scan goes on with the next one.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// In the text form of Mutter's current state, the connector of the first
// monitor of the first logical monitor whose primary flag is true: the first
// match of  \([^()]*,\s*true,\s*\[\('([^']+)'  and its group.
std::optional<std::string> primary_connector(const std::string& text) {
  // Worked case: in "(0, 0, 1.0, uint32 0, true, [('DP-1', 'x'" the first parenthesis is i and the
  // one before 'DP-1' is p. Walking back from p passes "[", a space, ",", "true", a space and ",",
  // so the result is DP-1. With "false" the four characters before the comma are "alse" and the
  // candidate is dropped.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '(') continue;
    // [^()]* runs to the next parenthesis, which must open the monitor list.
    size_t p = text.find_first_of("()", i + 1);
    if (p == std::string::npos || text[p] != '(') continue;
    // Backwards over ",\s*true,\s*\[" ending right before that parenthesis.
    size_t k = p;
    // The i + 1 limits in these steps keep the backward walk inside the parenthesis opened at i.
    if (k <= i + 1 || text[k - 1] != '[') continue;
    --k;
    while (k > i + 1 && is_space(text[k - 1])) --k;
    if (k <= i + 1 || text[k - 1] != ',') continue;
    --k;
    if (k < i + 1 + 4 || text.compare(k - 4, 4, "true") != 0) continue;
    k -= 4;
    while (k > i + 1 && is_space(text[k - 1])) --k;
    if (k < i + 1 + 1 || text[k - 1] != ',') continue;
    // "'" name "'"
    if (p + 1 >= text.size() || text[p + 1] != '\'') continue;
    size_t end = text.find('\'', p + 2);
    // An unterminated or empty name is no match, and the search moves on to the next parenthesis.
    if (end == std::string::npos || end == p + 2) continue;
    return text.substr(p + 2, end - p - 2);
  }
  return std::nullopt;
}

namespace {

// Takes the first word of the first matching line: "DP-1 connected primary 1920x1080+0+0" gives
// DP-1. Failures are not logged, and the caller goes on to its next source.
std::optional<std::string> primary_from_xrandr() {
  auto r = run_bounded("xrandr", {}, kXrandrTimeout, "xrandr", false);
  if (r.end != RunEnd::Started) return std::nullopt;
  std::string text = vexo_common::password_security::utf8_lossy(r.output.out);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("primary") != std::string::npos && line.find("connected") != std::string::npos) {
      auto w = words(line);
      if (!w.empty()) return w[0];
    }
  }
  return std::nullopt;
}

// Cuts the text at each "Output:" and looks for the piece with the top priority. The piece " 1
// DP-1 enabled connected priority 1" splits into "1", "DP-1" and so on, so the name is the second
// word.
std::optional<std::string> primary_from_kscreen() {
  auto r = run_command_with_timeout("kscreen-doctor", {"-o"}, "kscreen-doctor -o");
  if (!r) return std::nullopt;
  const std::string text = strip_colours(vexo_common::password_security::utf8_lossy(r->out));
  const std::string sep = "Output:";
  size_t pos = 0;
  while (true) {
    size_t next = text.find(sep, pos);
    std::string piece = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (piece.find("priority 1") != std::string::npos) {
      auto w = words(piece);
      if (w.size() >= 2) return w[1];
    }
    if (next == std::string::npos) break;
    pos = next + sep.size();
  }
  return std::nullopt;
}

std::optional<std::string> primary_from_mutter() {
  auto r = run_command_with_timeout("gdbus",
                                    {"call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                                     "/org/gnome/Mutter/DisplayConfig", "--method",
                                     "org.gnome.Mutter.DisplayConfig.GetCurrentState"},
                                    "gdbus DisplayConfig.GetCurrentState");
  if (!r) return std::nullopt;
  return primary_connector(vexo_common::password_security::utf8_lossy(r->out));
}

// The first source to give a name wins, and that name need not occur in the compositor's list. On
// KDE the three commands may take up to 3 + 1 + 1 seconds before their deadlines, all while
// get_display_info holds the cache lock.
std::optional<std::string> primary_name() {
  if (auto n = primary_from_xrandr()) return n;
  auto is_kde = hooks().is_kde;
  if (is_kde && is_kde()) {
    if (auto n = primary_from_kscreen()) return n;
  }
  return primary_from_mutter();
}

// A quarter turn swaps the sides: 2560x1440 at 90 degrees becomes 1440x2560, while 180 leaves it
// alone.
std::pair<int32_t, int32_t> rotated(const WaylandDisplayInfo& d) {
  if (d.transform == 90 || d.transform == 270) return {d.height, d.width};
  return {d.width, d.height};
}

// The size a monitor takes in the layout: see display_bounds.
std::pair<int32_t, int32_t> layout_size(const WaylandDisplayInfo& d, bool single, bool warn) {
  // A lone monitor uses its physical size even when a logical size is known. With several, the
  // logical size comes first, since their positions and sizes have to fit together.
  if (single) return rotated(d);
  if (d.logical_size) return *d.logical_size;
  if (d.transform == 90 || d.transform == 270) return {d.height, d.width};
  if (warn && !LOGICAL_SIZE_WARNED.exchange(true)) {
    NV_WARN(kDisplayTarget, "Display at ({}, {}) is missing logical_size; falling back to physical size ({}, {}).", d.x, d.y,
            d.width, d.height);
  }
  return {d.width, d.height};
}

}  // namespace

std::string WaylandDisplayInfo::debug_string() const {
  return fmt::format(
      "WaylandDisplayInfo {{ name: {:?}, x: {}, y: {}, width: {}, height: {}, logical_size: {}, refresh_rate: {}, "
      "transform: {} }}",
      name, x, y, width, height,
      logical_size ? fmt::format("Some(({}, {}))", logical_size->first, logical_size->second) : std::string("None"),
      refresh_rate, transform);
}

void set_platform_hooks(PlatformHooks h) { PLATFORM_HOOKS().set(std::move(h)); }

std::optional<CommandOutput> run_command_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                                      const std::string& description) {
  auto r = run_bounded(program, args, kCommandTimeout, description, true);
  if (r.end != RunEnd::Started) return std::nullopt;
  return r.output;
}

Result<std::vector<WaylandDisplayInfo>> get_wayland_displays() {
  auto nonempty = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  // Has to come before the connection attempt, because libwayland removes WAYLAND_SOCKET from the
  // environment when it uses it.
  if (nonempty("WAYLAND_DISPLAY") || nonempty("WAYLAND_SOCKET")) WAYLAND_ENDPOINT_SET = true;
  const bool endpoint = WAYLAND_ENDPOINT_SET.load();
  const PlatformHooks h = hooks();

  Result<std::vector<WaylandDisplayInfo>> result = vexo_common::Err("");
  // Cleared so that a connect that fails without setting errno is reported as "unknown" and not
  // with some earlier call's error.
  errno = 0;
  if (wl_display* conn = wl_display_connect(nullptr)) {
    // The probe only borrows the connection, which is closed right after it returns.
    result = h.probe_wayland_outputs ? h.probe_wayland_outputs(conn)
                                     : Result<std::vector<WaylandDisplayInfo>>(
                                           vexo_common::Err("no wayland output probe in this process"));
    wl_display_disconnect(conn);
  } else {
    const std::string conn_error =
        std::string("failed to connect to the wayland compositor: ") + (errno ? std::strerror(errno) : "unknown");
    // The fallback is told whether an endpoint was ever named. If it fails as well, both errors
    // end up in the message.
    auto probe = h.run_wayland_display_probe
                     ? h.run_wayland_display_probe(endpoint)
                     : Result<std::vector<WaylandDisplayInfo>>(vexo_common::Err("no wayland display probe"));
    if (probe) result = std::move(probe);
    else result = vexo_common::Err(conn_error + "; " + probe.error());
  }
  // A failure is stamped only when no endpoint has been seen; with one, even a failed query erases
  // the stamp and so causes no back-off.
  if (result.ok() || endpoint) LAST_WAYLAND_PROBE_FAILURE().set(std::nullopt);
  else LAST_WAYLAND_PROBE_FAILURE().set(vexo_common::system_clock()->now());
  if (result.ok()) {
    FETCH_FAILURE_WARNED = false;
  } else if (!FETCH_FAILURE_WARNED.exchange(true)) {
    NV_WARN(kDisplayTarget, "Failed to get wayland displays: {}", result.error());
  }
  return result;
}

std::shared_ptr<const DisplayInfoList> get_display_info() {
  // Held across the fetch: concurrent callers wait for one fetch.
  auto& cache = DISPLAY_INFO_CACHE();
  std::lock_guard g(cache.lock);
  if (cache.value) return cache.value;
  auto fetched = get_wayland_displays();
  // The empty list is returned but not cached, so the next call queries again. Callers never get a
  // null pointer, but must expect no displays.
  if (!fetched) return std::make_shared<const DisplayInfoList>();
  auto list = std::make_shared<DisplayInfoList>();
  list->displays = std::move(fetched.value());
  // Runs only after a successful fetch, so a failing compositor does not also cost the time of the
  // commands.
  const auto name = primary_name();
  std::optional<size_t> primary;
  if (name) {
    for (size_t i = 0; i < list->displays.size() && !primary; ++i)
      if (list->displays[i].name == *name) primary = i;
  }
  // Without a name match the first monitor at the layout's origin is taken, and failing that index
  // 0. An empty list also has primary 0, so check the list before indexing with it.
  for (size_t i = 0; i < list->displays.size() && !primary; ++i)
    if (list->displays[i].x == 0 && list->displays[i].y == 0) primary = i;
  list->primary = primary.value_or(0);
  cache.value = list;
  return cache.value;
}

// Drops only the cache's reference; callers still holding the old list can go on reading it.
void clear_display_info_cache() { DISPLAY_INFO_CACHE().set(nullptr); }

bool wayland_probe_failed_recently() {
  const auto at = LAST_WAYLAND_PROBE_FAILURE().get();
  if (!at) return false;
  const auto now = vexo_common::system_clock()->now();
  // A stamp later than the current time counts as recent.
  if (*at > now) return true;
  // Whole seconds are compared: 4.9 s truncates to 4 and is still recent, 5.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < 5;
}

bool wayland_probe_failure_recorded() { return LAST_WAYLAND_PROBE_FAILURE().get().has_value(); }

bool display_probe_backing_off() {
  // With a list in the cache no query would be made, so there is nothing to back off from.
  if (DISPLAY_INFO_CACHE().get()) return false;
  return wayland_probe_failed_recently();
}

std::optional<DisplayBounds> display_bounds(const std::vector<WaylandDisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  const bool single = displays.size() == 1;
  // Starts inverted so that the first monitor replaces all four edges. A 1920x1080 monitor at (0,
  // 0) beside a 2560x1440 one at (1920, 0) gives left 0, right 4480, top 0 and bottom 1440.
  DisplayBounds b{INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
  for (const auto& d : displays) {
    auto [w, h] = layout_size(d, single, true);
    // 32-bit wrapping arithmetic, as the compositor's own coordinates are.
    const int32_t right = int32_t(uint32_t(d.x) + uint32_t(w));
    const int32_t bottom = int32_t(uint32_t(d.y) + uint32_t(h));
    b.left = std::min(b.left, d.x);
    b.top = std::min(b.top, d.y);
    b.right = std::max(b.right, right);
    b.bottom = std::max(b.bottom, bottom);
  }
  return b;
}

std::optional<DisplayBounds> current_display_bounds() { return display_bounds(get_display_info()->displays); }

std::vector<PhysicalDisplay> to_physical_displays(const std::vector<WaylandDisplayInfo>& displays) {
  std::vector<PhysicalDisplay> out;
  const bool single = displays.size() == 1;
  for (const auto& d : displays) {
    // Follows the same size rule as display_bounds but without the warning. The size may already
    // be turned while the transform is still passed on: a lone 1920x1080 monitor at 90 degrees is
    // listed as 1080x1920 with transform 90.
    auto [w, h] = layout_size(d, single, false);
    out.push_back({d.name, d.x, d.y, w, h, d.transform});
  }
  return out;
}

std::vector<PhysicalDisplay> current_physical_displays() { return to_physical_displays(get_display_info()->displays); }

}  // namespace scrap::wayland::display
