// The configuration store: persistent settings in TOML files under the
// per-user configuration directory, and process-wide access to options, the
// device ID, the signing key pair, passwords, server addresses and paths.
//
// Every location is derived from APP_NAME at the time of the call. Every
// record is read with load_path and written with store_path (atomic replace,
// mode 0600). Sealing of secrets lives in password_security.h; the permanent
// password helpers in config/permanent_password.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace vexo_common::config {

inline constexpr const char* LOG_TARGET = "vexo_common::config";

// Option maps: text key to text value. Ordered, so files are written stably.
using OptionMap = std::map<std::string, std::string>;

using vexo_common::Locked;
using vexo_common::RwLocked;

// ---- process-wide statics (created on first use) -----------------------------

RwLocked<std::string>& APP_NAME();  // "NorValis"
std::string app_name();             // copy of APP_NAME under its read lock

// Layers of the general options, the per-peer display options and the local
// options, plus the build-time switches and presets. Nothing writes them after
// creation except tests (see reset_for_tests).
RwLocked<OptionMap>& FIXED_OPTIONS();
RwLocked<OptionMap>& DEFAULT_OPTIONS();  // "enable-lan-discovery" = "N"
RwLocked<OptionMap>& BUILDIN_OPTIONS();
RwLocked<OptionMap>& HARD_OPTIONS();
RwLocked<OptionMap>& FIXED_DISPLAY_OPTIONS();
RwLocked<OptionMap>& DEFAULT_DISPLAY_OPTIONS();
RwLocked<OptionMap>& FIXED_LOCAL_OPTIONS();
RwLocked<OptionMap>& DEFAULT_LOCAL_OPTIONS();

RwLocked<std::string>& FORCED_RENDEZVOUS_SERVER();
RwLocked<std::string>& BUILTIN_RENDEZVOUS_SERVER();

Locked<std::unordered_map<std::string, std::int64_t>>& SERVER_LATENCIES();

// IDs of peers whose record file was written (or tried) since the UI last
// collected them.
Locked<std::set<std::string>>& CHANGED_PEER_IDS();

// Value of a build-time switch; "" when absent.
std::string get_buildin_option(const std::string& key);
// Value of a preset of HARD_OPTIONS; "" when absent.
std::string get_hard_option(const std::string& key);
// The argument when non-empty, else BUILTIN_RENDEZVOUS_SERVER.
std::string or_builtin_rendezvous_server(const std::string& server);
// True when APP_NAME is not "NorValis".
bool is_custom_client();

// ---- shell helpers -----------------------------------------------------------

// "/bin/<name>", else "/usr/bin/<name>" when it exists, else what `which`
// prints for it, else the name itself.
std::string which(const std::string& name);
// Path of "sh", found with `which` on first use.
const std::string& SH_PATH();
// Runs `sh -c cmd`; returns its standard output (lossy UTF-8, one trailing
// newline removed). Only a failure to start or wait is an error; the exit
// status is not examined and standard error is discarded.
Result<std::string> run_shell_cmd(const std::string& cmd);

// ---- file errors, load and store ------------------------------------------------

struct ConfigFileError {
  enum class Kind {
    BadToml,         // "Bad TOML data"
    CreateDir,       // "Failed to create directory"
    LoadFile,        // "Failed to load configuration file"
    BadDirectory,    // "Bad configuration directory: <path> is a root or prefix"
    Serialize,       // "Failed to serialize configuration data into TOML"
    WriteFile,       // "Failed to write configuration file"
    ReadFile,        // "Failed to read configuration file"
    OpenFile,        // "Failed to open configuration file"
    SetPermissions,  // "Failed to set configuration file permissions"
  };
  Kind kind = Kind::BadToml;
  std::string path;           // for BadDirectory
  bool invalid_utf8 = false;  // ReadFile caused by text that is not UTF-8
  bool too_large = false;     // ReadFile of a file past kMaxConfigFileBytes
  // BadToml: the TOML reader's account of what it could not read and where;
  // it is the text when given.
  std::string reason{};
  std::string text() const;
  // The file was read but its content is not a record (not TOML, not UTF-8,
  // or far too long to be one), as opposed to a file that could not be read
  // at all.
  bool invalid_content() const {
    return kind == Kind::BadToml || (kind == Kind::ReadFile && (invalid_utf8 || too_large));
  }
};

