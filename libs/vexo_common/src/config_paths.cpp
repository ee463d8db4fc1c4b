// Locations, the shell helpers, reading and atomically writing configuration
// files, the log throttle and the option maps.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/config/store_log.h"
#include "vexo_common/config_filelock.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vexo_common::config {

// ---- statics ---------------------------------------------------------------

RwLocked<std::string>& APP_NAME() {
  static RwLocked<std::string> v{std::string("NorValis")};
  return v;
}

std::string app_name() { return APP_NAME().get(); }

namespace {
OptionMap initial_default_options() { return OptionMap{{"enable-lan-discovery", "N"}}; }
}  // namespace

// Never destroyed: threads of the process (a lookup's connect, a service)
// may still read options while the process exits.
#define NV_OPTION_MAP(NAME, INIT)                            \
  RwLocked<OptionMap>& NAME() {                              \
    static auto* v = new RwLocked<OptionMap>{INIT};          \
    return *v;                                               \
  }
NV_OPTION_MAP(FIXED_OPTIONS, OptionMap{})
NV_OPTION_MAP(DEFAULT_OPTIONS, initial_default_options())
NV_OPTION_MAP(BUILDIN_OPTIONS, OptionMap{})
NV_OPTION_MAP(HARD_OPTIONS, OptionMap{})
NV_OPTION_MAP(FIXED_DISPLAY_OPTIONS, OptionMap{})
NV_OPTION_MAP(DEFAULT_DISPLAY_OPTIONS, OptionMap{})
NV_OPTION_MAP(FIXED_LOCAL_OPTIONS, OptionMap{})
NV_OPTION_MAP(DEFAULT_LOCAL_OPTIONS, OptionMap{})
#undef NV_OPTION_MAP

RwLocked<std::string>& FORCED_RENDEZVOUS_SERVER() {
  static RwLocked<std::string> v;
  return v;
}
RwLocked<std::string>& BUILTIN_RENDEZVOUS_SERVER() {
  static RwLocked<std::string> v;
  return v;
}
Locked<std::unordered_map<std::string, std::int64_t>>& SERVER_LATENCIES() {
  static Locked<std::unordered_map<std::string, std::int64_t>> v;
  return v;
}
Locked<std::set<std::string>>& CHANGED_PEER_IDS() {
  static Locked<std::set<std::string>> v;
  return v;
}

namespace {
std::string option_in(const RwLocked<OptionMap>& options, const std::string& key) {
  return options.read([&](const OptionMap& m) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  });
}
}  // namespace

std::string get_buildin_option(const std::string& key) { return option_in(BUILDIN_OPTIONS(), key); }

std::string get_hard_option(const std::string& key) { return option_in(HARD_OPTIONS(), key); }

std::string or_builtin_rendezvous_server(const std::string& server) {
  if (!server.empty()) return server;
  return BUILTIN_RENDEZVOUS_SERVER().get();
}

bool is_custom_client() { return app_name() != "NorValis"; }

namespace detail_reset {
// Restores the option maps (used by reset_for_tests in config_store.cpp).
void reset_option_maps() {
  FIXED_OPTIONS().set({});
  DEFAULT_OPTIONS().set(initial_default_options());
  BUILDIN_OPTIONS().set({});
  HARD_OPTIONS().set({});
  FIXED_DISPLAY_OPTIONS().set({});
  DEFAULT_DISPLAY_OPTIONS().set({});
  FIXED_LOCAL_OPTIONS().set({});
  DEFAULT_LOCAL_OPTIONS().set({});
  FORCED_RENDEZVOUS_SERVER().set({});
  BUILTIN_RENDEZVOUS_SERVER().set({});
  SERVER_LATENCIES().set({});
  CHANGED_PEER_IDS().set({});
  APP_NAME().set("NorValis");
}
}  // namespace detail_reset

// ---- shell helpers -----------------------------------------------------------

namespace {

// Runs argv (searching PATH when `search`), capturing stdout; stderr and stdin
// go to /dev/null. Returns (exit status, stdout) or an error when it could not
// be started or waited for.
Result<std::pair<int, std::string>> spawn_capture(const std::vector<std::string>& args, bool search) {
  namespace cp = child_process;
  cp::ChildSpec spec{args[0], args, search, cp::Stdio::Null, cp::Stdio::Pipe, cp::Stdio::Null, std::nullopt, false};
  auto started = cp::spawn(spec);
  if (started.pipe_error) return Err(std::string("pipe: ") + std::strerror(started.pipe_error));
  if (!started.child) return Err(std::string("failed to start ") + args[0] + ": " + std::strerror(started.start_error));
  std::string out;
  cp::read_to_end(*started.child, &out, nullptr);
  auto status = cp::wait_status(started.child->pid);
  if (!status) return status.err();
  int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return std::make_pair(code, std::move(out));
}

}  // namespace

