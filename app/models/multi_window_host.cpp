#include "models/multi_window_host.h"

#include "models/toolbar_screen_adjustor.h"

#include <exception>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/common_url.h"
#include "host/services.h"
#include "host/start_timeline.h"
#include "host/window_host.h"
#include "models/instance_registry.h"

namespace app::utils {

namespace {

host::WindowHost& windows() { return host::WindowHost::instance(); }

}  // namespace

// ---- values of window calls -------------------------------------------------------------

Json jsonOfValue(const host::Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Json(nullptr);
        } else if constexpr (std::is_same_v<T, host::ValueList>) {
          Json list = Json::array();
          for (const auto& item : v) list.push_back(jsonOfValue(item));
          return list;
        } else if constexpr (std::is_same_v<T, host::ValueMap>) {
          Json map = Json::object();
          for (const auto& [k, item] : v) map[k] = jsonOfValue(item);
          return map;
        } else {
          return Json(v);
        }
      },
      value.v);
}

host::Value valueOfJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean: return host::Value(json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return host::Value(json.get<std::int64_t>());
    case Json::value_t::number_float: return host::Value(json.get<double>());
    case Json::value_t::string: return host::Value(json.get<std::string>());
    case Json::value_t::array: {
      host::ValueList list;
      for (const auto& item : json) list.push_back(valueOfJson(item));
      return host::Value(std::move(list));
    }
    case Json::value_t::object: {
      host::ValueMap map;
      for (const auto& [k, item] : json.items()) map[k] = valueOfJson(item);
      return host::Value(std::move(map));
    }
    default: return host::Value();
  }
}

// ---- the window host ---------------------------------------------------------------------------

std::int64_t HostWindowPlatform::createWindow(const std::string& argument) { return windows().create(argument); }

void HostWindowPlatform::setFrame(std::int64_t id, const FrameRect& f) {
  windows().set_frame(id, host::Rect{f.left, f.top, f.width, f.height});
}

void HostWindowPlatform::move(std::int64_t id, double left, double top) {
  auto now = windows().frame(id);
  if (!now) return;
  windows().set_frame(id, host::Rect{left, top, now->width, now->height});
}

void HostWindowPlatform::resize(std::int64_t id, double width, double height) {
  auto now = windows().frame(id);
  if (!now) return;
  windows().set_frame(id, host::Rect{now->x, now->y, width, height});
}

std::optional<FrameRect> HostWindowPlatform::frame(std::int64_t id) {
  // A hidden window reports where it would be asked to appear, not where it
  // was: saving that would overwrite the geometry it had when it was closed.
  if (!windows().is_visible(id)) return std::nullopt;
  auto f = windows().frame(id);
  if (!f) return std::nullopt;
  return FrameRect{f->x, f->y, f->width, f->height};
}

void HostWindowPlatform::center(std::int64_t id) { windows().center(id); }
void HostWindowPlatform::setTitle(std::int64_t id, const std::string& title) { windows().set_title(id, title); }
void HostWindowPlatform::show(std::int64_t id) { windows().show(id); }
void HostWindowPlatform::hide(std::int64_t id) { windows().hide(id); }
void HostWindowPlatform::focus(std::int64_t id) { windows().focus(id); }
bool HostWindowPlatform::isMinimized(std::int64_t id) { return windows().is_minimized(id); }
void HostWindowPlatform::restore(std::int64_t id) { windows().restore(id); }
void HostWindowPlatform::maximize(std::int64_t id) { windows().maximize(id); }
bool HostWindowPlatform::isMaximized(std::int64_t id) { return windows().is_maximized(id); }
void HostWindowPlatform::setFullscreen(std::int64_t id, bool fullscreen) { windows().set_full_screen(id, fullscreen); }
void HostWindowPlatform::setPreventClose(std::int64_t id, bool prevent) { windows().set_prevent_close(id, prevent); }
bool HostWindowPlatform::close(std::int64_t id) { return windows().close(id); }

std::vector<ScreenInfo> HostWindowPlatform::screens() {
  std::vector<ScreenInfo> out;
  for (const host::Screen& s : host::screens()) {
    out.push_back(ScreenInfo{FrameRect{s.frame.x, s.frame.y, s.frame.width, s.frame.height},
                             FrameRect{s.visible_frame.x, s.visible_frame.y, s.visible_frame.width,
                                       s.visible_frame.height},
                             s.scale_factor});
  }
  return out;
}