// The largest configuration file read: what the program writes stays far
// below it, and one past it is taken for damaged (its content unread).
inline constexpr std::size_t kMaxConfigFileBytes = 8u << 20;

// The text of a configuration file, with a leading byte-order mark removed.
struct ConfigFileText {
  enum class State { Missing, Text, Failed };
  State state = State::Missing;
  std::string text;       // when Failed because it is not UTF-8, the bytes read
  ConfigFileError error;  // when Failed (LoadFile or ReadFile)
};
ConfigFileText read_config_text(const std::filesystem::path& path);

// Writes `text` to `path` atomically: a temporary file beside it (mode 0600),
// on disk before it is renamed over the target unless not `durable`. A
// missing text is the Serialize failure. nullopt on success.
std::optional<ConfigFileError> store_text(const std::filesystem::path& path, const std::optional<std::string>& text,
                                          bool durable = true);

namespace detail {
// Logs a file that could not be loaded and keeps it aside (keep_unreadable):
// the defaults that take its place are written over it at the next store.
void log_load_failure(const std::filesystem::path& path, const ConfigFileError& err);
enum class KeptCopy { Nothing, Now, Already, Failed };
KeptCopy keep_unreadable(const std::filesystem::path& path);
// The copy alone, not noted in SET_ASIDE_FILES.
KeptCopy keep_copy(const std::filesystem::path& path);
std::optional<ConfigFileError> store_last_good(const std::filesystem::path& path,
                                               const std::optional<std::string>& text);
}  // namespace detail

// A record read from a file; neither record nor error: the file does not
// exist.
template <class T>
struct RecordRead {
  std::optional<T> record;
  std::optional<ConfigFileError> error;
};

// Reads the file at `path` and parses its text with `parse` (a function
// giving std::optional<T>, nullopt being the BadToml failure; or giving
// Result<T>, whose error is the failure's reason).
template <class T, class Parse>
RecordRead<T> read_record(const std::filesystem::path& path, Parse&& parse) {
  RecordRead<T> r;
  ConfigFileText t = read_config_text(path);
  if (t.state == ConfigFileText::State::Missing) return r;
  if (t.state == ConfigFileText::State::Failed) {
    r.error = t.error;
    return r;
  }
  auto parsed = std::forward<Parse>(parse)(t.text);
  if constexpr (std::is_same_v<decltype(parsed), Result<T>>) {
    if (parsed) {
      r.record = std::move(*parsed);
    } else {
      r.error = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
      r.error->reason = parsed.error();
    }
  } else {
    r.record = std::move(parsed);
    if (!r.record) r.error = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
  }
  return r;
}

// A record type T used with load_path/store_path provides
//   static std::optional<T> from_toml(std::string_view text);  // nullopt: "Bad TOML data"
//   std::optional<std::string> to_toml() const;               // nullopt: cannot serialise
// Reads a record: a missing file gives T{} silently, any other failure is
// logged ("Failed to load config '<path>': <text>") and gives T{}.
template <class T>
T load_path(const std::filesystem::path& path) {
  RecordRead<T> r = read_record<T>(path, T::from_toml);
  if (r.error) {
    detail::log_load_failure(path, *r.error);
    return T{};
  }
  return r.record ? std::move(*r.record) : T{};
}

// Keeps the file at `path`, which could not be read as a record, beside it
// as "<name>.bad" (replacing an older one) and logs it, so that writing the
// file anew loses nothing. True when the copy is kept or there is nothing to
// keep (no file, or a directory in its place); a copy that already is this
// very file is left as it is and not logged again.
bool keep_unreadable_file(const std::filesystem::path& path);

// A settings file this process found unreadable and set aside, or damaged
// and mended from its last good copy, so that the user can be told once
// which one, what came of it and where it went.
struct SetAsideFile {
  std::filesystem::path file;  // where it was read from
  std::filesystem::path kept;  // "<file>.bad"; empty when nothing was kept (an empty file)
  // What mending the file gave back and lost; empty: the defaults are used.
  std::string report;
  std::size_t damage = 0;  // digest of the damaged content the report is about
  // Whether this process's log has it (one set aside before the log started
  // is written there when it starts).
  bool logged = false;
  bool shown = false;  // a settings command has put it on its standard error
  // The line that tells the user.
  std::string text() const;
};
// Those of this process, in the order they were set aside, each once.
Locked<std::vector<SetAsideFile>>& SET_ASIDE_FILES();
// The lines of SET_ASIDE_FILES not yet taken, for a settings command's
// standard error; each is given once.
std::vector<std::string> take_set_aside_lines();
// Adds to SET_ASIDE_FILES the settings files that any process of this user
// set aside and no main window has named yet, and forgets them for the
// next window: the main window asks, so that the user hears of a damaged
// file whichever process found it first.
void take_untold_set_aside();

