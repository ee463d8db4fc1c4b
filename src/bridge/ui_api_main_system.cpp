#include "bridge/ui_api_main_system.h"
#include "bridge/call_frame.h"
#include "bridge/ui_bridge_session.h"
#include "keyboard/shortcuts.h"

#include <dlfcn.h>
#include <netdb.h>
#include <pulse/pulseaudio.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "bridge/ui_api_main_peers.h"
#include "common/server_address.h"
#include "lang/lang.h"
#include "scrap/common/codec.h"
#include "server/backends/host_facts.h"
#include "vexo_common/config.h"
#include "client/legs/peer_online.h"
#include "enigo/xdo.h"
#include "vexo_common/async_util.h"
#include "vexo_common/child_process.h"
#include "platform/linux.h"
#include "platform/wallpaper.h"
#include "scrap/common/capture.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"
#include "vexo_common/thread.h"

namespace ui_api {

using json = nlohmann::json;

namespace {

std::string ui_api_main_system_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Lang {
  const char* code;
  const char* name;
};
constexpr Lang LANGS[] = {
    {"ar", "العربية"}, {"az", "Azərbaycan dili"}, {"be", "Беларуская"}, {"bg", "Български"},
    {"ca", "Català"}, {"cs", "Čeština"}, {"da", "Dansk"}, {"de", "Deutsch"}, {"el", "Ελληνικά"},
    {"en", "English"}, {"eo", "Esperanto"}, {"es", "Español"}, {"et", "Eesti keel"}, {"eu", "Euskara"},
    {"fa", "فارسی"}, {"fi", "Suomi"}, {"fr", "Français"}, {"ge", "ქართული"}, {"gl", "Galego"},
    {"gu", "ગુજરાતી"}, {"he", "עברית"}, {"hi", "हिंदी"}, {"hr", "Hrvatski"}, {"hu", "Magyar"},
    {"id", "Indonesia"}, {"it", "Italiano"}, {"ja", "日本語"}, {"ko", "한국어"}, {"kz", "Қазақ"},
    {"lt", "Lietuvių"}, {"lv", "Latviešu"}, {"ml", "മലയാളം"}, {"nb", "Norsk bokmål"}, {"nl", "Nederlands"},
    {"pl", "Polski"}, {"pt-br", "Português (Brasil)"}, {"pt-pt", "Português (Portugal)"}, {"ro", "Română"},
    {"ru", "Русский"}, {"sc", "Sardu"}, {"sk", "Slovenčina"}, {"sl", "Slovenščina"}, {"sq", "Shqip"},
    {"sr", "Srpski"}, {"sv", "Svenska"}, {"ta", "தமிழ்"}, {"th", "ภาษาไทย"}, {"tr", "Türkçe"},
    {"uk", "Українська"}, {"ur", "اردو"}, {"vi", "Tiếng Việt"}, {"zh-cn", "简体中文"}, {"zh-tw", "繁體中文"},
};

}  // namespace

std::string main_get_langs() {
  std::vector<std::pair<std::string, std::string>> rows;
  // Only the languages the program can show: one without a table of its own
  // would show English under its name. A stored choice of such a language
  // still falls back to English; it is just not offered.
  for (const auto& l : LANGS)
    if (lang::has_table(l.code)) rows.emplace_back(l.code, std::string(l.name) + " (" + l.code + ")");
  std::sort(rows.begin(), rows.end());
  json out = json::array();
  for (auto& [code, label] : rows) out.push_back(json::array({code, label}));
  return ui_api_main_system_compact(out);
}

// ---- sound inputs ---------------------------------------------------------------

namespace {

struct PaQuery {
  pa_mainloop* loop = nullptr;
  std::vector<std::string> descriptions;
  bool done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<PaQuery*>(userdata);
  if (eol != 0) {
    q->done = true;
    pa_mainloop_quit(q->loop, 0);
    return;
  }
  if (info) q->descriptions.emplace_back(info->description ? info->description : "");
}

void on_state(pa_context* ctx, void* userdata) {
  auto* q = static_cast<PaQuery*>(userdata);
  switch (pa_context_get_state(ctx)) {
    case PA_CONTEXT_READY:
      if (pa_operation* op = pa_context_get_source_info_list(ctx, on_source, q)) pa_operation_unref(op);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      pa_mainloop_quit(q->loop, 1);
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<std::string> main_get_sound_inputs() {
  PaQuery q;
  q.loop = pa_mainloop_new();
  if (!q.loop) return {};
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(q.loop), "NorValis");
  if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    pa_context_set_state_callback(ctx, on_state, &q);
    int ret = 0;
    pa_mainloop_run(q.loop, &ret);
    pa_context_disconnect(ctx);
  }
  if (ctx) pa_context_unref(ctx);
  pa_mainloop_free(q.loop);
  return q.done ? q.descriptions : std::vector<std::string>{};
}

// ---- displays and pointer -------------------------------------------------------------

std::string main_get_main_display() {
  auto displays = scrap::CaptureDisplay::all();
  if (!displays.ok() || displays.value().empty()) return "";
  const auto& d = displays.value().front();
  return ui_api_main_system_compact({{"w", d.width()}, {"h", d.height()}});
}

std::string main_get_displays() {
  auto displays = scrap::CaptureDisplay::all();
  if (!displays.ok()) return "";
  json out = json::array();
  for (const auto& d : displays.value()) out.push_back({{"x", d.x()}, {"y", d.y()}, {"w", d.width()}, {"h", d.height()}});
  return ui_api_main_system_compact(out);
}

bool main_set_cursor_position(std::int32_t x, std::int32_t y) {
  // The context belongs to this thread; a nested use while it is held fails.
  thread_local bool borrowed = false;
  if (borrowed) {
    NV_DEBUG(PLATFORM_LOG_TARGET, "set_cursor_pos: failed to borrow xdo");
    return false;
  }
  borrowed = true;
  struct Release {
    ~Release() { borrowed = false; }
  } release;
  enigo::xdo_handle* xdo = enigo::init_xdo_context();
  if (!xdo) {
    NV_DEBUG(PLATFORM_LOG_TARGET, "set_cursor_pos: xdo is null");
    return false;
  }
  const auto& lib = enigo::xdo_library();
  const int code = lib.xdo_move_mouse ? lib.xdo_move_mouse(xdo, x, y, 0) : 1;
  if (code == 0) return true;
  NV_DEBUG(PLATFORM_LOG_TARGET, "set_cursor_pos: xdo_move_mouse failed with code {} for coordinates ({}, {})", code, x,
           y);
  return false;
}

bool main_clip_cursor() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    NV_DEBUG(PLATFORM_LOG_TARGET, "clip_cursor called (no-op on Linux, this message is logged only once)");
  return true;
}

bool main_current_is_wayland() {
  // A forced display server wins, as it does for capture and the shortcut
  // matcher, so the UI offers what the core acts on.
  if (const char* forced = std::getenv("NORVALIS_FORCED_DISPLAY_SERVER"); forced && *forced)
    return std::string(forced) == "wayland";
  // The session's display server as the platform layer names it.
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string(type) == "wayland") return true;
  return !std::getenv("DISPLAY") && std::getenv("WAYLAND_DISPLAY");
}

