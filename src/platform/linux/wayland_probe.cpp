#include "platform/linux/wayland_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "platform/linux.h"
#include "platform/linux/session.h"
#include "vexo_common/clock.h"
#include "vexo_common/child_process.h"
#include "vexo_common/json_unique_keys.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "xdg-output-unstable-v1-client-protocol.h"

extern char** environ;

namespace platform::linux::wayland_probe {

namespace {

using vexo_common::Err;
using vexo_common::Result;

constexpr const char* kProbeTarget = "base::platform::linux::wayland_probe";
constexpr const char* kWaylandProbePlatformTarget = "base::platform::linux";
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr size_t kReadLimit = 65536;

std::atomic<bool> WAYLAND_PROBE_DISABLED{false};
std::atomic<bool> WAYLAND_PROBE_RUNNING{false};
std::atomic<bool> FLIPPED_TRANSFORM_WARNED{false};

std::string errno_text(int e) { return std::strerror(e); }

// ---- JSON ------------------------------------------------------------------------

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int32_t as_i32(const nlohmann::json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= uint64_t(INT32_MAX)) return int32_t(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i >= INT32_MIN && i <= INT32_MAX) return int32_t(i);
  }
  throw ReadError(std::string("\"") + key + "\" is not a 32-bit integer");
}

const nlohmann::json& required(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw ReadError(std::string("missing field \"") + key + "\"");
  return *it;
}

WaylandDisplayInfo read_record(const nlohmann::json& o) {
  if (!o.is_object()) throw ReadError("a record is not an object");
  WaylandDisplayInfo d;
  const auto& name = required(o, "name");
  if (!name.is_string()) throw ReadError("\"name\" is not a string");
  d.name = name.get<std::string>();
  d.x = as_i32(required(o, "x"), "x");
  d.y = as_i32(required(o, "y"), "y");
  d.width = as_i32(required(o, "width"), "width");
  d.height = as_i32(required(o, "height"), "height");
  d.refresh_rate = as_i32(required(o, "refresh_rate"), "refresh_rate");
  if (auto t = o.find("transform"); t != o.end()) d.transform = as_i32(*t, "transform");
  if (auto l = o.find("logical_size"); l != o.end() && !l->is_null()) {
    if (!l->is_array() || l->size() != 2) throw ReadError("\"logical_size\" is not null or a pair");
    d.logical_size = std::make_pair(as_i32((*l)[0], "logical_size"), as_i32((*l)[1], "logical_size"));
  }
  return d;
}

// ---- wayland output listing --------------------------------------------------------

struct Mode {
  int32_t width = 0, height = 0, refresh = 0;
  bool current = false, preferred = false;
};

struct OutputValues {
  std::string name;
  int32_t geo_x = 0, geo_y = 0;
  int32_t transform = 0;
  std::vector<Mode> modes;
  std::optional<std::pair<int32_t, int32_t>> logical_position;
  std::optional<std::pair<int32_t, int32_t>> logical_size;
};

struct Output {
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  uint32_t version = 0;
  OutputValues pending;
  std::optional<OutputValues> done;  // as of the last done event
};

struct Global {
  uint32_t name = 0;
  std::string interface;
  uint32_t version = 0;
};

struct ProbeState {
  std::vector<Global> globals;
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<ProbeState*>(data)->globals.push_back({name, interface, version});
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->pending.geo_x = x;
  o->pending.geo_y = y;
  o->pending.transform = transform;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh) {
  auto& modes = static_cast<Output*>(data)->pending.modes;
  Mode m{width, height, refresh, (flags & WL_OUTPUT_MODE_CURRENT) != 0, (flags & WL_OUTPUT_MODE_PREFERRED) != 0};
  for (auto& k : modes) {
    if (m.current) k.current = false;
    if (m.preferred) k.preferred = false;
  }
  auto same = std::find_if(modes.begin(), modes.end(), [&](const Mode& k) {
    return k.width == m.width && k.height == m.height && k.refresh == m.refresh;
  });
  if (same != modes.end()) *same = m;
  else modes.push_back(m);
}
void on_done(void* data, wl_output*) {
  auto* o = static_cast<Output*>(data);
  o->done = o->pending;
}
void on_scale(void*, wl_output*, int32_t) {}
void on_name(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->pending.name = name ? name : ""; }
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  static_cast<Output*>(data)->pending.logical_position = std::make_pair(x, y);
}
void on_logical_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  static_cast<Output*>(data)->pending.logical_size = std::make_pair(w, h);
}
void on_xdg_done(void* data, zxdg_output_v1*) {
  // Before version 3 the xdg output has a done event of its own, which may
  // follow the output's; from 3 on its values come with the output's done.
  auto* o = static_cast<Output*>(data);
  if (!o->done) return;
  o->done->logical_position = o->pending.logical_position;
  o->done->logical_size = o->pending.logical_size;
  if (o->done->name.empty()) o->done->name = o->pending.name;
}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->pending.name.empty() && name) o->pending.name = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                                     on_xdg_description};