std::vector<std::int64_t> HostWindowPlatform::subWindowIds() {
  std::vector<std::int64_t> out;
  for (std::int64_t id : windows().window_ids())
    if (id != 0) out.push_back(id);
  return out;
}

Task<std::optional<Json>> HostWindowPlatform::invoke(std::int64_t target, std::string method, Json argument) {
  Completer<std::optional<Json>> done;
  windows().invoke(self_, target, std::move(method), valueOfJson(argument), [done](host::MethodResponse r) {
    if (r.ok()) {
      done.complete(std::optional<Json>(jsonOfValue(r.result)));
    } else {
      done.complete(std::optional<Json>());
    }
  });
  return done.task();
}

// ---- one window's management ---------------------------------------------------------------------

WindowManagement::WindowManagement(host::Engine& engine, models::PlatformFFI& ffi)
    : engine_(engine), ffi_(ffi), platform_(engine.window_id()), core_(ffi) {
  auto& state = engine.app_state<models::StateGlobal>();
  manager_ = std::make_unique<NorValisMultiWindowManager>(platform_, core_, glib_scheduler(), &state);
  // Made after this window's UI state, so it goes first; nothing reads it
  // while the engine ends.
  engine.app_state<EngineWindowManager>().manager = manager_.get();
}

WindowManagement::~WindowManagement() {
  // Nothing of this window answers calls or close buttons any more.
  const std::int64_t id = engine_.window_id();
  windows().set_window_call_handler(id, {});
  windows().set_close_requested_handler(id, {});
  ffi_.unregisterEventHandler("language", "language");
  ffi_.unregisterEventHandler("on_url_scheme_received", "on_url_scheme_received");
}

void WindowManagement::followLanguage() {
  ffi_.registerEventHandler("language", "language", [this](const models::EventMap&) { manager_->reloadAllWindows(); });
}

void WindowManagement::startMainWindow(const std::vector<std::string>& bootArgs, std::function<void()> reload) {
  // The core's polling of the host server's status (online state, options,
  // temporary password) runs from here on for the whole process: until it
  // runs, every read of the service status answers "connecting".
  core_.mainCheckConnectStatus().detachLogged("main_check_connect_status");
  NorValisMultiWindowManager& m = *manager_;
  m.setCurrentWindow(std::nullopt, std::nullopt);
  m.reloadCurrentWindow = std::move(reload);
  hostChannel_ = std::make_unique<host::MethodChannel>(engine_.messenger(), host::kHostChannel, host::ChannelEnd::App);
  m.bumpMouse = [this](std::int64_t dx, std::int64_t dy) {
    Completer<bool> moved;
    hostChannel_->invoke_method("bumpMouse", host::Value(host::ValueMap{{"dx", dx}, {"dy", dy}}),
                                [moved](host::MethodResponse r) {
                                  auto b = r.ok() ? r.result.as_bool() : std::nullopt;
                                  moved.complete(b.value_or(false));
                                });
    return moved.task();
  };
  windows().set_window_call_handler(0, [this](std::int64_t caller, const host::MethodCall& call, host::ReplyFn reply) {
    manager_->handleMainWindowCall(call.method, jsonOfValue(call.arguments), caller)
        .then([reply](const Result<Json>& r) {
          if (r) {
            reply(host::MethodResponse::success(valueOfJson(*r)));
          } else {
            reply(host::MethodResponse::error("error", r.error()));
          }
        });
  });
  m.registerActiveWindowListener([this] { return manager_->onActiveWindowChanged(); });
  // The close button hides the window; the process ends with its last
  // shown window.
  windows().set_prevent_close(0, true);
  windows().set_close_requested_handler(0, [this] { manager_->onWindowCloseRequested().detachLogged(); });
  ffi_.registerEventHandler("on_url_scheme_received", "on_url_scheme_received",
                            [this](const models::EventMap& event) {
                              onUrlSchemeReceived(*manager_, core_, glib_scheduler(), platform_, event);
                            });

  const std::vector<std::string> args = bootArgs;
  m.restoreWindowPosition(WindowType::Main).then([this, args](const Status&) {
    debugPrint(std::string("handled by uni links: ") + (models::initUniLinks() ? "true" : "false"));
    if (mainWindowStartsHidden(*manager_, core_, glib_scheduler(), args)) {
      windows().hide(0);
    } else {
      windows().show(0);
      windows().focus(0);
      manager_->registerActiveWindow(0).detachLogged();
    }
    const std::string onTop = coreAnswer("main_get_buildin_option",
                                         models::BridgeCoreApi(ffi_).mainGetBuildinOption("main-window-always-on-top"));
    windows().set_always_on_top(0, onTop == "Y");
    windows().set_opacity(0, 1.0);
    windows().set_title(0, manager_->getWindowName());
    const bool incomingOnly = coreAnswer("is_incoming_only", core_.isIncomingOnly());
    engine_.app_state<models::StateGlobal>().setResizable(!incomingOnly);
  });
}