// The last good copy of a settings file that keeps one: "<file>.good",
// written before the file by every store of it, so that a file damaged
// afterwards can be mended from it.
std::filesystem::path last_good_path(const std::filesystem::path& path);

// Writes the whole record; nullopt on success. A file already there that
// cannot be read as a T is first kept by keep_unreadable_file; when that
// fails the file is left as it is and the store fails.
// A record whose T::keeps_last_good is true has its last good copy written
// first; when that copy cannot be written it is removed (an older copy must
// never stand for the file), and when it can be neither the store fails.
template <class T>
std::optional<ConfigFileError> store_path(const std::filesystem::path& path, const T& record) {
  if (read_record<T>(path, T::from_toml).error && !keep_unreadable_file(path))
    return ConfigFileError{ConfigFileError::Kind::WriteFile, {}, false};
  const std::optional<std::string> text = record.to_toml();
  if constexpr (requires { T::keeps_last_good; }) {
    if (auto err = detail::store_last_good(path, text)) return err;
  }
  return store_text(path, text);
}

// ---- log throttle --------------------------------------------------------

// Rate limiter of one repeated log message.
class LogThrottle {
 public:
  explicit LogThrottle(Instant::duration interval) : interval_(interval) {}
  // A throttle is a value: a copy starts from what the original has let
  // through, so a record that holds one can be replaced whole.
  LogThrottle(const LogThrottle& other) : state_(other.state_.get()), interval_(other.interval_) {}
  LogThrottle& operator=(const LogThrottle& other) {
    if (this != &other) {
      state_.set(other.state_.get());
      interval_ = other.interval_;
    }
    return *this;
  }
  // (emit, n): log when emit; n counts the calls since the last emitted one,
  // this one included. Uses the throttle clock (see set_throttle_clock_for_tests).
  std::pair<bool, std::uint64_t> tick();
  std::pair<bool, std::uint64_t> tick_at(Instant now);
  void reset();  // test-only: back to "nothing emitted yet"

 private:
  struct State {
    std::uint64_t count = 0;      // calls since the last emitted one
    std::optional<Instant> last;  // when the last one was emitted
  };
  Locked<State> state_;
  Instant::duration interval_;
};

// The message, with " (x<n>)" appended when n > 1.
std::string with_repeat_count(std::string message, std::uint64_t n);

LogThrottle& INVALID_CONFIG_LOG_THROTTLE();  // shared with the peer store
LogThrottle& CONFIG2_READ_LOG_THROTTLE();
LogThrottle& INVALID_GRANTS_LOG_THROTTLE();
LogThrottle& PEER_READ_LOG_THROTTLE();

// Test-only: the clock the store throttles read; null restores the system
// clock.
void set_throttle_clock_for_tests(std::shared_ptr<Clock> clock);

// ---- layered option lookup ---------------------------------------------------

// First hit of fixed, user, default (a fixed hit wins even when empty). Takes
// the read locks of the fixed and default maps; the caller holds the lock of
// the user map.
std::optional<std::string> lookup_option_layers(const RwLocked<OptionMap>& fixed, const OptionMap& user,
                                                const RwLocked<OptionMap>& defaults, const std::string& key);
// False when the key is fixed or the value equals its default.
bool option_differs_from_default(const RwLocked<OptionMap>& fixed, const std::string& key,
                                 const RwLocked<OptionMap>& defaults, const std::string& value);
// DEFAULT_OPTIONS holds exactly this value for the key.
bool is_default_option_value(const std::string& key, const std::string& value);
// Reads an option text as a boolean by its key's prefix.
bool option2bool(std::string_view key, std::string_view value);

bool is_disable_register_device();
bool is_disable_change_permanent_password();
bool is_disable_change_id();
bool is_disable_unlock_pin();

// ---- records -------------------------------------------------------------