std::string wayland_error(wl_display* display) {
  const int e = wl_display_get_error(display);
  return e ? errno_text(e) : std::string("the wayland connection failed");
}

struct TransformName {
  int32_t degrees;
  const char* name;
  bool flipped;
};
TransformName transform_of(int32_t wl) {
  static const TransformName table[8] = {{0, "Normal", false},     {90, "_90", false},       {180, "_180", false},
                                         {270, "_270", false},     {0, "Flipped", true},     {90, "Flipped90", true},
                                         {180, "Flipped180", true}, {270, "Flipped270", true}};
  if (wl < 0 || wl > 7) return {0, "Normal", false};
  return table[wl];
}

// ---- child helpers -------------------------------------------------------------------

[[noreturn]] void child_fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(1);
}

// Drops to the owner of `dir` when running as root; false when that fails.
bool drop_to_owner(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) child_fail(errno_text(errno));
  if (st.st_uid == 0) return true;
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setgid(st.st_gid) != 0) return false;
  if (::setuid(st.st_uid) != 0) return false;
  // The drop must be for good.
  return ::setuid(0) != 0;
}

Result<std::vector<WaylandDisplayInfo>> probe_socket(const std::filesystem::path& path) {
  const std::string p = path.string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(p + ": " + errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return Err(p + ": " + errno_text(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(p + ": " + errno_text(e));
  }
  wl_display* display = wl_display_connect_to_fd(fd);
  if (!display) return Err(p + ": " + errno_text(errno ? errno : EPROTO));  // the library closed the socket
  auto r = probe_wayland_outputs(display);
  wl_display_disconnect(display);
  if (!r) return Err(p + ": " + r.error());
  if (r->empty()) return Err(p + ": no outputs yet");
  return r;
}

std::string first_line(const std::string& text, size_t* next = nullptr) {
  const size_t nl = text.find('\n');
  std::string line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (next) *next = nl == std::string::npos ? text.size() : nl + 1;
  return line;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "signal: " + std::to_string(sig);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "wait status: " + std::to_string(status);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void sleep_interval() {
  timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count()};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Clears the running flag on every way out.
struct RunningGuard {
  ~RunningGuard() { WAYLAND_PROBE_RUNNING = false; }
};

}  // namespace

// ---- JSON ------------------------------------------------------------------------

std::string write_display_list(const std::vector<WaylandDisplayInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    if (i) out += ",";
    out += "{\"name\":" + nlohmann::json(d.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"x\":" + std::to_string(d.x) + ",\"y\":" + std::to_string(d.y);
    out += ",\"width\":" + std::to_string(d.width) + ",\"height\":" + std::to_string(d.height);
    out += ",\"logical_size\":";
    out += d.logical_size ? "[" + std::to_string(d.logical_size->first) + "," +
                                std::to_string(d.logical_size->second) + "]"
                          : std::string("null");
    out += ",\"refresh_rate\":" + std::to_string(d.refresh_rate);
    out += ",\"transform\":" + std::to_string(d.transform) + "}";
  }
  return out + "]";
}

Result<std::vector<WaylandDisplayInfo>> read_display_list(std::string_view text) {
  const auto parsed = vexo_common::parse_json_unique_keys(text);
  if (!parsed) return parsed.err();
  try {
    const nlohmann::json& doc = *parsed;
    if (!doc.is_array()) return Err("the answer is not a list");
    std::vector<WaylandDisplayInfo> out;
    for (const auto& o : doc) out.push_back(read_record(o));
    return out;
  } catch (const ReadError& e) {
    return Err(e.what());
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

// ---- outputs -------------------------------------------------------------------

Result<std::vector<WaylandDisplayInfo>> probe_wayland_outputs(wl_display* display) {
  if (!display) return Err("no wayland connection");
  wl_event_queue* queue = wl_display_create_queue(display);
  if (!queue) return Err(wayland_error(display));
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (!wrapper) {
    wl_event_queue_destroy(queue);
    return Err(wayland_error(display));
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  ProbeState state;
  wl_registry* registry = wl_display_get_registry(wrapper);
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
  auto cleanup = [&] {
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (o->proxy) {
        if (o->version >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o->proxy);
        else wl_output_destroy(o->proxy);
      }
    }
    if (manager) zxdg_output_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
  };
  if (!registry) {
    cleanup();
    return Err(wayland_error(display));
  }
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  if (wl_display_roundtrip_queue(display, queue) < 0) {
    auto e = wayland_error(display);
    cleanup();
    return Err(e);
  }
  for (const auto& g : state.globals) {
    if (g.interface == wl_output_interface.name) {
      auto o = std::make_unique<Output>();
      o->version = std::min<uint32_t>(g.version, 4);
      o->proxy = static_cast<wl_output*>(wl_registry_bind(registry, g.name, &wl_output_interface, o->version));
      wl_output_add_listener(o->proxy, &kOutputListener, o.get());
      outputs.push_back(std::move(o));
    } else if (g.interface == zxdg_output_manager_v1_interface.name && !manager) {
      manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry, g.name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(g.version, 3)));
    }
  }
  if (manager) {
    for (auto& o : outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(manager, o->proxy);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
  }
  if (wl_display_roundtrip_queue(display, queue) < 0) {
    auto e = wayland_error(display);
    cleanup();
    return Err(e);
  }
  std::vector<WaylandDisplayInfo> list;
  for (const auto& o : outputs) {
    // An output that never sent done (version 1) is read as it stands.
    const OutputValues& v = o->done ? *o->done : o->pending;
    auto mode = std::find_if(v.modes.begin(), v.modes.end(), [](const Mode& m) { return m.current; });
    if (mode == v.modes.end()) continue;
    WaylandDisplayInfo d;
    d.name = v.name;
    if (v.logical_position) std::tie(d.x, d.y) = *v.logical_position;
    else std::tie(d.x, d.y) = std::make_pair(v.geo_x, v.geo_y);
    d.width = mode->width;
    d.height = mode->height;
    d.refresh_rate = mode->refresh;
    d.logical_size = v.logical_size;
    const TransformName t = transform_of(v.transform);
    d.transform = t.degrees;
    if (t.flipped && !FLIPPED_TRANSFORM_WARNED.exchange(true)) {
      NV_WARN(kWaylandProbePlatformTarget, "an output reports a flipped transform ({}); only its rotation is corrected, the mirror is not",
              t.name);
    }
    list.push_back(std::move(d));
  }
  cleanup();
  return list;
}

// ---- the child -----------------------------------------------------------------

bool is_wayland_socket_candidate(const std::filesystem::directory_entry& entry) {
  const std::string name = vexo_common::password_security::utf8_lossy(entry.path().filename().string());
  if (name.size() < 8 || name.compare(0, 8, "wayland-") != 0) return false;
  if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) return false;
  std::error_code ec;
  return entry.symlink_status(ec).type() == std::filesystem::file_type::socket && !ec;
}

std::uint32_t wayland_socket_number(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  constexpr uint32_t kNone = 4294967295u;
  if (name.size() <= 8 || name.compare(0, 8, "wayland-") != 0) return kNone;
  uint64_t n = 0;
  for (size_t i = 8; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return kNone;
    n = n * 10 + uint64_t(name[i] - '0');
    if (n > 4294967295ull) return kNone;
  }
  return uint32_t(n);
}

void maybe_run_wayland_probe_role() {
  const auto args = process_args();
  if (args.size() >= 2 && args[1] == kProbeSwitch) wayland_probe_child_main();
}

void wayland_probe_child_main() {
  std::fputs(kHandshake, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);

  const auto values = seat0_session_values({1}, false);
  const std::string uid = values.empty() ? std::string() : values[0];
  if (uid.empty() || !std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    child_fail("no active seat0 session to take a runtime directory from");
  }
  const std::string dir = "/run/user/" + uid;
  if (::geteuid() == 0 && !drop_to_owner(dir)) child_fail("could not drop privileges for the socket probe");

  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_wayland_socket_candidate(*it)) candidates.push_back(it->path());
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return wayland_socket_number(a) < wayland_socket_number(b);
  });
  std::vector<std::string> reasons;
  for (const auto& c : candidates) {
    auto r = probe_socket(c);
    if (!r) {
      reasons.push_back(r.error());
      continue;
    }
    NV_DEBUG(kProbeTarget, "wayland: {} output(s) from {}, found by scanning", r->size(), c.string());
    const std::string line = write_display_list(*r) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  std::string joined;
  for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  child_fail("no usable wayland socket in " + dir + " (" + (reasons.empty() ? "none present" : joined) + ")");
}