std::string which(const std::string& name) {
  std::error_code ec;
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    std::string p = std::string(dir) + name;
    if (fs::exists(p, ec)) return p;
  }
  auto r = spawn_capture({"which", name}, true);
  if (r.ok() && r->first == 0) return trim(r->second);
  return name;
}

const std::string& SH_PATH() {
  static const std::string v = which("sh");
  return v;
}

Result<std::string> run_shell_cmd(const std::string& cmd) {
  auto r = spawn_capture({SH_PATH(), "-c", cmd}, false);
  if (!r) return r.err();
  std::string out = password_security::utf8_lossy(r->second);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- homes and locations ---------------------------------------------------

namespace {

std::optional<passwd> lookup_pw(uid_t uid, std::vector<char>& buf) {
  passwd pw{};
  passwd* res = nullptr;
  buf.assign(16384, 0);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return pw;
}

// The home directory before patching: $HOME, else the passwd entry of getuid().
std::optional<std::string> raw_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf;
  auto pw = lookup_pw(getuid(), buf);
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

// Configuration directory; nullopt when there is no base for it.
std::optional<fs::path> config_dir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    base = x;
  } else {
    auto home = raw_home();
    if (!home) return std::nullopt;
    base = fs::path(*home) / ".config";
  }
  std::string project;
  for (char c : app_name()) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    project.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return base / project;
}

}  // namespace

fs::path patch_root_home_as(const fs::path& path, uid_t euid) {
  if (path.native() != "/root") return path;
  std::vector<char> buf;
  auto me = lookup_pw(euid, buf);
  if (!me || !me->pw_name || !*me->pw_name) return path;  // who we are is unknown
  std::string name = me->pw_name;
  if (name == "root") return path;
  // Look the user up by name (as the name resolves, like a login would).
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf2(16384);
  if (getpwnam_r(name.c_str(), &pw, buf2.data(), buf2.size(), &res) == 0 && res && pw.pw_dir &&
      pw.pw_dir[0] == '/') {
    return fs::path(pw.pw_dir);
  }
  return fs::path("/home/" + name);
}

fs::path patch_root_home(const fs::path& path) { return patch_root_home_as(path, geteuid()); }

fs::path get_home_dir() {
  if (auto h = raw_home()) return patch_root_home(*h);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) return cwd;
  if (const char* t = std::getenv("TMPDIR")) return fs::path(t);
  return fs::path("/tmp");
}

fs::path Config::path(const std::string& name) {
  auto dir = config_dir();
  if (!dir) return {};
  return *dir / name;
}

fs::path Config::file_with_suffix(const std::string& suffix) {
  fs::path p = path(app_name() + suffix);
  if (p.empty() || !p.has_filename()) return p;
  // Append rather than replace_extension: "a.b" must become "a.b.toml".
  p.replace_filename(p.filename().native() + ".toml");
  return p;
}

fs::path Config::log_path() {
  fs::path p = get_home_dir() / ".local/share/logs" / app_name();
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

namespace {

// A real directory (not a link) of root that nobody else can write to.
bool root_only_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// A runtime directory as the login manager makes it: a real directory of
// `uid` with mode 0700.
bool private_dir_of(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

// A home in which only `uid` can create entries: a real directory of that
// uid that neither its group nor others can write to.
bool closed_dir_of(const std::string& path, uid_t uid) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 022) == 0;
}

// Where neither /run (for root and the service) nor a runtime directory
// (for any other uid) serves, the channels go to <home>/.<name>, in the home
// of `uid` (root's for the service) when only that uid can create entries
// there: nobody else can make the folder first, as anyone can in /tmp. The
// home is this process's $HOME for its own uid, else the passwd entry's, as
// that uid's own processes see it. /tmp stays the last place; the channel
// refuses a folder there that another user made.
std::optional<std::string> home_channel_dir(const IpcDirBases& bases, uid_t uid, const std::string& name) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); uid == bases.euid && h && *h) home = std::string(h);
  if (!home) {
    std::vector<char> buf;
    if (auto pw = lookup_pw(uid, buf); pw && pw->pw_dir && *pw->pw_dir) home = std::string(pw->pw_dir);
  }
  if (!home) return std::nullopt;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  if (!closed_dir_of(*home, uid)) return std::nullopt;
  const std::string dir = *home + "/." + name;
  // Once per folder and process: the channels are looked up often.
  static Locked<std::set<std::string>> logged;
  if (logged.with([&](std::set<std::string>& s) { return s.insert(dir).second; })) {
    NV_INFO(LOG_TARGET, "No private runtime directory for uid {}: its local channels are in {}", uid, dir);
  }
  return dir;
}

}  // namespace

