#include "models/platform_model.h"

#include <dlfcn.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "models/common.h"
#include "models/common/debug_print.h"

namespace app::models {

using generated_bridge::BridgeError;
using generated_bridge::BridgeResult;
using generated_bridge::Unit;

namespace {

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// An os-release value: unquoted, or in single or double quotes with
// backslash escapes.
std::string os_release_value(const std::string& raw) {
  std::string v = trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const std::string inner = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return v;
}

std::map<std::string, std::string> read_os_release(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path);
    if (!in) continue;
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos || trim(line).starts_with('#')) continue;
      fields[trim(line.substr(0, eq))] = os_release_value(line.substr(eq + 1));
    }
    return fields;
  }
  return {};
}

struct VersionText {
  std::mutex mutex;
  std::string text;
};
VersionText& version_text() {
  static VersionText* v = new VersionText();
  return *v;
}

// Runs `steps` one after the other, each given the completion that starts
// the next; the first failure stops the chain at `failed`.
using Step = std::function<void(std::function<void(BridgeResult<Unit>)>)>;
void run_steps(std::shared_ptr<std::vector<Step>> steps, std::size_t index,
               std::function<void(const BridgeError&)> failed, std::function<void()> finished) {
  if (index == steps->size()) {
    finished();
    return;
  }
  (*steps)[index]([steps, index, failed, finished](BridgeResult<Unit> result) {
    if (!result) {
      failed(result.error());
      return;
    }
    run_steps(steps, index + 1, failed, finished);
  });
}

}  // namespace

DeviceInfo read_device_info(const std::string& machine_id_path, const std::vector<std::string>& os_release_paths) {
  const auto os = read_os_release(os_release_paths);
  auto field = [&](const char* key, const char* fallback) {
    auto it = os.find(key);
    return it == os.end() || it->second.empty() ? std::string(fallback) : it->second;
  };
  DeviceInfo info;
  std::ifstream in(machine_id_path);
  if (in) {
    std::string line;
    std::getline(in, line);
    info.id = trim(line);
  }
  if (info.id.empty()) info.id = field("ID", "linux");
  info.name = field("NAME", "Linux");
  return info;
}

std::string executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

void* open_core_library(const std::string& exe_dir) {
  const std::string path = exe_dir + "/lib/libnorvalis.so";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* err = ::dlerror();
    app::debugPrint("Failed to load '" + path + "': " + (err ? err : "unknown error"));
  } else if (ec) {
    app::debugPrint("Failed to load '" + path + "': " + ec.message());
  }
  if (void* handle = ::dlopen("libnorvalis.so", RTLD_NOW | RTLD_LOCAL)) return handle;
  const char* err = ::dlerror();
  throw std::runtime_error(std::string("Failed to load 'libnorvalis.so': ") + (err ? err : "unknown error"));
}

std::string global_event_stream_type(const std::string& app_type, std::optional<int64_t> window_id) {
  if (app_type == "remote") return app_type + "," + (window_id ? std::to_string(*window_id) : std::string("null"));
  return app_type;
}

std::string short_hash(const std::string& text) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string out(digest, 8);
  g_free(digest);
  return out;
}

std::string app_version() {
  std::lock_guard lock(version_text().mutex);
  return version_text().text;
}

// ---- PlatformFFI ---------------------------------------------------------------------

PlatformFFI::PlatformFFI() = default;
PlatformFFI::~PlatformFFI() = default;

std::string PlatformFFI::getVersion() { return NORVALIS_APP_VERSION; }