void WindowManagement::startSubWindow(const models::StartDescription& start, std::function<void()> reload) {
  NorValisMultiWindowManager& m = *manager_;
  const std::int64_t id = engine_.window_id();
  // The window draws its own title strip.
  windows().set_title_bar_hidden(id, true);
  m.setCurrentWindow(id, start.windowType);
  m.reloadCurrentWindow = reload;
  followLanguage();
  windows().set_prevent_close(id, true);
  // The window manager's close and the window's own close button come here
  // alike: the tab bar's check ends the sessions (or keeps the window).
  windows().set_close_requested_handler(id, [this] {
    manager_->onWindowCloseRequested(engine_.app_state<models::InstanceRegistry>().tryFind<models::WindowCloseCheck>())
        .detachLogged();
  });
  // Until the session views take over this window's calls: it rebuilds on
  // request, and a session handed to it brings it on top.
  windows().set_window_call_handler(id, [this, reload](std::int64_t, const host::MethodCall& call,
                                                       host::ReplyFn reply) {
    debugPrint("[Window " + std::to_string(engine_.window_id()) + "] call " + call.method);
    if (call.method == "rebuild") {
      if (reload) reload();
    } else if (call.method.rfind("new_", 0) == 0) {
      manager_->windowOnTop(engine_.window_id()).detachLogged();
    }
    reply(host::MethodResponse::success());
  });

  const nlohmann::json& arg = start.startArgument;
  const WindowType type = start.windowType.value_or(WindowType::Unknown);
  std::optional<std::string> peerId;
  if (auto it = arg.find("id"); it != arg.end() && it->is_string()) peerId = it->get<std::string>();
  std::optional<int> display;
  if (auto it = arg.find("display"); it != arg.end() && it->is_number_integer()) display = it->get<int>();
  const bool sessionView = type == WindowType::RemoteDesktop || type == WindowType::ViewCamera;
  // A window opened for a given screen area is placed by its creator.
  const bool restore = !(sessionView && arg.contains("screen_rect"));
  auto shown = [id](const Status&) { windows().show(id); };
  if (restore) {
    // The window shows once its frame is placed, which the restore does
    // before its first wait; a maximised or full-screen state it comes back
    // in is applied again later, on the shown window. Waiting for all of it
    // kept a session's first picture, decoded long before, off the screen
    // for the restore's whole delay (300 ms).
    m.restoreWindowPosition(type, id, sessionView ? peerId : std::nullopt, sessionView ? display : std::nullopt)
        .then([id](const Status&) { host::start_mark("window " + std::to_string(id) + " placed"); });
    // A session's window shows behind what the main loop has queued already:
    // its session started while the window was built, and the login's answer
    // (the peer's displays, on which the window asks for its picture) would
    // otherwise wait out the window's first show (10-25 ms).
    if (sessionView)
      glib_scheduler().schedule(Millis(0), [shown] { shown(Status()); });
    else
      shown(Status());
  } else {
    shown(Status());
    // Onto that screen, then full screen
    if (auto r = models::parseParamScreenRect(arg); !r) {
      debugPrint("screen_rect: " + r.error());
    } else if (*r) {
      const models::Rect& a = **r;
      m.tryMoveToScreenAndSetFullscreen(ScreenRect{a.left, a.top, a.right, a.bottom}).detachLogged();
    }
  }
}

void WindowManagement::startOtherWindow(std::function<void()> reload) {
  manager_->reloadCurrentWindow = std::move(reload);
  followLanguage();
}

}  // namespace app::utils