IpcDirBases IpcDirBases::current() {
  IpcDirBases b;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    std::string dir = x;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    b.xdg_runtime_dir = std::move(dir);
  }
  b.euid = ::geteuid();
  return b;
}

std::string Config::ipc_dir_in(const IpcDirBases& bases, uid_t uid, std::string_view postfix) {
  const std::string app = app_name();
  const bool service = postfix == "_service" || postfix.starts_with("_uinput_");
  if (service || uid == 0) {
    const std::string name = app + (service ? std::string("-service") : "-0");
    if (root_only_dir(bases.run)) return bases.run + "/" + name;
    if (auto dir = home_channel_dir(bases, 0, name)) return *dir;
    return bases.tmp + "/" + name;
  }
  if (uid == bases.euid && bases.xdg_runtime_dir && private_dir_of(*bases.xdg_runtime_dir, uid)) {
    return *bases.xdg_runtime_dir + "/" + app;
  }
  if (const std::string runtime = bases.user_runtime + "/" + std::to_string(uid); private_dir_of(runtime, uid)) {
    return runtime + "/" + app;
  }
  const std::string name = app + "-" + std::to_string(uid);
  if (auto dir = home_channel_dir(bases, uid, name)) return *dir;
  return bases.tmp + "/" + name;
}

std::string Config::ipc_dir(uid_t uid, std::string_view postfix) {
  return ipc_dir_in(IpcDirBases::current(), uid, postfix);
}

std::string Config::ipc_path(std::string_view postfix) {
  std::string p = ipc_dir(geteuid(), postfix) + "/ipc" + std::string(postfix);
  if (!password_security::is_valid_utf8(p)) return {};
  return p;
}

std::string Config::ipc_path_for_uid(uid_t uid) { return ipc_dir(uid, "") + "/ipc"; }

// ---- file errors, reading and writing -----------------------------------------

std::string ConfigFileError::text() const {
  switch (kind) {
    case Kind::BadToml: return reason.empty() ? "Bad TOML data" : reason;
    case Kind::CreateDir: return "Failed to create directory";
    case Kind::LoadFile: return "Failed to load configuration file";
    case Kind::BadDirectory: return "Bad configuration directory: " + path + " is a root or prefix";
    case Kind::Serialize: return "Failed to serialize configuration data into TOML";
    case Kind::WriteFile: return "Failed to write configuration file";
    case Kind::ReadFile:
      if (too_large)
        return "Failed to read configuration file: it is larger than " + std::to_string(kMaxConfigFileBytes >> 20) +
               " MiB, more than a settings file ever holds";
      return "Failed to read configuration file";
    case Kind::OpenFile: return "Failed to open configuration file";
    case Kind::SetPermissions: return "Failed to set configuration file permissions";
  }
  return {};
}

namespace detail {
void log_load_failure(const fs::path& path, const ConfigFileError& err) {
  NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path.string(), err.text());
  (void)keep_unreadable(path);
}
}  // namespace detail

ConfigFileText read_config_text(const fs::path& path) {
  ConfigFileText r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return r;  // Missing
    r.state = ConfigFileText::State::Failed;
    r.error.kind = ConfigFileError::Kind::LoadFile;
    return r;
  }
  std::string text;
  char buf[8192];
  bool failed = false;
  // A file past the bound is not read at all (nor past it, should it grow
  // meanwhile): every process of the user reads these files at its start,
  // and one of a hundred megabytes held each of them up for seconds.
  struct stat st {};
  bool too_large = ::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMaxConfigFileBytes);
  while (!too_large) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      too_large = text.size() > kMaxConfigFileBytes;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n < 0;
      break;
    }
  }
  ::close(fd);
  if (too_large) {
    r.state = ConfigFileText::State::Failed;
    r.error.kind = ConfigFileError::Kind::ReadFile;
    r.error.too_large = true;
    return r;
  }
  if (failed || !password_security::is_valid_utf8(text)) {
    r.state = ConfigFileText::State::Failed;
    r.error.kind = ConfigFileError::Kind::ReadFile;
    r.error.invalid_utf8 = !failed;
    if (!failed) r.text = std::move(text);  // what is damaged, for the one who reports it
    return r;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  r.state = ConfigFileText::State::Text;
  r.text = std::move(text);
  return r;
}