struct KeyPair {
  std::vector<std::uint8_t> secret_key;  // 64 bytes (seed + public key), empty: none
  std::vector<std::uint8_t> public_key;  // 32 bytes
  bool empty() const { return secret_key.empty(); }
  // A signing pair whose public key is the one of its secret key; a pair
  // that is not would sign what no peer can verify.
  bool consistent() const;
  bool operator==(const KeyPair&) const = default;
};

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  bool operator==(const Socks5Server&) const = default;
};

// Proxy settings described by an option map ("proxy-url", "proxy-username",
// "proxy-password"); none without "proxy-url".
std::optional<Socks5Server> socks_from_options(const OptionMap& options);

// A TOML value kept as found (the trusted-device grants field). Valid only
// when it is a string.
struct TomlValue {
  bool is_string = false;
  std::string string_value;  // when is_string
  std::string toml;          // the value in TOML form (canonical: equal values give equal text)
  static TomlValue from_string(std::string s);
  bool operator==(const TomlValue& o) const { return toml == o.toml; }
};

// The places the local channel directories may live, and what this process
// knows of its own runtime directory. Config::ipc_dir_in chooses among them;
// tests give their own.
struct IpcDirBases {
  std::string run = "/run";             // root's and the root service's channels
  std::string user_runtime = "/run/user";  // holds one runtime directory per uid
  std::string tmp = "/tmp";             // the last fallback
  std::optional<std::string> xdg_runtime_dir;  // this process's $XDG_RUNTIME_DIR
  uid_t euid = 0;                       // this process's effective uid
  // The real places, $XDG_RUNTIME_DIR and geteuid().
  static IpcDirBases current();
};

// Main record, stored in "<App>.toml".
struct Config {
  static constexpr bool keeps_last_good = true;

  std::string id;      // in memory only; on disk only sealed as enc_id
  std::string enc_id;
  std::string password;  // permanent-password storage
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;

  // The record, or the TOML reader's error (what it could not read, and
  // where).
  static Result<Config> read_toml(std::string_view text);
  static std::optional<Config> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;
  // Field names with password, salt and key pair masked.
  std::string debug_string() const;

  // -- locations
  static std::filesystem::path path(const std::string& name);
  static std::filesystem::path file_with_suffix(const std::string& suffix);
  static std::filesystem::path log_path();
  // The directory of the channel sockets of `uid` (or of the root service,
  // for "_service" and postfixes beginning "_uinput_"), in a place other
  // users cannot create first:
  //  - root service and root: <run>/<App>-service and <run>/<App>-0, when
  //    <run> is a directory of root that only root can write;
  //  - any other uid: <runtime>/<App>, where <runtime> is $XDG_RUNTIME_DIR
  //    (for the process's own uid) or else <user_runtime>/<uid>, either one
  //    only when it is a real directory of that uid with mode 0700;
  //  - otherwise <home>/.<App>-<uid> or <home>/.<App>-service, when that
  //    uid's home is a real directory of its own that others cannot write;
  //  - else <tmp>/<App>-<uid> or <tmp>/<App>-service.
  // Every process on the machine that asks for a uid gets the same answer as
  // that uid's own processes, as long as $XDG_RUNTIME_DIR is the usual
  // <user_runtime>/<uid> or unset.
  static std::string ipc_dir(uid_t uid, std::string_view postfix);
  static std::string ipc_dir_in(const IpcDirBases& bases, uid_t uid, std::string_view postfix);
  static std::string ipc_path(std::string_view postfix);
  static std::string ipc_path_for_uid(uid_t uid);

  // -- the main file
  static Config load();
  // Writes the record (sealing the ID and password) under the main-file lock;
  // never changes `rec`. Failures are logged.
  static void store(const Config& rec);
  static std::optional<std::string> gen_id();
  // The device key pair; read from the main file, or generated and stored in
  // it under the main-file lock so concurrent processes agree on one pair.
  // Never takes the CONFIG lock.
  static KeyPair get_key_pair();
  static Status check_password_storage(Config& rec);

  // -- device identity
  static std::string get_id();
  static void set_id(const std::string& id);
  static bool get_key_confirmed();
  static void set_key_confirmed(bool v);
  static bool get_host_key_confirmed(const std::string& host);
  static void set_host_key_confirmed(const std::string& host, bool v);

