#include "models/multi_window_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "models/multi_window_helpers.h"

namespace app::utils {

namespace {

void removeId(std::vector<std::int64_t>& ids, std::int64_t id) { std::erase(ids, id); }

void addId(std::vector<std::int64_t>& ids, std::int64_t id) {
  if (!multiWindowManagerContains(ids, id)) ids.push_back(id);
}

std::string idSetText(const std::vector<std::int64_t>& ids) {
  std::string out = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "}";
}

// A window call's argument for the log: connection passwords are not
// written out.
std::string argumentLogText(const Json& argument) {
  Json shown = argument;
  if (shown.is_string()) {
    const auto parsed = Json::parse(shown.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) shown = parsed;
  }
  if (shown.is_object() && shown.contains("password") && !shown["password"].is_null()) shown["password"] = "***";
  if (shown.is_string()) return shown.get<std::string>();
  return shown.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A window call's answer read as "yes".
bool answeredTrue(const std::optional<Json>& a) { return a && a->is_boolean() && a->get<bool>(); }

}  // namespace

std::string windowTypeName(WindowType type) {
  switch (type) {
    case WindowType::Main: return "Main";
    case WindowType::RemoteDesktop: return "RemoteDesktop";
    case WindowType::FileTransfer: return "FileTransfer";
    case WindowType::ViewCamera: return "ViewCamera";
    case WindowType::PortForward: return "PortForward";
    case WindowType::Terminal: return "Terminal";
    case WindowType::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<WindowType> windowTypeFromName(std::string_view name) {
  for (WindowType t : {WindowType::Main, WindowType::RemoteDesktop, WindowType::FileTransfer, WindowType::ViewCamera,
                       WindowType::PortForward, WindowType::Terminal, WindowType::Unknown})
    if (windowTypeName(t) == name) return t;
  return std::nullopt;
}

// ---- start arguments ------------------------------------------------------------------

std::string sessionStartArgument(const SessionRequest& r) {
  OrderedJson arg;
  arg["type"] = static_cast<int>(r.type);
  arg["id"] = r.peerId;
  arg["password"] = r.password ? OrderedJson(*r.password) : OrderedJson(nullptr);
  arg["forceRelay"] = r.forceRelay;
  if (r.type == WindowType::Terminal) {
    arg["isSharedPassword"] = r.isSharedPassword ? OrderedJson(*r.isSharedPassword) : OrderedJson(nullptr);
    arg["connToken"] = r.connToken ? OrderedJson(*r.connToken) : OrderedJson(nullptr);
    if (r.isTerminalAdmin) arg["isTerminalAdmin"] = true;
  } else {
    if (r.switchUuid && r.type == WindowType::RemoteDesktop) arg["switch_uuid"] = *r.switchUuid;
    if (r.type == WindowType::PortForward) arg["isRDP"] = r.isRDP.value_or(false);
    if (r.isSharedPassword) arg["isSharedPassword"] = *r.isSharedPassword;
    if (r.connToken) arg["connToken"] = *r.connToken;
  }
  if (!r.loginMethod.empty()) arg["loginMethod"] = r.loginMethod;
  return arg.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- the manager ---------------------------------------------------------------------------

NorValisMultiWindowManager::NorValisMultiWindowManager(WindowPlatform& platform, CoreApi& core, Scheduler& sched,
                                                       models::StateGlobal* state)
    : platform_(platform), core_(core), sched_(sched), state_(state) {
  // The window's full screen is the native window's: whatever sets the
  // state (toolbar, shortcut, placement) puts the window itself there.
  if (state_) state_->setNativeWindow(&platform_);
}

NorValisMultiWindowManager::~NorValisMultiWindowManager() {
  *alive_ = false;
  if (state_) state_->setNativeWindow(nullptr);
}

void NorValisMultiWindowManager::setCurrentWindow(std::optional<std::int64_t> id, std::optional<WindowType> type) {
  currentWindowId_ = id;
  currentWindowType_ = type;
}

std::vector<std::int64_t>* NorValisMultiWindowManager::mutableList(WindowType type) {
  switch (type) {
    case WindowType::RemoteDesktop: return &remoteDesktopWindowIds_;
    case WindowType::FileTransfer: return &fileTransferWindowIds_;
    case WindowType::ViewCamera: return &viewCameraWindowIds_;
    case WindowType::PortForward: return &portForwardWindowIds_;
    case WindowType::Terminal: return &terminalWindowIds_;
    case WindowType::Main:
    case WindowType::Unknown: return nullptr;
  }
  return nullptr;
}

std::vector<std::int64_t> NorValisMultiWindowManager::windowList(WindowType type) const {
  switch (type) {
    case WindowType::Main: return {0};
    case WindowType::RemoteDesktop: return remoteDesktopWindowIds_;
    case WindowType::FileTransfer: return fileTransferWindowIds_;
    case WindowType::ViewCamera: return viewCameraWindowIds_;
    case WindowType::PortForward: return portForwardWindowIds_;
    case WindowType::Terminal: return terminalWindowIds_;
    case WindowType::Unknown: return {};
  }
  return {};
}

void NorValisMultiWindowManager::clearWindowType(WindowType type) {
  if (auto* list = mutableList(type)) list->clear();
}

// ---- opening sessions --------------------------------------------------------------------

namespace {

// What every session request carries; each opener adds its own fields.
SessionRequest sessionRequest(WindowType type, std::string peerId, bool forceRelay, std::string loginMethod,
                              std::optional<std::string> password, std::optional<bool> isSharedPassword) {
  SessionRequest r;
  r.type = type;
  r.peerId = std::move(peerId);
  r.forceRelay = forceRelay;
  r.loginMethod = std::move(loginMethod);
  r.password = std::move(password);
  r.isSharedPassword = isSharedPassword;
  return r;
}

}  // namespace

Task<MultiWindowCallResult> NorValisMultiWindowManager::newRemoteDesktop(std::string peerId, bool forceRelay,
                                                                         std::string loginMethod,
                                                                         std::optional<std::string> password,
                                                                         std::optional<bool> isSharedPassword,
                                                                         std::optional<std::string> switchUuid) {
  SessionRequest r = sessionRequest(WindowType::RemoteDesktop, std::move(peerId), forceRelay, std::move(loginMethod),
                                    std::move(password), isSharedPassword);
  r.switchUuid = std::move(switchUuid);
  return newSession(std::move(r), "new_remote_desktop");
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newFileTransfer(std::string peerId, bool forceRelay,
                                                                        std::string loginMethod,
                                                                        std::optional<std::string> password,
                                                                        std::optional<bool> isSharedPassword,
                                                                        std::optional<std::string> connToken) {
  SessionRequest r = sessionRequest(WindowType::FileTransfer, std::move(peerId), forceRelay, std::move(loginMethod),
                                    std::move(password), isSharedPassword);
  r.connToken = std::move(connToken);
  return newSession(std::move(r), "new_file_transfer");
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newViewCamera(std::string peerId, bool forceRelay,
                                                                      std::string loginMethod,
                                                                      std::optional<std::string> password,
                                                                      std::optional<bool> isSharedPassword,
                                                                      std::optional<std::string> connToken) {
  SessionRequest r = sessionRequest(WindowType::ViewCamera, std::move(peerId), forceRelay, std::move(loginMethod),
                                    std::move(password), isSharedPassword);
  r.connToken = std::move(connToken);
  return newSession(std::move(r), "new_view_camera");
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newPortForward(std::string peerId, bool isRDP,
                                                                       bool forceRelay, std::string loginMethod,
                                                                       std::optional<std::string> password,
                                                                       std::optional<bool> isSharedPassword,
                                                                       std::optional<std::string> connToken) {
  SessionRequest r = sessionRequest(WindowType::PortForward, std::move(peerId), forceRelay, std::move(loginMethod),
                                    std::move(password), isSharedPassword);
  r.isRDP = isRDP;
  r.connToken = std::move(connToken);
  return newSession(std::move(r), "new_port_forward");
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newTerminal(std::string peerId, bool forceRelay,
                                                                    std::string loginMethod,
                                                                    std::optional<std::string> password,
                                                                    std::optional<bool> isSharedPassword,
                                                                    std::optional<std::string> connToken,
                                                                    bool isTerminalAdmin) {
  // Terminal windows are never shared between peers: the newest window
  // whose selected tab is the peer's comes on top, else a new window opens.
  const std::vector<std::int64_t> windows = terminalWindowIds_;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    auto answer = co_await platform_.invoke(*it, "active_session", Json(peerId));
    if (answer && answeredTrue(*answer)) co_return MultiWindowCallResult{};
  }
  SessionRequest r = sessionRequest(WindowType::Terminal, peerId, forceRelay, std::move(loginMethod),
                                    std::move(password), isSharedPassword);
  r.connToken = std::move(connToken);
  r.isTerminalAdmin = isTerminalAdmin;
  newSessionWindow(WindowType::Terminal, peerId, sessionStartArgument(r), false);
  co_return MultiWindowCallResult{};
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newSession(SessionRequest request, std::string method) {
  const std::string argument = sessionStartArgument(request);
  bool openInTabs = true;
  if (request.type == WindowType::RemoteDesktop)
    openInTabs = option2bool("enable-open-new-connections-in-tabs",
                             coreAnswer("main_get_local_option",
                                        core_.mainGetLocalOption("enable-open-new-connections-in-tabs")));
  const std::vector<std::int64_t> windows = windowList(request.type);
  if (windows.size() > 1 || !openInTabs) {
    for (std::int64_t id : windows) {
      auto answer = co_await platform_.invoke(id, "active_session", Json(request.peerId));
      if (answer && answeredTrue(*answer)) co_return MultiWindowCallResult{};
    }
  }
  co_return co_await newSessionImpl(openInTabs, request.type, std::move(method), request.peerId, argument,
                                    std::nullopt);
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::newSessionImpl(bool openInTabs, WindowType type,
                                                                       std::string method, std::string peerId,
                                                                       std::string argument,
                                                                       std::optional<ScreenRect> screenRect) {
  const std::vector<std::int64_t> windows = windowList(type);
  if (openInTabs) {
    if (!windows.empty()) {
      auto r = co_await call(type, method, Json(argument));
      co_return r ? *r : MultiWindowCallResult{};
    }
    newSessionWindow(type, peerId, argument, false);
    co_return MultiWindowCallResult{};
  }
  if (!inactiveWindowIds_.empty()) {
    for (std::int64_t id : windows) {
      if (!multiWindowManagerContains(inactiveWindowIds_, id)) continue;
      if (!screenRect) (void)co_await restoreWindowPosition(type, id, peerId);
      (void)co_await platform_.invoke(id, method, Json(argument));
      // A remote window shows itself once it has placed itself.
      if (method != "new_remote_desktop") platform_.show(id);
      (void)co_await registerActiveWindow(id);
      co_return MultiWindowCallResult{};
    }
  }
  newSessionWindow(type, peerId, argument, screenRect.has_value());
  co_return MultiWindowCallResult{};
}

std::int64_t NorValisMultiWindowManager::newSessionWindow(WindowType type, const std::string& peerId,
                                                          const std::string& argument, bool withScreenRect) {
  const std::int64_t id = platform_.createWindow(argument);
  if (!withScreenRect) {
    // The window's own start restores its saved geometry over this.
    const double grow = 20.0 * static_cast<double>(id);
    platform_.setFrame(id, FrameRect{0, 0, kDefaultWindowWidth + grow, kDefaultWindowHeight + grow});
    platform_.center(id);
  }
  platform_.setTitle(id, getWindowNameWithId(peerId, type));
  registerActiveWindow(id).detachLogged();
  if (auto* list = mutableList(type)) list->push_back(id);
  return id;
}

Task<MultiWindowCallResult> NorValisMultiWindowManager::call(WindowType type, std::string method, Json argument) {
  const std::vector<std::int64_t> windows = windowList(type);
  if (windows.empty()) co_return MultiWindowCallResult{};
  std::int64_t target = windows.front();
  for (std::int64_t id : windows) {
    if (multiWindowManagerContains(activeWindowIds_, id)) {
      target = id;
      break;
    }
  }
  auto answer = co_await platform_.invoke(target, std::move(method), std::move(argument));
  MultiWindowCallResult out;
  out.called = true;
  if (answer) out.answer = *answer;
  co_return out;
}

// ---- shown windows ------------------------------------------------------------------------

Task<void> NorValisMultiWindowManager::registerActiveWindow(std::int64_t id) {
  addId(activeWindowIds_, id);
  removeId(inactiveWindowIds_, id);
  (void)co_await runListeners();
}

Task<void> NorValisMultiWindowManager::unregisterActiveWindow(std::int64_t id) {
  removeId(activeWindowIds_, id);
  if (id != 0) addId(inactiveWindowIds_, id);
  (void)co_await runListeners();
}

void NorValisMultiWindowManager::registerActiveWindowListener(std::function<Task<void>()> listener) {
  activeWindowListeners_.push_back(std::move(listener));
}

Task<void> NorValisMultiWindowManager::runListeners() {
  const auto listeners = activeWindowListeners_;  // a listener may add one
  for (const auto& listener : listeners) {
    auto r = co_await listener();
    if (!r) debugPrint("active window listener failed: " + r.error());
  }
}

Task<void> NorValisMultiWindowManager::onActiveWindowChanged() {
  debugPrint("[MultiWindowHandler] active window changed: " + idSetText(activeWindowIds_));
  if (!activeWindowIds_.empty() || closingApp_) co_return;
  closingApp_ = true;
  const auto alive = alive_;
  // Written at once and awaited: the window closes right after, and a
  // delayed write would be lost with it.
  Task<void> save = saveWindowPosition(WindowType::Main, std::nullopt, /*flush=*/true);
  Task<void> close = closeAllSubWindows();
  auto saved = co_await save;
  auto closed = co_await close;
  if (!*alive) co_return;
  if (!saved) debugPrint("Failed to save the main window's position: " + saved.error());
  if (!closed) debugPrint("Failed to close the sub-windows: " + closed.error());
  debugPrint("Start closing NorValis...");
  platform_.setPreventClose(0, false);
  platform_.close(0);
}

Task<void> NorValisMultiWindowManager::closeAllSubWindows() {
  std::vector<Task<void>> running;
  for (WindowType t : {WindowType::Main, WindowType::RemoteDesktop, WindowType::FileTransfer, WindowType::ViewCamera,
                       WindowType::PortForward, WindowType::Terminal, WindowType::Unknown})
    running.push_back(closeWindows(t));
  for (auto& t : running) (void)co_await t;
}

Task<void> NorValisMultiWindowManager::closeWindows(WindowType type) {
  if (type == WindowType::Main) co_return;
  const std::vector<std::int64_t> windows = windowList(type);
  if (windows.empty()) co_return;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::int64_t id = windows[i];
    // Of several terminal windows only the newest one's geometry is kept.
    if (type != WindowType::Terminal || i + 1 == windows.size()) {
      debugPrint("closing multi window, type: WindowType." + windowTypeName(type) + " id: " + std::to_string(id));
      auto saved = co_await saveWindowPosition(type, id, /*flush=*/true);
      if (!saved) debugPrint("Failed to save window position of " + std::to_string(id) + ", " + saved.error());
    }
    platform_.setPreventClose(id, false);
    if (!platform_.close(id)) {
      debugPrint("Failed to close window " + std::to_string(id));
      co_return;
    }
    removeId(activeWindowIds_, id);
  }
  clearWindowType(type);
}

Task<void> NorValisMultiWindowManager::windowOnTop(std::optional<std::int64_t> id) {
  debugPrint("Bring window '" + (id ? std::to_string(*id) : std::string("null")) + "' on top");
  const std::int64_t target = id.value_or(0);
  if (platform_.isMinimized(target)) platform_.restore(target);
  platform_.show(target);
  platform_.focus(target);
  if (target == 0 && isMainWindow()) {
    (void)co_await registerActiveWindow(0);
  } else if (target != 0) {
    Json arg = Json::object();
    arg["id"] = target;
    (void)co_await call(WindowType::Main, "show", std::move(arg));
  }
}

// ---- tabs and displays in their own windows ------------------------------------------------

Task<void> NorValisMultiWindowManager::moveTabToNewWindow(std::int64_t windowId, std::string peerId,
                                                          std::string sessionId, WindowType type) {
  if (type != WindowType::RemoteDesktop && type != WindowType::ViewCamera) co_return;
  OrderedJson arg;
  arg["type"] = static_cast<int>(type);
  arg["id"] = peerId;
  arg["tab_window_id"] = windowId;
  arg["session_id"] = sessionId;
  const char* method = type == WindowType::RemoteDesktop ? "new_remote_desktop" : "new_view_camera";
  (void)co_await newSessionImpl(false, type, method, peerId, arg.dump(), std::nullopt);
}

Task<void> NorValisMultiWindowManager::openMonitorSession(std::int64_t windowId, std::string peerId, int display,
                                                          int displayCount, std::optional<ScreenRect> screenRect,
                                                          int windowTypeIndex) {
  const bool camera = windowTypeIndex == static_cast<int>(WindowType::ViewCamera);
  const WindowType listType = camera ? WindowType::ViewCamera : WindowType::RemoteDesktop;
  const std::vector<std::int64_t> windows = windowList(listType);
  if (windows.size() > 1) {
    for (std::int64_t id : windows) {
      Json q = Json::object();
      q["id"] = peerId;
      q["display"] = display;
      auto answer = co_await platform_.invoke(id, "active_display_session", Json(q.dump()));
      if (answer && answeredTrue(*answer)) co_return;
    }
  }
  std::vector<int> displays;
  if (display == -1) {
    for (int i = 0; i < displayCount; ++i) displays.push_back(i);
  } else {
    displays.push_back(display);
  }
  OrderedJson arg;
  arg["type"] = windowTypeIndex;
  arg["id"] = peerId;
  arg["tab_window_id"] = windowId;
  arg["display"] = display;
  arg["displays"] = displays;
  if (screenRect) {
    OrderedJson rect;
    rect["l"] = screenRect->l;
    rect["t"] = screenRect->t;
    rect["r"] = screenRect->r;
    rect["b"] = screenRect->b;
    arg["screen_rect"] = rect;
  }
  (void)co_await newSessionImpl(false, listType, camera ? "new_view_camera" : "new_remote_desktop", peerId,
                                arg.dump(), screenRect);
}

Task<void> NorValisMultiWindowManager::tryMoveToScreenAndSetFullscreen(std::optional<ScreenRect> rect) {
  if (!rect) co_return;
  const std::int64_t id = currentWindowId_.value_or(0);
  const FrameRect target{rect->l + 30, rect->t + 30, 600, 400};
  const auto frame = platform_.frame(id);
  if (isFullscreen() && frame && frame->left <= target.left && frame->top <= target.top && frame->width >= 600 &&
      frame->height >= 400) {
    co_return;
  }
  platform_.setFrame(id, target);
  std::weak_ptr<bool> alive = alive_;
  (void)co_await delay(sched_, Millis(300));
  if (stillAlive(alive) && state_) state_->setFullscreen(true);
}

Task<std::vector<std::string>> NorValisMultiWindowManager::getOtherRemoteWindowCoords(std::int64_t windowId) {
  std::vector<std::string> coords;
  const std::vector<std::int64_t> windows = remoteDesktopWindowIds_;
  for (std::int64_t id : windows) {
    if (id == windowId || !multiWindowManagerContains(activeWindowIds_, id)) continue;
    auto answer = co_await platform_.invoke(id, "remote_window_coords", Json(""));
    if (answer && *answer && (*answer)->is_string()) coords.push_back((*answer)->get<std::string>());
  }
  co_return coords;
}

Task<std::vector<models::RemoteWindowCoords>> NorValisMultiWindowManager::getOtherRemoteWindowCoordsFromMain() {
  const std::int64_t self = currentWindowId_.value_or(0);
  auto answer = co_await platform_.invoke(0, "remote_window_coords", Json(std::to_string(self)));
  if (!answer || !*answer || !(*answer)->is_string()) co_return std::vector<models::RemoteWindowCoords>{};
  auto list = models::remoteWindowCoordsList((*answer)->get<std::string>());
  if (!list) {
    debugPrint("Failed to read the other windows' coordinates: " + list.error());
    co_return std::vector<models::RemoteWindowCoords>{};
  }
  co_return std::move(*list);
}

Task<std::optional<models::OtherWindowCoords>> NorValisMultiWindowManager::fillRemoteCoordsAndGetCurFrame() {
  std::weak_ptr<bool> alive = alive_;
  auto others = co_await getOtherRemoteWindowCoordsFromMain();
  if (!stillAlive(alive)) co_return std::nullopt;
  const std::int64_t self = currentWindowId_.value_or(0);
  const auto frame = platform_.frame(self);
  if (!frame) {
    debugPrint("Failed to get frame of window " + std::to_string(self) + ", it may be hidden");
    co_return std::nullopt;
  }
  models::OtherWindowCoords out;
  out.frame = models::rectLTWH(frame->left, frame->top, frame->width, frame->height);
  if (others) out.others = std::move(*others);
  for (auto& c : out.others) c.relativeOffset = {c.windowRect.left - frame->left, c.windowRect.top - frame->top};
  co_return out;
}

// ---- titles -----------------------------------------------------------------------------------

// The kinds' prefixes are fixed texts, in every language.
std::string NorValisMultiWindowManager::getWindowName(std::optional<WindowType> override) {
  const std::optional<WindowType> type = override ? override : currentWindowType_;
  const std::string name = coreAnswer("main_get_app_name_sync", core_.mainGetAppNameSync(), "NorValis");
  if (!type) return name;
  switch (*type) {
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    default: return name;
  }
}

std::string NorValisMultiWindowManager::getWindowNameWithId(const std::string& peerId, std::optional<WindowType> override) {
  const auto alias = core_.mainGetPeerOptionSync(peerId, "alias");
  return getDesktopTabLabel(core_, peerId, alias ? *alias : std::string()) + " - " +
         getWindowName(override);
}

// ---- connecting --------------------------------------------------------------------------------

Task<void> NorValisMultiWindowManager::connect(std::string peerId, ConnectOptions options) {
  if (peerId.empty()) co_return;
  if (isMainWindow() && showIdInFields) {
    try {
      showIdInFields(formatID(peerId));
    } catch (const std::exception& e) {
      debugPrint(std::string("Failed to show the ID: ") + e.what());
    }
  }
  std::erase(peerId, ' ');
  const auto alive = alive_;
  auto stripped = co_await core_.mainHandleRelayId(peerId);
  if (!*alive) co_return;
  if (!stripped) throw std::runtime_error(stripped.error());
  if (*stripped != peerId) options.forceRelay = true;
  peerId = *stripped;
  if (isMainWindow()) {
    (void)co_await connectMainDesktop(peerId, options);
    co_return;
  }
  const auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json arg = Json::object();
  arg["id"] = peerId;
  arg["isFileTransfer"] = options.isFileTransfer;
  arg["isViewCamera"] = options.isViewCamera;
  arg["isTerminal"] = options.isTerminal;
  arg["isTerminalAdmin"] = options.isTerminalAdmin;
  arg["isTcpTunneling"] = options.isTcpTunneling;
  arg["isRDP"] = options.isRDP;
  arg["password"] = orNull(options.password);
  arg["isSharedPassword"] = orNull(options.isSharedPassword);
  arg["forceRelay"] = options.forceRelay;
  arg["connToken"] = orNull(options.connToken);
  arg["loginMethod"] = options.loginMethod;
  (void)co_await call(WindowType::Main, "connect", std::move(arg));
}

Task<void> NorValisMultiWindowManager::connectMainDesktop(std::string peerId, ConnectOptions o) {
  if (o.isFileTransfer) {
    (void)co_await newFileTransfer(peerId, o.forceRelay, o.loginMethod, o.password, o.isSharedPassword, o.connToken);
  } else if (o.isViewCamera) {
    (void)co_await newViewCamera(peerId, o.forceRelay, o.loginMethod, o.password, o.isSharedPassword, o.connToken);
  } else if (o.isTcpTunneling || o.isRDP) {
    (void)co_await newPortForward(peerId, o.isRDP, o.forceRelay, o.loginMethod, o.password, o.isSharedPassword,
                                  o.connToken);
  } else if (o.isTerminal) {
    (void)co_await newTerminal(peerId, o.forceRelay, o.loginMethod, o.password, o.isSharedPassword, o.connToken,
                               o.isTerminalAdmin);
  } else {
    // A remote desktop session takes no connection token here.
    (void)co_await newRemoteDesktop(peerId, o.forceRelay, o.loginMethod, o.password, o.isSharedPassword);
  }
}

// ---- the main window's window calls ------------------------------------------------------------

namespace {

// A flag of the "connect" map: null or missing counts as false.
bool flagOf(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

std::optional<std::string> textOf(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

std::int64_t idOf(const Json& argument) {
  if (!argument.is_object()) throw std::invalid_argument("the argument is not a map");
  auto it = argument.find("id");
  if (it == argument.end() || !it->is_number_integer()) throw std::invalid_argument("\"id\" is not an integer");
  return it->get<std::int64_t>();
}

Json rectJson(const FrameRect& r) {
  Json j = Json::object();
  j["l"] = r.left;
  j["t"] = r.top;
  j["r"] = r.left + r.width;
  j["b"] = r.top + r.height;
  return j;
}

}  // namespace

Task<Json> NorValisMultiWindowManager::handleMainWindowCall(std::string method, Json argument, std::int64_t caller) {
  if (method != "bump_mouse")
    debugPrint("[Main] call " + method + " with args " + argumentLogText(argument) + " from window " +
               std::to_string(caller));
  if (method == "main_window_on_top") {
    (void)co_await windowOnTop(std::nullopt);
  } else if (method == "refresh_current_user") {
    if (refreshCurrentUser) (void)co_await refreshCurrentUser();
  } else if (method == "get_screen_list") {
    Json list = Json::array();
    for (const ScreenInfo& s : platform_.screens()) {
      Json screen = Json::object();
      screen["frame"] = rectJson(s.frame);
      screen["visibleFrame"] = rectJson(s.visibleFrame);
      screen["scaleFactor"] = s.scaleFactor;
      list.push_back(screen);
    }
    co_return Json(list.dump());
  } else if (method == "rebuild") {
    if (reloadCurrentWindow) reloadCurrentWindow();
  } else if (method == "show") {
    (void)co_await registerActiveWindow(idOf(argument));
  } else if (method == "hide") {
    (void)co_await unregisterActiveWindow(idOf(argument));
  } else if (method == "connect") {
    if (!argument.is_object()) throw std::invalid_argument("the argument is not a map");
    auto id = textOf(argument, "id");
    if (!id) throw std::invalid_argument("\"id\" is missing");
    ConnectOptions o;
    o.isFileTransfer = flagOf(argument, "isFileTransfer");
    o.isViewCamera = flagOf(argument, "isViewCamera");
    o.isTerminal = flagOf(argument, "isTerminal");
    o.isTerminalAdmin = flagOf(argument, "isTerminalAdmin");
    o.isTcpTunneling = flagOf(argument, "isTcpTunneling");
    o.isRDP = flagOf(argument, "isRDP");
    o.forceRelay = flagOf(argument, "forceRelay");
    o.password = textOf(argument, "password");
    if (auto it = argument.find("isSharedPassword"); it != argument.end() && it->is_boolean())
      o.isSharedPassword = it->get<bool>();
    o.connToken = textOf(argument, "connToken");
    o.loginMethod = textOf(argument, "loginMethod").value_or("");
    (void)co_await connectMainDesktop(*id, std::move(o));
  } else if (method == "bump_mouse") {
    if (!argument.is_object()) throw std::invalid_argument("the argument is not a map");
    auto dx = argument.find("dx");
    auto dy = argument.find("dy");
    if (dx == argument.end() || dy == argument.end() || !dx->is_number_integer() || !dy->is_number_integer())
      throw std::invalid_argument("\"dx\" and \"dy\" must be integers");
    bool moved = false;
    if (bumpMouse) {
      auto r = co_await bumpMouse(dx->get<std::int64_t>(), dy->get<std::int64_t>());
      moved = r && *r;
    }
    co_return Json(moved);
  } else if (method == "move_tab_to_new_window") {
    const std::string text = argument.is_string() ? argument.get<std::string>() : argument.dump();
    const auto parts = split(text, ',');
    auto windowId = parseDecimal(parts[0]);
    if (!windowId) debugPrint("Failed to parse window id '" + text + "': FormatException: Invalid radix-10 number");
    std::optional<WindowType> type;
    if (parts.size() >= 4) type = windowTypeFromName(parts[3]);
    if (!type) debugPrint("Failed to parse window type '" + text + "': Bad state: No element");
    if (windowId && type) (void)co_await moveTabToNewWindow(*windowId, parts[1], parts[2], *type);
  } else if (method == "open_monitor_session") {
    Json args = argument.is_string() ? Json::parse(argument.get<std::string>()) : argument;
    std::optional<ScreenRect> rect;
    if (auto it = args.find("screen_rect"); it != args.end() && it->is_object()) {
      rect = ScreenRect{it->at("l").get<double>(), it->at("t").get<double>(), it->at("r").get<double>(),
                        it->at("b").get<double>()};
    }
    (void)co_await openMonitorSession(args.at("window_id").get<std::int64_t>(), args.at("peer_id").get<std::string>(),
                                args.at("display").get<int>(), args.at("display_count").get<int>(), rect,
                                args.at("window_type").get<int>());
  } else if (method == "remote_window_coords") {
    const std::string text = argument.is_string() ? argument.get<std::string>() : "";
    auto id = parseDecimal(text);
    if (!id) co_return Json(nullptr);
    auto coords = co_await getOtherRemoteWindowCoords(*id);
    co_return Json(coords ? Json(*coords).dump() : Json::array().dump());
  }
  co_return Json(nullptr);
}

void NorValisMultiWindowManager::reloadAllWindows() {
  if (reloadCurrentWindow) reloadCurrentWindow();
  for (std::int64_t id : platform_.subWindowIds()) {
    if (currentWindowId_ && id == *currentWindowId_) continue;  // rebuilt just now
    platform_.invoke(id, "rebuild", Json(nullptr)).detachLogged();
  }
}

Task<void> NorValisMultiWindowManager::onWindowCloseRequested(std::shared_ptr<models::WindowCloseCheck> check) {
  const auto alive = alive_;
  if (isMainWindow()) {
    auto saved = co_await saveWindowPosition(WindowType::Main, std::nullopt, /*flush=*/true);
    if (!*alive) co_return;
    if (!saved) debugPrint("Error saving window position: " + saved.error());
    platform_.hide(0);
    if (multiWindowManagerContains(activeWindowIds_, 0)) (void)co_await unregisterActiveWindow(0);
    co_return;
  }
  const std::int64_t id = *currentWindowId_;
  if (currentWindowType_) {
    auto saved = co_await saveWindowPosition(*currentWindowType_, id, /*flush=*/true);
    if (!*alive) co_return;
    if (!saved) debugPrint("Error saving window position: " + saved.error());
  }
  if (check) {
    // A failed check lets the window go, as its close button does.
    auto may = co_await check->mayClose();
    if (!*alive) co_return;
    if (may && !*may) co_return;
  }
  platform_.hide(id);
  Json arg = Json::object();
  arg["id"] = id;
  (void)co_await call(WindowType::Main, "hide", std::move(arg));
}

}  // namespace app::utils
