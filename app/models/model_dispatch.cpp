// The session event dispatcher, and the small session states it keeps:
// permissions, connection type, blocked input, privacy mode, view-only and
// the cursor identity.
#include <algorithm>

#include "models/common/debug_print.h"
#include "models/model.h"
#include "models/state_model.h"

namespace app::models {

namespace {

std::string textOr(const Json& evt, const char* key, const std::string& fallback = "") {
  return jsonText(evt, key).value_or(fallback);
}

std::string modelDispatchTrim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Events that belong to models of the window that are not session models
// (chat, files, server, terminal, address book, print jobs): handed over as
// they came.
bool isForwarded(const std::string& name) {
  static const char* const kNames[] = {
      "chat_client_mode", "chat_server_mode", "terminal_response", "file_dir", "empty_dirs", "job_progress",
      "job_done", "job_error", "override_file_confirm", "load_last_job", "update_folder_files", "add_connection",
      "on_client_remove", "show_elevation", "on_voice_call_waiting", "on_voice_call_started",
      "on_voice_call_closed", "on_voice_call_incoming", "update_voice_call_state", "cm_file_transfer_log",
      "printer_request"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

}  // namespace

FfiModel::FfiModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {
  if (auto p = parent_.lock()) sessionId_ = p->sessionId();
  permissions_ = cachedPeerData.permissions;
  clear();
}

FfiModel::~FfiModel() = default;

SessionUi& FfiModel::ui() const {
  static NoSessionUi fallback;
  auto p = parent_.lock();
  return p ? p->ui() : fallback;
}
CoreApi& FfiModel::core() const { return *parent_.lock()->env().core; }
Scheduler& FfiModel::sched() const { return *parent_.lock()->env().sched; }
SharedStates* FfiModel::states() const {
  auto p = parent_.lock();
  return p ? p->env().states : nullptr;
}

bool FfiModel::keyboard() const {
  auto it = permissions_->find("keyboard");
  return it == permissions_->end() || it->second;
}

void FfiModel::clear() {
  pi_ = std::make_shared<PeerInfo>();
  lastSelectedDisplay.reset();
  cancelPendingRestore();
  secure_.reset();
  direct_.reset();
  retryTimer_.cancel();
  retryTimerOn_ = false;
  restartReconnectTimer_.cancel();
  restartReconnectOn_ = false;
  permissions_->clear();
  waitForImageTimer_.cancel();
  screenshotTimer_.cancel();
  screenshotOn_ = false;
  privacyRetryTimer_.cancel();
}

SessionEventHandler FfiModel::startEventListener(const std::string& sessionId, const std::string& peerId) {
  const std::weak_ptr<FFI> parent = parent_;
  return [this, parent, sessionId, peerId](const EventMap& evt) -> Task<void> {
    auto p = parent.lock();
    if (!p) return Task<void>::ready({});
    // Handed over where it lies, not copied into a dispatch: a forwarded
    // event can carry tens of MiB (a folder's listing).
    if (const auto name = textOr(evt, "name"); isForwarded(name)) {
      p->ui().forwardEvent(name, evt);
      return Task<void>::ready({});
    }
    Task<void> t = dispatch(evt, sessionId, peerId);
    const std::string name = textOr(evt, "name");
    t.then([name](const Result<void>& r) {
      if (!r) debugPrint("handling event '" + name + "' failed: " + r.error());
    });
    return t;
  };
}

void FfiModel::updateEventListener(const std::string& sessionId, const std::string& peerId,
                                   const std::function<void(std::function<void(const EventMap&)>)>& setEventCallback) {
  auto handler = startEventListener(sessionId, peerId);
  setEventCallback([handler](const EventMap& evt) { handler(evt).detachLogged(); });
}

Task<void> FfiModel::dispatch(EventMap evt, std::string sessionId, std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  const std::string name = textOr(evt, "name");
  SessionUi& u = p->ui();
  const auto& env = p->env();

  if (name == "msgbox") {
    handleMsgBox(evt);
  } else if (name == "toast") {
    handleToast(evt);
  } else if (name == "set_multiple_windows_session") {
    u.showWindowsSessionChooser(sessionId, u.translate("Multiple Windows sessions found"),
                                u.translate("Please select the session you want to connect to"),
                                textOr(evt, "windows_sessions"));
  } else if (name == "peer_info") {
    handlePeerInfo(evt, peerId, false).detachLogged();
  } else if (name == "sync_peer_info") {
    handleSyncPeerInfo(evt, peerId).detachLogged();
  } else if (name == "sync_platform_additions") {
    handlePlatformAdditions(evt);
  } else if (name == "connection_ready") {
    setConnectionType(peerId, jsonIsTrue(evt, "secure"), jsonIsTrue(evt, "direct"), textOr(evt, "stream_type"));
    resetRestartReconnectState();
  } else if (name == "switch_display") {
    handleSwitchDisplay(evt, peerId).detachLogged();
  } else if (name == "cursor_id") {
    updateLastCursorId(evt);
    handleCursorId(evt);
  } else if (name == "cursor_position") {
    (void)co_await p->cursorModel().updateCursorPosition(evt, peerId);
  } else if (name == "clipboard") {
    u.setClipboardText(textOr(evt, "content"));
  } else if (name == "permission") {
    updatePermission(evt, peerId);
  } else if (name == "update_quality_status") {
    p->qualityMonitorModel().updateQualityStatus(evt);
  } else if (name == "update_block_input_state") {
    updateBlockInputState(evt, peerId);
  } else if (name == "update_privacy_mode") {
    updatePrivacyMode(peerId).detachLogged();
  } else if (name == "peer_silent") {
    handlePeerSilent(textOr(evt, "v") == "Y");
    // The transfer cards say it too.
    u.forwardEvent(name, evt);
  } else if (name == "cancel_msgbox") {
    u.dismissDialog(sessionId + "-" + textOr(evt, "tag"));
  } else if (name == "switch_back") {
    (void)co_await env.core->sessionSwitchSides(sessionId);
    if (auto q = parent_.lock()) q->ui().closeTab(textOr(evt, "peer_id"));
  } else if (name == "portable_service_running") {
    p->elevationModel().running = jsonIsTrue(evt, "running");
  } else if (name == "on_url_scheme_received") {
    const std::string url = modelDispatchTrim(textOr(evt, "url"));
    const std::string prefix = u.uriPrefix();
    if (!prefix.empty() && url.rfind(prefix, 0) == 0 && u.handleUriLink(url)) co_return;
    if (url == "close") {
      debugPrint("closing all instances");
      u.closeAllWindowsThenMain();
    } else {
      u.bringMainToFront();
    }
  } else if (name == "fingerprint") {
    if (auto* s = states()) shared_state::FingerprintState.trySet(*s, peerId, textOr(evt, "fingerprint"));
  } else if (name == "sync_peer_hash_password_to_personal_ab") {
    if (env.isMainWindow && jsonText(evt, "id") && jsonText(evt, "hash")) u.forwardEvent(name, evt);
  } else if (name == "sync_peer_option") {
    const std::string k = textOr(evt, "k");
    if (k == "view-only") {
      bool v = false;
      if (auto it = evt.find("v"); it != evt.end()) v = it->is_boolean() ? it->get<bool>() : jsonIsTrue(evt, "v");
      setViewOnly(peerId, v);
    } else if (k == "keyboard_mode") {
      if (auto* in = p->inputModel()) in->updateKeyboardMode().detachLogged();
    } else if (k == "input_source") {
      if (env.stateGlobal) env.stateGlobal->getInputSource(true);
    }
  } else if (name == "follow_current_display") {
    handleFollowCurrentDisplay(evt, peerId);
  } else if (name == "use_texture_render") {
    handleUseTextureRender(evt);
  } else if (name == "selected_files" || name == "send_emptry_dirs") {
    // accepted; nothing to do on this platform
  } else if (name == "record_status") {
    // Only a remote-desktop or camera view records: the file-transfer,
    // port-forward and terminal pages are session windows too.
    const bool records = p->connType() == ConnType::defaultConn || p->connType() == ConnType::viewCamera;
    if (env.isSessionWindow && records) p->recordingModel().updateStatus(jsonIsTrue(evt, "start"));
  } else if (name == "screenshot") {
    handleScreenshot(evt).detachLogged();
  } else if (name == "exit_relative_mouse_mode") {
    if (auto* in = p->inputModel()) in->exitRelativeMouseModeWithKeyRelease();
  } else if (name == "shortcut_triggered") {
    if (auto it = evt.find("action"); it != evt.end() && it->is_string()) u.forwardEvent(name, evt);
  } else if (isForwarded(name)) {
    u.forwardEvent(name, evt);
  } else {
    debugPrint("Event is not handled in the fixed branch: " + name);
  }
}

// ---- permissions and flags ----------------------------------------------------------

void FfiModel::updatePermission(const EventMap& evt, const std::string& peerId) {
  auto p = parent_.lock();
  std::optional<bool> before;
  if (auto it = permissions_->find("keyboard"); it != permissions_->end()) before = it->second;
  for (const auto& [k, v] : evt.items()) {
    if (k == "name" || k.empty()) continue;
    (*permissions_)[k] = (v.is_string() ? v.get<std::string>() : v.dump()) == "true";
  }
  std::optional<bool> now;
  if (auto it = permissions_->find("keyboard"); it != permissions_->end()) now = it->second;
  if (p && p->connType() == ConnType::defaultConn) {
    if (auto* s = states()) shared_state::KeyboardEnabledState.trySet(*s, peerId, now != false);
  }
  if (p && before != false && now == false) {
    auto* in = p->inputModel();
    if (in && in->relativeMouseMode()) {
      in->setRelativeMouseMode(false);
      p->ui().showToast(p->ui().translate("rel-mouse-permission-lost-tip"), 2000, false);
    }
  }
  Json m = Json::object();
  for (const auto& [k, v] : *permissions_) m[k] = v;
  debugPrint("updatePermission: " + m.dump());
  notifyListeners();
}

void FfiModel::setPermissions(const std::map<std::string, bool>& perms) {
  permissions_->clear();
  for (const auto& [k, v] : perms) (*permissions_)[k] = v;
}

void FfiModel::setConnectionType(const std::string& peerId, bool secure, bool direct, const std::string& streamType) {
  cachedPeerData.secure = secure;
  cachedPeerData.direct = direct;
  cachedPeerData.streamType = streamType;
  secure_ = secure;
  direct_ = direct;
  auto p = parent_.lock();
  if (!p || !p->env().connTypes) return;
  if (auto* ct = p->env().connTypes->tryFind(peerId)) {
    ct->setSecure(secure);
    ct->setDirect(direct);
    ct->setStreamType(streamType);
  }
}

void FfiModel::updateBlockInputState(const EventMap& evt, const std::string& peerId) {
  notifyListeners();
  if (auto* s = states()) shared_state::BlockInputState.trySet(*s, peerId, textOr(evt, "input_state") == "on");
}

Task<void> FfiModel::updatePrivacyMode(std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  notifyListeners();
  CoreApi& c = *p->env().core;
  auto on = c.sessionGetToggleOptionSync(sessionId_, "privacy-mode");
  std::string impl;
  if (on && *on) {
    auto key = co_await c.sessionGetOption(sessionId_, "privacy-mode-impl-key");
    if (!key) co_return;
    impl = key->value_or("privacy_mode_impl_mag");
  } else if (!on) {
    co_return;
  }
  if (auto* s = p->env().states) shared_state::PrivacyModeState.trySet(*s, peerId, impl);
}

void FfiModel::setViewOnly(const std::string& peerId, bool value) {
  if (versionCmp(pi_->version, "1.2.0") < 0) return;
  auto p = parent_.lock();
  if (p && p->env().states) {
    bool show = true;
    if (!value) {
      auto r = p->env().core->sessionGetToggleOptionSync(sessionId_, "show-remote-cursor");
      show = r && *r;
    }
    shared_state::ShowRemoteCursorState.trySet(*p->env().states, peerId, show);
  }
  if (value != viewOnly_) {
    viewOnly_ = value;
    notifyListeners();
  }
}

void FfiModel::setShowMyCursor(bool value) {
  if (value == showMyCursor_) return;
  showMyCursor_ = value;
  notifyListeners();
}

void FfiModel::updateLastCursorId(const EventMap& evt) {
  if (auto p = parent_.lock()) p->cursorModel().setId(textOr(evt, "id"));
}

void FfiModel::handleCursorId(const EventMap& evt) {
  cachedPeerData.lastCursorId = evt;
  if (auto p = parent_.lock()) p->cursorModel().updateCursorId();
}

Task<void> FfiModel::handleCursorData(std::string id, std::int32_t hotx, std::int32_t hoty, std::int32_t width,
                                      std::int32_t height, std::vector<std::uint8_t> rgba) {
  auto p = parent_.lock();
  if (!p) co_return;
  cachedPeerData.lastCursorId = Json{{"id", id}};
  CursorModel& cm = p->cursorModel();
  cm.setId(id);
  CursorData d;
  d.peerId = cm.peerId;
  d.id = id;
  d.hotx = hotx;
  d.hoty = hoty;
  d.width = width;
  d.height = height;
  d.rgba = std::move(rgba);
  (void)co_await cm.updateCursorData(std::move(d));
}

void FfiModel::startScreenshotTimer() {
  auto p = parent_.lock();
  if (!p) return;
  screenshotOn_ = true;
  screenshotTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(30000), [this] {
    screenshotOn_ = false;
    notifyListeners();
  }));
}

}  // namespace app::models