// ---- the parent ----------------------------------------------------------------

std::optional<std::string> read_available_output(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() >= kReadLimit) break;
  }
  ::close(fd);
  return vexo_common::password_security::utf8_lossy(out);
}

bool probe_disabled() { return WAYLAND_PROBE_DISABLED.load(); }
void reset_probe_disabled_for_tests() { WAYLAND_PROBE_DISABLED = false; }

namespace {

// Steps 2 on of the probe: `exe` empty means this program.
Result<std::vector<WaylandDisplayInfo>> run_probe(std::optional<std::filesystem::path> exe) {
  if (WAYLAND_PROBE_DISABLED) return Err(std::string("this binary does not dispatch ") + kProbeSwitch);
  if (WAYLAND_PROBE_RUNNING.exchange(true)) return Err("an earlier probe has not returned");
  RunningGuard running;
  if (!exe) {
    auto self = current_exe();
    if (!self) return self.err();
    exe = *self;
  }

  namespace cp = vexo_common::child_process;
  const std::string path = exe->string();
  auto started = cp::spawn({path, {path, kProbeSwitch}, false, cp::Stdio::Null, cp::Stdio::Pipe, cp::Stdio::Pipe,
                            std::nullopt, true});
  if (!started.child) return Err(errno_text(started.pipe_error ? started.pipe_error : started.start_error));
  const pid_t pid = started.child->pid;
  const int out_fd = started.child->out, err_fd = started.child->err;

  vexo_common::Clock& clock = *vexo_common::system_clock();
  const auto deadline = clock.now() + kProbeTimeout;
  int status = 0;
  bool ended = false;
  while (true) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0) {
      const int e = errno;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(out_fd);
      ::close(err_fd);
      return Err(errno_text(e));
    }
    if (clock.now() >= deadline) break;
    sleep_interval();
  }

  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(err_fd);
    auto text = read_available_output(out_fd);
    if (!text) return Err("the wayland socket probe timed out and its output was uninspectable");
    if (first_line(*text) == kHandshake) return Err("the wayland socket probe did not answer and was killed");
    WAYLAND_PROBE_DISABLED = true;
    return Err("the wayland socket probe timed out without the handshake; probe disabled");
  }

  // Whatever the child left running goes with it.
  ::kill(-pid, SIGKILL);
  const std::string stdout_text = read_available_output(out_fd).value_or("");
  const std::string stderr_text = read_available_output(err_fd).value_or("");
  size_t next = 0;
  if (stdout_text.empty() || first_line(stdout_text, &next) != kHandshake) {
    WAYLAND_PROBE_DISABLED = true;
    return Err(std::string("this binary does not dispatch ") + kProbeSwitch + "; probe disabled");
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    const std::string e = trim(stderr_text);
    if (e.empty()) return Err("wayland socket probe failed: " + status_text(status));
    return Err("wayland socket probe failed (" + status_text(status) + "): " + e);
  }
  const std::string answer = first_line(stdout_text.substr(next));
  auto list = read_display_list(answer);
  if (!list) return Err("wayland socket probe answered a malformed list: " + list.error());
  if (list->empty()) return Err("wayland socket probe returned no outputs");
  NV_DEBUG(kProbeTarget, "wayland: {} output(s) via the probe subprocess", list->size());
  return list;
}

}  // namespace

Result<std::vector<WaylandDisplayInfo>> run_wayland_display_probe(bool explicit_endpoint) {
  if (explicit_endpoint) return Err("an explicit wayland endpoint is set and did not connect");
  return run_probe(std::nullopt);
}

Result<std::vector<WaylandDisplayInfo>> run_probe_executable(const std::filesystem::path& exe) { return run_probe(exe); }

void install_display_hooks() {
  scrap::wayland::display::PlatformHooks h;
  h.probe_wayland_outputs = [](wl_display* d) { return probe_wayland_outputs(d); };
  h.run_wayland_display_probe = [](bool e) { return run_wayland_display_probe(e); };
  h.is_kde = [] { return is_kde(); };
  scrap::wayland::display::set_platform_hooks(std::move(h));
}

}  // namespace platform::linux::wayland_probe