  // -- options and small accessors
  static std::string get_option(const std::string& key);
  static bool get_bool_option(const std::string& key);
  static OptionMap get_options();
  static void set_option(const std::string& key, const std::string& value);
  static void set_options(OptionMap options);
  static std::optional<Socks5Server> get_socks();
  static void set_socks(const std::optional<Socks5Server>& socks);
  static bool is_proxy_set();
  static std::string get_unlock_pin();
  static void set_unlock_pin(const std::string& pin);
  static std::int32_t get_nat_type();
  static void set_nat_type(std::int32_t nat_type);
  static std::int32_t get_serial();
  static Config get();
  static bool set(const Config& cfg);

  // -- permanent password
  static std::pair<std::string, std::string> get_permanent_password_storage();
  static bool set_permanent_password(const std::string& password);
  // Result value: true when something changed ("changed"), false "unchanged".
  static Result<bool> set_permanent_password_storage_for_sync(const std::string& storage,
                                                             const std::string& salt);
  static std::string get_login_salt();
  static std::string get_salt();
  static void set_salt(const std::string& salt);

  // -- rendezvous server
  static std::string get_rendezvous_server();
  static std::vector<std::string> get_rendezvous_servers();
  static void reset_online();
  static void update_latency(const std::string& server, std::int64_t latency);
};

struct Config2;
using Config2ReadResult = RecordRead<Config2>;

// Second record, stored in "<App>2.toml". Its trust fields belong to the
// file: ordinary stores write the values on disk, never the in-memory ones.
struct Config2 {
  static constexpr bool keeps_last_good = true;

  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  std::optional<Socks5Server> socks;
  OptionMap options;

  bool operator==(const Config2&) const = default;

  static Result<Config2> read_toml(std::string_view text);
  static std::optional<Config2> from_toml(std::string_view text);
  std::optional<std::string> to_toml() const;

  // The record read from `path`, never substituting defaults.
  static Config2ReadResult read_file(const std::filesystem::path& path);
  static Result<Config2> load(const std::filesystem::path& path);
  // Writes this record to the "2" file keeping the trust fields on disk.
  void store() const;
  // The same for a change of one option (nullopt removes it), applied to the
  // options the file holds now rather than to this record's.
  void store_option(const std::string& key, const std::optional<std::string>& value) const;

  static Config2 get();
  static bool set(const Config2& cfg);
  static Result<std::pair<std::string, std::string>> load_trusted_devices_from_disk();
  static Result<bool> has_trusted_devices_on_disk();
  static Status set_trusted_devices(const Config2& trust);

 private:
  struct OptionChange {
    const std::string& key;
    const std::optional<std::string>& value;
  };
  void store_with(const OptionChange* change) const;
};

RwLocked<Config>& CONFIG();
RwLocked<Config2>& CONFIG2();

// The device key pair once read or generated in this process.
Locked<std::optional<KeyPair>>& KEY_PAIR();

// The automatic device ID from the first non-zero link-layer address.
std::optional<std::string> get_auto_id();
// ID number from a 6-byte hardware address (its last four bytes, top three
// bits cleared).
std::uint32_t auto_id_from_mac(const std::uint8_t mac[6]);

// `len` characters drawn from `alphabet` with a CSPRNG.
std::string random_string(std::size_t len, std::string_view alphabet);
inline constexpr std::string_view PASSWORD_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view DIGITS_ALPHABET = "0123456789";

// ---- homes ------------------------------------------------------------------

// $HOME (when set and non-empty), else the passwd entry of getuid(), passed
// through patch_root_home; else the working directory, else $TMPDIR or /tmp.
std::filesystem::path get_home_dir();
// For exactly "/root" while the effective user is not root: that user's home
// from the passwd database ("/home/<name>" when it has none or a relative one).
std::filesystem::path patch_root_home(const std::filesystem::path& path);
// patch_root_home for the given effective user (for tests).
std::filesystem::path patch_root_home_as(const std::filesystem::path& path, uid_t euid);

// ---- rendezvous defaults ------------------------------------------------------

inline constexpr const char* RENDEZVOUS_SERVERS[] = {"rs.norvalis.org"};
inline constexpr int RENDEZVOUS_PORT = 21116;

// Test-only: drops every process-wide store (CONFIG, CONFIG2, KEY_PAIR,
// MACHINE_UID, the temporary password, latencies, throttles) and restores the
// option maps to their initial contents, so the next use reloads from the
// files of the current environment. Call only while no other thread uses the
// store; references taken earlier stay valid but are no longer the stores.
void reset_for_tests();

}  // namespace vexo_common::config