void PlatformFFI::init(const std::string& app_type, const WindowContext& window, std::function<void()> done) {
  app_type_ = app_type;
  library_ = open_core_library(executable_dir());
  app::debugPrint("initializing FFI " + app_type);
  auto failed = [this, done](const std::string& error) {
    app::debugPrint("initialize failed: " + error + "\n" + app::currentStack());
    finishInit(done);
  };
  DeviceInfo device;
  try {
    ::dlerror();
    get_rgba_ = reinterpret_cast<GetRgbaFn>(::dlsym(library_, "session_get_rgba"));
    if (!get_rgba_) {
      const char* err = ::dlerror();
      throw generated_bridge::MissingExport(std::string("the core library has no export session_get_rgba: ") +
                                            (err ? err : ""));
    }
    if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
      dir_ = documents;
    } else {
      app::debugPrint("Failed to get documents directory: no documents directory is configured");
    }
    bind_ = std::make_unique<NorvalisImpl>(library_, this);
    if (isMain()) bind_->mainStartDbusServer();
    startListenEvent(global_event_stream_type(app_type, window.window_id));
    device = read_device_info();
    // The machine identifier is the material of the key that seals stored
    // secrets: the log names it by a short hash only.
    app::debugPrint("_appType:" + app_type + ",info1-id:sha256:" + short_hash(device.id) + ",info2-name:" + device.name +
                ",dir:" + dir_);
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }

  NorvalisImpl* bind = bind_.get();
  auto steps = std::make_shared<std::vector<Step>>();
  if (window.connection_manager) steps->push_back([bind](auto next) { bind->cmInit(next); });
  steps->push_back([bind, id = device.id](auto next) { bind->mainDeviceId(id, next); });
  steps->push_back([bind, name = device.name](auto next) { bind->mainDeviceName(name, next); });
  steps->push_back([bind, home = home_dir_](auto next) { bind->mainSetHomeDir(home, next); });
  steps->push_back([bind, dir = dir_](auto next) { bind->mainInit(dir, "", next); });
  // Replies stop with the bridge object, so a window closed while starting
  // leaves the chain unfinished instead of touching it.
  try {
    run_steps(
        steps, 0, [failed](const BridgeError& e) { failed(e.what()); }, [this, done] { finishInit(done); });
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

void PlatformFFI::finishInit(const std::function<void()>& done) {
  {
    std::lock_guard lock(version_text().mutex);
    version_text().text = getVersion();
  }
  if (done) done();
}

void PlatformFFI::startListenEvent(const std::string& stream_type) {
  events_ = bind_->startGlobalEventStream(stream_type)
                .listen([this](std::string text) { handleEventText(text); },
                        [](const BridgeError& e) { app::debugPrint("global event stream error: " + std::string(e.what())); });
}

void PlatformFFI::handleEventText(const std::string& text) {
  try {
    EventMap event = EventMap::parse(text);
    if (!event.is_object()) throw std::runtime_error("the event is not a JSON object: " + text);
    if (!tryHandle(event) && callback_) {
      EventHandler callback = callback_;  // the callback may replace itself
      callback(event);
    }
  } catch (const std::exception& e) {
    app::debugPrint(std::string("json.decode fail(): ") + e.what());
  }
}

bool PlatformFFI::registerEventHandler(const std::string& name, const std::string& tag, EventHandler handler,
                                       bool replace) {
  app::debugPrint("registerEventHandler " + name + " " + tag);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    handlers_[name].emplace_back(tag, std::move(handler));
    return true;
  }
  for (auto& [t, h] : it->second) {
    if (t != tag) continue;
    if (!replace) return false;
    h = std::move(handler);  // keeps its place in the order
    return true;
  }
  it->second.emplace_back(tag, std::move(handler));
  return true;
}

void PlatformFFI::unregisterEventHandler(const std::string& name, const std::string& tag) {
  app::debugPrint("unregisterEventHandler " + name + " " + tag);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  std::erase_if(it->second, [&](const auto& entry) { return entry.first == tag; });
}

void PlatformFFI::setEventCallback(EventHandler callback) { callback_ = std::move(callback); }

bool PlatformFFI::tryHandle(const EventMap& event) {
  auto name = event.find("name");
  if (name == event.end() || !name->is_string()) return false;
  auto it = handlers_.find(name->get<std::string>());
  if (it == handlers_.end() || it->second.empty()) return false;
  // A handler may register or remove handlers: run the ones present now.
  const HandlerList handlers = it->second;
  for (const auto& [tag, handler] : handlers) {
    if (handler) handler(event);
  }
  return true;
}

std::string PlatformFFI::translate(const std::string& key, const std::string& locale) {
  return ffiBind().translate(key, locale);
}

std::string PlatformFFI::translatedOrKey(const std::string& key) {
  if (!hasFfiBind()) return key;
  // With the desktop's locale: the "lang" setting on its default leaves the
  // language to it.
  return app::translate(
      [this](const std::string& name, const std::string& locale) {
        try {
          std::string t = translate(name, locale);
          return t.empty() ? name : t;
        } catch (const std::exception&) {
          return name;
        }
      },
      key);
}

void PlatformFFI::registerPixelbufferTexture(const SessionId& id, uint64_t display, uint64_t ptr) {
  ffiBind().sessionRegisterPixelbufferTexture(id, display, ptr);
}

void PlatformFFI::registerGpuTexture(const SessionId& id, uint64_t display, uint64_t ptr) {
  ffiBind().sessionRegisterGpuTexture(id, display, ptr);
}

uint64_t PlatformFFI::getRgbaSize(const SessionId& id, uint64_t display) {
  return ffiBind().sessionGetRgbaSize(id, display);
}

std::optional<std::span<const uint8_t>> PlatformFFI::getRgba(const SessionId& id, int32_t display, std::size_t size) {
  if (!get_rgba_) return std::nullopt;
  const std::string text = id.to_string();
  const uint8_t* frame = get_rgba_(text.c_str(), display);
  if (!frame) return std::nullopt;
  return std::span<const uint8_t>(frame, size);
}

void PlatformFFI::nextRgba(const SessionId& id, uint64_t display) { ffiBind().sessionNextRgba(id, display); }

NorvalisImpl& PlatformFFI::ffiBind() {
  if (!bind_) throw std::logic_error("the core binding is not initialised");
  return *bind_;
}

}  // namespace app::models