namespace {

// Whether `text` holds, anywhere, "WaylandEnable *= *<value>" (preceded by
// "# *" when `commented`), blanks being spaces only.
bool contains_setting(std::string_view text, bool commented, std::string_view value) {
  auto skip_spaces = [&](std::size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    return i;
  };
  auto take = [&](std::size_t i, std::string_view word) -> std::optional<std::size_t> {
    if (text.substr(i, word.size()) != word) return std::nullopt;
    return i + word.size();
  };
  const std::string_view first = commented ? "#" : "WaylandEnable";
  for (std::size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1)) {
    std::optional<std::size_t> i = at;
    if (commented) i = take(skip_spaces(*i + 1), "WaylandEnable");
    else i = *i + first.size();
    if (!i) continue;
    i = take(skip_spaces(*i), "=");
    if (!i) continue;
    if (take(skip_spaces(*i), value)) return true;
  }
  return false;
}

}  // namespace

bool main_is_login_wayland(const std::vector<std::filesystem::path>& files) {
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    const std::string text = ss.str();
    return contains_setting(text, true, "false") || contains_setting(text, false, "true");
  }
  return false;
}

bool main_is_root() { return platform::linux::current_username() == "root"; }

std::string main_default_privacy_mode_impl() { return ""; }
std::string main_supported_privacy_mode_impls() { return "[]"; }

// ---- start of the UI process ------------------------------------------------------

vexo_common::Locked<std::string>& APP_DIR() {
  static vexo_common::Locked<std::string> dir;
  return dir;
}