namespace {

std::int64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ConfigFileError> store_text(const fs::path& path, const std::optional<std::string>& text, bool durable) {
  using K = ConfigFileError::Kind;
  if (path.empty() || !path.has_filename()) return ConfigFileError{K::BadDirectory, path.string(), false};
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ConfigFileError{K::CreateDir, {}, false};
  }
  if (!text) return ConfigFileError{K::Serialize, {}, false};

  // Temporary file beside the target, unique per process, thread and moment.
  int fd = -1;
  fs::path tmp;
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    std::int64_t t = now_ns();
    std::string tag = std::to_string(getpid()) + "_" + std::to_string(gettid()) + "_" +
                      std::to_string(t >= 0 ? static_cast<std::uint64_t>(t) : attempt);
    tmp = path;
    tmp.replace_extension(tag);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return ConfigFileError{K::OpenFile, {}, false};
  auto fail = [&](K kind) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ConfigFileError{kind, {}, false};
  };
  if (::fchmod(fd, 0600) != 0) return fail(K::SetPermissions);
  if (!write_all(fd, *text) || (durable && ::fdatasync(fd) != 0)) return fail(K::WriteFile);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return ConfigFileError{K::WriteFile, {}, false};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ConfigFileError{K::WriteFile, {}, false};
  }
  return std::nullopt;
}

// ---- log throttle ----------------------------------------------------------

namespace {
// The clock the store throttles read (a test's manual clock).
Locked<std::shared_ptr<Clock>>& THROTTLE_CLOCK() {
  static Locked<std::shared_ptr<Clock>> c{system_clock()};
  return c;
}
}  // namespace

void set_throttle_clock_for_tests(std::shared_ptr<Clock> clock) {
  THROTTLE_CLOCK().set(clock ? std::move(clock) : system_clock());
}

std::pair<bool, std::uint64_t> LogThrottle::tick() { return tick_at(THROTTLE_CLOCK().get()->now()); }

std::pair<bool, std::uint64_t> LogThrottle::tick_at(Instant now) {
  return state_.with([&](State& s) -> std::pair<bool, std::uint64_t> {
    ++s.count;
    // A clock that went backwards counts as no time elapsed.
    if (!s.last || (now > *s.last && now - *s.last >= interval_)) {
      s.last = now;
      return {true, std::exchange(s.count, 0)};
    }
    return {false, 0};
  });
}

void LogThrottle::reset() { state_.set({}); }

std::string with_repeat_count(std::string message, std::uint64_t n) {
  if (n > 1) message += " (x" + std::to_string(n) + ")";
  return message;
}

void log_throttled(LogThrottle& throttle, log::Level level, const std::string& message) {
  auto [emit, n] = throttle.tick();
  if (!emit) return;
  std::string line = with_repeat_count(message, n);
  if (level == log::Level::Error)
    NV_ERROR(LOG_TARGET, "{}", line);
  else
    NV_WARN(LOG_TARGET, "{}", line);
}

#define NV_THROTTLE(NAME)                                   \
  LogThrottle& NAME() {                                     \
    static LogThrottle t{std::chrono::seconds(30)};         \
    return t;                                               \
  }
NV_THROTTLE(INVALID_CONFIG_LOG_THROTTLE)
NV_THROTTLE(CONFIG2_READ_LOG_THROTTLE)
NV_THROTTLE(INVALID_GRANTS_LOG_THROTTLE)
NV_THROTTLE(PEER_READ_LOG_THROTTLE)
#undef NV_THROTTLE

// ---- file lock ---------------------------------------------------------------

ScopedFileLock::ScopedFileLock(FileLockState& state, const fs::path& target) : st_(state) {
  st_.mu.lock();
  if (st_.depth++ > 0 || target.empty() || !target.has_filename()) return;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path lock = target;
  lock.replace_filename(target.filename().native() + ".lock");
  st_.fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (st_.fd < 0) {
    NV_WARN(LOG_TARGET, "Failed to open config lock file '{}'", lock.string());
    return;
  }
  while (::flock(st_.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

ScopedFileLock::~ScopedFileLock() {
  if (--st_.depth == 0 && st_.fd >= 0) {
    ::flock(st_.fd, LOCK_UN);
    ::close(st_.fd);
    st_.fd = -1;
  }
  st_.mu.unlock();
}

}  // namespace vexo_common::config
