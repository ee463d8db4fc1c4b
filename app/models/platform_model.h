// PlatformFFI: an engine's one door to the core library. It opens the
// library, creates the engine's bridge object (NorvalisImpl), hands the core
// the device identity and directories, follows the core's global event
// stream of the window's application type, offers each event to the
// handlers registered by name, and reads decoded frames in place from
// core-owned memory.
//
// One per engine (window): the engine keeps it with its other per-window
// objects. Everything runs on the GTK thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/generated_bridge/bridge_stream.h"
#include "models/generated_bridge/bridge_types.h"
#include "models/generated_bridge/norvalis_impl.h"

namespace app::models {

using generated_bridge::NorvalisImpl;
using generated_bridge::SessionId;

// A decoded global event: a JSON object with a "name" member and the
// event's own fields.
using EventMap = nlohmann::json;
// Handlers run on the GTK thread, one after the other; one that has to wait
// for something starts that work and returns.
using EventHandler = std::function<void(const EventMap&)>;

// What the window-kind code knows of this engine when the binding starts.
struct WindowContext {
  bool connection_manager = false;  // the running window is the connection manager
  std::optional<int64_t> window_id;  // the sub-window's id; none for the windows the runner made
};

// The device identity read from the operating system: the machine
// identifier (or the release identifier when it is missing) and the
// operating system's name.
struct DeviceInfo {
  std::string id;
  std::string name;
};
DeviceInfo read_device_info(const std::string& machine_id_path = "/etc/machine-id",
                            const std::vector<std::string>& os_release_paths = {"/etc/os-release",
                                                                                "/usr/lib/os-release"});

// The directory of the running executable.
std::string executable_dir();
// Opens "<exe_dir>/lib/libnorvalis.so" when that file exists, else the bare
// "libnorvalis.so" through the loader's search; a failure of the first is
// logged ("Failed to load '<path>': <error>"), of the second thrown.
void* open_core_library(const std::string& exe_dir);
// The global event stream's type: the application type, and for "remote"
// also the window id ("remote,3"), so each remote window has its own stream.
std::string global_event_stream_type(const std::string& app_type, std::optional<int64_t> window_id);
// The first 8 hex digits of the SHA-256 of `text`: names a secret in logs
// without giving it away.
std::string short_hash(const std::string& text);

// The application's version, stored process-wide when a binding finished
// starting (empty before).
std::string app_version();

class PlatformFFI {
 public:
  PlatformFFI();
  ~PlatformFFI();
  PlatformFFI(const PlatformFFI&) = delete;
  PlatformFFI& operator=(const PlatformFFI&) = delete;

  // Opens the core library and starts the binding for `app_type` ("main",
  // "cm", "remote", "file transfer", "view camera", "port forward",
  // "terminal"); `done` runs when the start-up finished. A core library that
  // cannot be opened throws; any later failure is logged ("initialize
  // failed: ") and the start-up still completes. Runs once per engine.
  void init(const std::string& app_type, const WindowContext& window, std::function<void()> done = {});

  bool isMain() const { return app_type_ == "main"; }
  // The application's version.
  static std::string getVersion();

  // Adds a handler of the global events named `name` under `tag`. An existing
  // tag is kept (answering false) unless `replace`, which swaps its handler
  // in place.
  bool registerEventHandler(const std::string& name, const std::string& tag, EventHandler handler,
                            bool replace = false);
  void unregisterEventHandler(const std::string& name, const std::string& tag);
  // Receives the events no registered handler took (replacing an earlier one).
  void setEventCallback(EventHandler callback);
  // Runs the handlers registered under the event's "name" in registration
  // order; false when there is none.
  bool tryHandle(const EventMap& event);

  std::string translate(const std::string& key, const std::string& locale);
  // The key's text in the UI's language (the "lang" setting, else the
  // desktop's locale), the one lookup every window's texts go through: the
  // key itself without a core, for an empty answer or when the call fails.
  std::string translatedOrKey(const std::string& key);
  // Method calls to the platform's native side: none on this platform.
  bool invokeMethod(const std::string& /*method*/) { return false; }

  void registerPixelbufferTexture(const SessionId& id, uint64_t display, uint64_t ptr);
  void registerGpuTexture(const SessionId& id, uint64_t display, uint64_t ptr);
  // The byte size of the display's current frame, 0 when none.
  uint64_t getRgbaSize(const SessionId& id, uint64_t display);
  // The display's current frame in place, `size` bytes of core memory; none
  // when no frame is ready. Valid until nextRgba for that display.
  std::optional<std::span<const uint8_t>> getRgba(const SessionId& id, int32_t display, std::size_t size);
  // The frame was consumed: the core may deliver the display's next one.
  void nextRgba(const SessionId& id, uint64_t display);

  // The bridge object; throws std::logic_error before init created it.
  NorvalisImpl& ffiBind();
  bool hasFfiBind() const { return bind_ != nullptr; }
  const std::string& appType() const { return app_type_; }
  // The documents directory handed to the core (empty when unknown).
  const std::string& dir() const { return dir_; }
  // The receive port of the global event stream (0 when not listening).
  int64_t globalEventPort() const { return events_.port(); }

 private:
  using HandlerList = std::vector<std::pair<std::string, EventHandler>>;  // in registration order

  void startListenEvent(const std::string& stream_type);
  void handleEventText(const std::string& text);
  void finishInit(const std::function<void()>& done);

  std::string app_type_;
  std::string dir_;
  std::string home_dir_;  // stays empty on this platform
  void* library_ = nullptr;
  using GetRgbaFn = const uint8_t* (*)(const char*, int32_t);
  GetRgbaFn get_rgba_ = nullptr;
  std::map<std::string, HandlerList> handlers_;
  EventHandler callback_;
  std::unique_ptr<NorvalisImpl> bind_;
  generated_bridge::StreamSubscription events_;  // ends before the bridge object
};

}  // namespace app::models