namespace {

// The runner of the main window's online queries, on a thread of its own. A
// later start replaces it; the process's end stops it and waits for it, so
// that a query still under way does not outlive the state it reads.
class OnlineQueryRunner {
 public:
  ~OnlineQueryRunner() { stop(); }
  void start() {
    std::lock_guard lk(mu_);
    stop();
    io_ = std::make_shared<boost::asio::io_context>();
    // The queue is there before start() returns: the window's first query
    // may come before the thread runs.
    thread_ = std::thread(
        [io = io_, queue = client::install_online_queue(), services = ui_bridge::client_core()->services] {
          vexo_common::async_util::block_on(*io, client::query_online_states(queue, services));
        });
  }

 private:
  void stop() {
    // Posted rather than called: a loop that has not started yet would clear
    // a stop made before it runs.
    if (io_) boost::asio::post(*io_, [io = io_.get()] { io->stop(); });
    if (thread_.joinable()) thread_.join();
    io_.reset();
  }
  std::mutex mu_;
  std::shared_ptr<boost::asio::io_context> io_;
  std::thread thread_;
};

}  // namespace

void main_init(const std::string& app_dir, const std::string& custom_client_config) {
  constexpr const char* kCommonTarget = "libnorvalis::common";
  if (::sodium_init() < 0) NV_ERROR(kCommonTarget, "Failed to initialize libsodium");
  static OnlineQueryRunner online_queries;
  online_queries.start();
  APP_DIR().set(app_dir);
  if (!custom_client_config.empty())
    NV_WARN(kCommonTarget, "Ignoring custom client config: not supported in NorValis");
  static std::once_flag log_once;
  std::call_once(log_once, [] {
    static std::optional<vexo_common::LoggerHandle> handle = vexo_common::init_log(false, "ui_api");
  });
  // The session shortcuts stored by the settings are in force from the start.
  keyboard::shortcuts::reload_keyboard_shortcuts();
}

// ---- install page -------------------------------------------------------------

bool main_is_installed() {
  // An installation lives under /usr or /nix/store (the core's own module,
  // which links this one, asks the same question at start-up).
  auto exe = platform::linux::current_exe();
  if (!exe.ok()) return false;
  for (const char* root : {"/usr", "/nix/store"}) {
    const std::filesystem::path prefix(root);
    auto [pit, eit] = std::mismatch(prefix.begin(), prefix.end(), exe.value().begin(), exe.value().end());
    if (pit == prefix.end()) return true;
  }
  return false;
}

bool install_show_run_without_install(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (vexo_common::config::get_hard_option("disable-installation") == "Y") return false;
  if (!platform::linux::to_lower_utf8(args[0]).ends_with("install.exe")) return false;
  return args.size() == 1;
}

std::string install_install_options() { return "{}"; }

std::string new_version_of(const std::string& url) {
  std::string text = url;
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

vexo_common::Status install_run_without_install(const std::filesystem::path& exe) {
  const std::string program = exe.string();
  vexo_common::child_process::ChildSpec spec;
  spec.program = program;
  spec.argv = {program, "--noinstall"};
  spec.search_path = false;
  const auto started = vexo_common::child_process::spawn(spec);
  if (!started.child) {
    const int rc = started.start_error;
    std::string text = "Failed to start " + program + " --noinstall: " + std::error_code(rc, std::generic_category()).message();
    NV_ERROR(LOG_TARGET, "{}", text);
    return vexo_common::Err(text);
  }
  // The UI process ends as it does from its window (see goto_install).
  std::fflush(nullptr);
  std::quick_exit(0);
}

vexo_common::Status run_without_install_here() {
  auto exe = platform::linux::current_exe();
  if (!exe.ok()) return vexo_common::Err("Failed to find this program: " + exe.err().text);
  return install_run_without_install(exe.value());
}

vexo_common::Locked<std::string>& NEW_VERSION() {
  static vexo_common::Locked<std::string> url;
  return url;
}
std::string main_get_new_version() { return new_version_of(NEW_VERSION().get()); }
void main_get_software_update_url() { NEW_VERSION().set(""); }

vexo_common::Locked<std::string>& UI_DEVICE_ID() {
  static vexo_common::Locked<std::string> id;
  return id;
}
vexo_common::Locked<std::string>& UI_DEVICE_NAME() {
  static vexo_common::Locked<std::string> name;
  return name;
}
void main_device_id(const std::string& id) { UI_DEVICE_ID().set(id); }
void main_device_name(const std::string& name) { UI_DEVICE_NAME().set(name); }

// ---- server test, build, display server and codecs -----------------------------------

namespace {

// Splits "host:port" or "[v6]:port" into its two parts.
std::pair<std::string, std::string> split_host_port(const std::string& text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string::npos) {
      const std::string port = close + 1 < text.size() && text[close + 1] == ':' ? text.substr(close + 2) : "";
      return {text.substr(1, close - 1), port};
    }
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::string main_test_if_valid_server(const std::string& server, bool test_with_proxy) {
  // A bare host or IPv6 address gets the port 0 for the test only.
  const std::string target = common::check_port(server, 0);
  if (test_with_proxy && vexo_common::config::Config::is_proxy_set()) {
    if (common::is_ip_or_domain_port(target)) return "";
    return "Invalid address: " + target + " (an IP address or a domain name with a port is expected)";
  }
  const auto [host, port] = split_host_port(target);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (found) ::freeaddrinfo(found);
  if (rc == 0) return "";
  if (rc == EAI_SYSTEM) return std::string("failed to lookup address information: ") + std::strerror(errno);
  return std::string("failed to lookup address information: ") + ::gai_strerror(rc);
}

std::string main_get_build_date() { return NORVALIS_BUILD_DATE; }

std::string main_get_error() {
  const std::string ds = server::get_display_server();
  if (ds == "x11" || ds == "wayland") return "";
  return lang::translate_with_system_locale("Unsupported display server") + " " + ds + ", " +
         lang::translate_with_system_locale("x11 expected");
}

std::int32_t get_double_click_time() {
  // GTK is the UI's toolkit; it is looked up at run time so that the core
  // does not depend on it. An uninitialised GTK is initialised once here.
  using SettingsFn = void* (*)();
  using InitFn = int (*)(int*, char***);
  using GetFn = void (*)(void*, const char*, ...);
  static void* gtk = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!gtk) return 0;
  auto settings_default = reinterpret_cast<SettingsFn>(::dlsym(gtk, "gtk_settings_get_default"));
  auto init_check = reinterpret_cast<InitFn>(::dlsym(gtk, "gtk_init_check"));
  auto object_get = reinterpret_cast<GetFn>(::dlsym(gtk, "g_object_get"));
  if (!settings_default || !init_check || !object_get) return 0;
  static std::mutex init_lock;
  void* settings = nullptr;
  {
    std::lock_guard lock(init_lock);
    settings = settings_default();
    static bool tried = false;
    if (!settings && !tried) {
      tried = true;
      if (init_check(nullptr, nullptr)) settings = settings_default();
    }
  }
  if (!settings) return 0;
  int ms = 0;
  object_get(settings, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

std::string main_supported_hwdecodings() {
  const auto d = scrap::codec::Decoder::supported_decodings(std::nullopt, {});
  return ui_api_main_system_compact({{"h264", d.ability_h264() > 0}, {"h265", d.ability_h265() > 0}});
}

bool main_check_super_user_permission(const std::filesystem::path& exe) {
  const std::string program = exe.string();
  // The mode word comes first: without it "echo" would be taken for the mode
  // and nothing would run (and the check pass unasked). The UI asks in a dialog.
  vexo_common::child_process::ChildSpec spec;
  spec.program = program;
  spec.argv = {program, "-gtk-sudo", "gui", "echo"};
  spec.search_path = false;
  const auto started = vexo_common::child_process::spawn(spec);
  if (!started.child) {
    NV_WARN(LOG_TARGET, "Failed to start {} -gtk-sudo: {}", program,
            std::error_code(started.start_error, std::generic_category()).message());
    return false;
  }
  const auto waited = vexo_common::child_process::wait_status(started.child->pid);
  if (!waited.ok()) return false;
  const int status = waited.value();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  NV_WARN(LOG_TARGET, "child exited with status: {}", status);
  return false;
}

bool main_check_super_user_permission_here() {
  auto exe = platform::linux::current_exe();
  return exe.ok() && main_check_super_user_permission(exe.value());
}

// ---- wallpaper ---------------------------------------------------------------------------

void main_test_wallpaper(std::uint64_t seconds) {
  vexo_common::run_in_background("wallpaper-test", [seconds](const vexo_common::StopToken& stop) {
    auto remover = platform::wallpaper::WallpaperRemover::create();
    if (!remover.ok()) {
      NV_INFO(LOG_TARGET, "create wallpaper remover failed: {}", remover.err().text);
      return;
    }
    // The whole time passes unless the process ends first: the wallpaper
    // comes back either way, when the remover goes.
    (void)stop.wait_for(*vexo_common::system_clock(), std::chrono::seconds(seconds));
  });
}

bool main_support_remove_wallpaper() {
  if (!platform::wallpaper::desktop_listed(platform::wallpaper::current_desktop())) return false;
  return platform::wallpaper::current_wallpaper().ok();
}

bool install_show_run_without_install() { return install_show_run_without_install(platform::linux::process_args()); }

}  // namespace ui_api
