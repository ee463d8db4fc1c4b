// Peer info, displays and resolutions: what the peer tells about itself and
// its displays, the display (or all displays) this view shows, and the view
// sizes the core is told.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/model.h"
#include "models/state_model.h"
#include "models/toolbar_menus.h"

namespace app::models {

namespace {

std::string modelPeerInfoTextOr(const Json& evt, const char* key, const std::string& fallback = "") {
  return jsonText(evt, key).value_or(fallback);
}

// A whole decimal integer; none for anything else.
std::optional<std::int64_t> modelPeerInfoParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> parseReal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// An integer field that must be there ("current_display", "display", ...).
std::int64_t requireInt(const Json& evt, const char* key) {
  auto v = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, key));
  if (!v) throw std::invalid_argument(std::string("'") + key + "' is not an integer: " + modelPeerInfoTextOr(evt, key));
  return *v;
}

std::vector<Display> parseDisplays(const Json& evt) {
  std::vector<Display> out;
  auto it = evt.find("displays");
  if (it == evt.end()) return out;
  const Json list = it->is_string() ? Json::parse(it->get<std::string>()) : *it;
  if (!list.is_array()) throw std::invalid_argument("'displays' is not a list");
  for (const auto& d : list) out.push_back(FfiModel::evtToDisplay(d));
  return out;
}

}  // namespace

// A JSON number as an integer; none for a fraction-less value out of range.
static std::optional<std::int64_t> jsonInt(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double f = v.get<double>();
    if (!(f >= -9.2e18 && f <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(f);
  }
  return std::nullopt;
}

// A display's place or size as the peer sends it, a 32-bit integer; none for
// anything beyond, which no display has and whose sums and products the
// view's geometry could not hold.
static std::optional<std::int64_t> displayInt(const Json& v) {
  auto n = jsonInt(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return n;
}

Display FfiModel::evtToDisplay(const Json& d) {
  Display out;
  if (!d.is_object()) return out;
  auto num = [&](const char* k) -> const Json* {
    auto it = d.find(k);
    return (it != d.end() && it->is_number()) ? &*it : nullptr;
  };
  auto place = [&](const Json& v, double fallback) {
    const double f = v.get<double>();
    return displayInt(v) ? f : fallback;
  };
  if (auto* v = num("x")) out.x = place(*v, out.x);
  if (auto* v = num("y")) out.y = place(*v, out.y);
  if (auto* v = num("width")) out.width = displayInt(*v).value_or(out.width);
  if (auto* v = num("height")) out.height = displayInt(*v).value_or(out.height);
  if (auto* v = num("cursor_embedded")) out.cursorEmbedded = v->get<double>() == 1.0;
  if (auto* v = num("original_width")) out.originalWidth = displayInt(*v).value_or(-1);
  if (auto* v = num("original_height")) out.originalHeight = displayInt(*v).value_or(-1);
  if (auto it = d.find("scaled_width"); it != d.end() && !it->is_null()) {
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    auto scaled = modelPeerInfoParseInt(text);
    if (scaled && *scaled > 0 && out.width > 0) {
      out.scale = std::max(1.0, static_cast<double>(out.width) / static_cast<double>(*scaled));
    } else {
      debugPrint("Invalid scaled_width (" + text + ") or width (" + std::to_string(out.width) +
                 "), using default scale 1.0");
    }
  }
  return out;
}

void FfiModel::handleResolutions(const Json& value) {
  try {
    if (!value.is_string()) throw std::invalid_argument("not a text");
    Json j = Json::parse(value.get<std::string>());
    if (j.is_object()) j = j.value("resolutions", Json());
    if (!j.is_array()) throw std::invalid_argument("not a list");
    std::vector<Resolution> rs;
    for (const auto& item : j) {
      if (!item.is_object()) continue;
      auto w = item.find("width"), h = item.find("height");
      if (w == item.end() || h == item.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
      const auto wv = w->get<std::int64_t>(), hv = h->get<std::int64_t>();
      if (wv > 0 && hv > 0) rs.push_back({wv, hv});
    }
    std::stable_sort(rs.begin(), rs.end(), [](const Resolution& a, const Resolution& b) {
      return a.width != b.width ? a.width > b.width : a.height > b.height;
    });
    pi_->resolutions = std::move(rs);
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to parse resolutions:") + e.what());
  }
}

std::optional<Rect> FfiModel::displaysRect() const {
  // A Linux peer places its displays at their scaled (logical) size: a HiDPI
  // display of it covers its pixel size divided by its scale.
  return displaysBoundingRect(pi_->getCurDisplays(), pi_->platform == "Linux");
}

void FfiModel::cancelPendingRestore() {
  pendingRestoreTimer_.cancel();
  pendingRestoreOn_ = false;
  pendingRestoreDisplay_.reset();
}

std::optional<std::int64_t> FfiModel::takePendingRestore() {
  auto d = pendingRestoreDisplay_;
  cancelPendingRestore();
  return d;
}

Task<void> FfiModel::handlePeerInfo(EventMap evt, std::string peerId, bool isCache) {
  auto p = parent_.lock();
  if (!p) co_return;
  const std::shared_ptr<PeerInfo> pi = pi_;  // a clear() while we wait replaces it: then stop
  CoreApi& c = *p->env().core;
  SessionUi& u = p->ui();
  const ConnType ct = p->connType();

  // A call of the previous link did not survive it: the new one starts without.
  voiceCallStatus(sessionId_).set(VoiceCallStatus::notStarted);
  queryAuditGuid(peerId).detachLogged();

  Json cached = evt;
  cached.erase("resolutions");
  cachedPeerData.peerInfo = cached;
  c.mainLoadRecentPeers().detachLogged();
  u.dismissAllDialogs();
  connectingShown_ = false;

  pi->version = modelPeerInfoTextOr(evt, "version");
  auto multi = c.isSupportMultiUiSession(pi->version);
  pi->isSupportMultiUiSession = multi && *multi;
  pi->username = modelPeerInfoTextOr(evt, "username");
  pi->hostname = modelPeerInfoTextOr(evt, "hostname");
  pi->platform = modelPeerInfoTextOr(evt, "platform");
  pi->sasEnabled = jsonIsTrue(evt, "sas_enabled");

  const std::int64_t reported = requireInt(evt, "current_display");
  if (pi->primaryDisplay == -1) pi->primaryDisplay = reported;
  auto count = c.peerGetSessionsCount(peerId, connTypeNumber(ct));
  if (!count || *count <= 1) pi->currentDisplay = reported;
  if (auto* s = states()) shared_state::CurrentDisplayState.trySet(*s, peerId, pi->currentDisplay);

  if (ct == ConnType::fileTransfer || ct == ConnType::terminal) {
    // The file and terminal models start their work on this.
    u.forwardEvent("peer_info", evt);
  } else if (ct == ConnType::defaultConn || ct == ConnType::viewCamera) {
    std::vector<Display> newDisplays;
    try {
      newDisplays = parseDisplays(evt);
    } catch (const std::exception& e) {
      debugPrint(std::string("Failed to parse displays: ") + e.what());
    }
    pi->setDisplays(newDisplays);
    const auto n = static_cast<std::int64_t>(newDisplays.size());
    if (pi->currentDisplay < n) updateCurDisplay().detachLogged();

    const std::int64_t target = lastSelectedDisplay.value_or(pi->currentDisplay);
    bool pending = !isCache && target != reported;
    if (pending) {
      auto useAll = c.sessionGetUseAllMyDisplaysForTheRemoteSession(sessionId_);
      if (useAll && *useAll && **useAll == "Y") pending = false;
    }
    const bool valid = (target == -1 && n > 0) || (target >= 0 && target < n);
    pendingRestoreTimer_.cancel();
    pendingRestoreOn_ = false;
    pendingRestoreDisplay_.reset();
    if (pending && valid) {
      pendingRestoreDisplay_ = target;
      pendingRestoreOn_ = true;
      const std::weak_ptr<FFI> weak = parent_;
      pendingRestoreTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(1500), [weak] {
        if (auto q = weak.lock()) q->applyPendingMonitorRestore();
      }));
    }
    if (n > 0) {
      reconnectTimeout_ = 1;
      offlineRetryStart_.reset();
      resetRestartReconnectState();
      waitForFirstImage.set(true);
      textureRenderChanged_ = false;
    }
    pi->displaysKnown.set(true);
    pi->features.privacyMode = false;
    if (auto f = jsonText(evt, "features")) {
      const Json fj = Json::parse(*f, nullptr, false);
      if (fj.is_object()) {
        auto it = fj.find("privacy_mode");
        pi->features.privacyMode = it != fj.end() && it->is_boolean() && it->get<bool>();
      }
    }
    if (!isCache) handleResolutions(evt.value("resolutions", Json()));
    p->elevationModel().onPeerInfo(*pi);
  }

  if (ct == ConnType::defaultConn) {
    auto vo = c.sessionGetToggleOptionSync(sessionId_, "view-only");
    setViewOnly(peerId, vo && *vo);
    auto smc = c.sessionGetToggleOptionSync(sessionId_, "show-my-cursor");
    setShowMyCursor(smc && *smc);
  }
  if (ct == ConnType::defaultConn || ct == ConnType::viewCamera) {
    auto pa = jsonText(evt, "platform_additions");
    if (pa && !pa->empty()) {
      try {
        Json j = Json::parse(*pa);
        if (!j.is_object()) throw std::invalid_argument("not a map");
        pi->platformAdditions = j;
      } catch (const std::exception& e) {
        debugPrint(std::string("Failed to decode platformAdditions ") + e.what());
      }
    }
  }
  // Read after the displays: its answer comes back through the main loop,
  // behind whatever else is queued there, and the view's request for its
  // picture need not wait for it.
  if (pi->platform == "Android") {
    touchMode_ = true;
  } else {
    auto local = c.mainGetLocalOption("touch-mode");
    const std::string lv = local ? *local : "";
    if (lv.empty()) {
      auto opt = co_await c.sessionGetOption(sessionId_, "touch-mode");
      if (parent_.expired() || pi_ != pi) co_return;
      touchMode_ = opt && opt->has_value() && !(*opt)->empty();
    } else {
      touchMode_ = lv == "Y";
    }
  }
  pi->displaysKnown.set(true);
  pi->isSet.set(true);
  if (auto* sg = p->env().stateGlobal) sg->resetLastResolutionGroupValues(peerId);

  (void)co_await checkDesktopKeyboardMode();
  if (parent_.expired() || pi_ != pi) co_return;
  if (auto* in = p->inputModel()) {
    (void)co_await in->updateKeyboardMode();
    if (parent_.expired() || pi_ != pi) co_return;
  }
  notifyListeners();
  if (!isCache) tryUseAllMyDisplaysForTheRemoteSession(peerId).detachLogged();
}

Task<void> FfiModel::handleSyncPeerInfo(EventMap evt, std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  if (evt.contains("displays")) {
    cachedPeerData.peerInfo["displays"] = evt["displays"];
    pi_->setDisplays(parseDisplays(evt));
  }
  const auto n = static_cast<std::int64_t>(pi_->displays.get().size());
  const std::int64_t cd = pi_->currentDisplay;
  if (cd == -1 || (cd >= 0 && cd < n)) {
    updateCurDisplay().detachLogged();
  } else if (n > 0) {
    MsgBox box;
    box.sessionId = sessionId_;
    box.type = "custom-nook-nocancel-hasclose-info";
    box.title = "Prompt";
    box.text = "display_is_plugged_out_msg";
    p->ui().showMsgBox(box);
    const std::int64_t pick = (pi_->primaryDisplay != -1 && pi_->primaryDisplay < n) ? pi_->primaryDisplay : 0;
    p->env().core->sessionSwitchDisplay(true, sessionId_, {static_cast<std::int32_t>(pick)}).detachLogged();
    if (pi_->isSupportMultiUiSession) switchToNewDisplay(pick, peerId).detachLogged();
  } else {
    MsgBox box;
    box.sessionId = sessionId_;
    box.type = "nocancel-error";
    box.title = "Prompt";
    box.text = "No Displays";
    p->ui().showMsgBox(box);
  }
  p->canvasModel().tryUpdateScrollStyle(300);
  notifyListeners();
}

void FfiModel::handlePlatformAdditions(const EventMap& evt) {
  auto it = evt.find("platform_additions");
  if (it == evt.end()) return;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  Json& pa = pi_->platformAdditions;
  auto dropVirtual = [&](const Json* keep) {
    for (const char* k : {"norvalis_virtual_displays", "amyuni_virtual_displays"}) {
      if (!keep || !keep->contains(k)) pa.erase(k);
    }
  };
  if (!text.empty()) {
    try {
      const Json j = Json::parse(text);
      if (!j.is_object()) throw std::invalid_argument("not a map");
      for (const auto& [k, v] : j.items()) pa[k] = v;
      dropVirtual(&j);
    } catch (const std::exception& e) {
      debugPrint(std::string("Failed to decode platformAdditions ") + e.what());
    }
  } else {
    dropVirtual(nullptr);
  }
  cachedPeerData.peerInfo["platform_additions"] = pa.dump();
}

Task<void> FfiModel::handleSwitchDisplay(EventMap evt, std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  const std::int64_t display = requireInt(evt, "display");
  PeerInfo& pi = *pi_;
  if (pi.currentDisplay != -1) {
    auto count = p->env().core->peerGetSessionsCount(peerId, connTypeNumber(p->connType()));
    if (count && *count > 1 && display != pi.currentDisplay) co_return;
    if (!pi.isSupportMultiUiSession) pi.currentDisplay = display;
  }
  Display d;
  d.x = parseReal(modelPeerInfoTextOr(evt, "x")).value_or(0.0);
  d.y = parseReal(modelPeerInfoTextOr(evt, "y")).value_or(0.0);
  d.width = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, "width")).value_or(1080);
  d.height = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, "height")).value_or(720);
  d.cursorEmbedded = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, "cursor_embedded")).value_or(0) == 1;
  d.originalWidth = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, "original_width")).value_or(-1);
  d.originalHeight = modelPeerInfoParseInt(modelPeerInfoTextOr(evt, "original_height")).value_or(-1);
  d.scale = pi.scaleOfDisplay(display);
  auto ds = pi.displays.get();
  if (display < 0 || display >= static_cast<std::int64_t>(ds.size())) {
    throw std::out_of_range("switch_display: display " + std::to_string(display) + " is not in the list");
  }
  ds[static_cast<std::size_t>(display)] = d;
  pi.setDisplays(std::move(ds));
  if (!pi.isSupportMultiUiSession || display == pi.currentDisplay) {
    updateCurDisplay().detachLogged();
    if (!pi.isSupportMultiUiSession) {
      if (auto* s = states()) shared_state::CurrentDisplayState.trySet(*s, peerId, display);
    }
    handleResolutions(evt.value("resolutions", Json()));
  }
  notifyListeners();
}

void FfiModel::handleFollowCurrentDisplay(const EventMap& evt, const std::string& peerId) {
  if (!evt.contains("display_idx")) {
    notifyListeners();
    return;
  }
  if (pi_->currentDisplay == -1) return;
  auto p = parent_.lock();
  if (!p) return;
  pi_->currentDisplay = requireInt(evt, "display_idx");
  if (auto* s = states()) shared_state::CurrentDisplayState.trySet(*s, peerId, pi_->currentDisplay);
  p->env().core->sessionSwitchDisplay(true, sessionId_, {static_cast<std::int32_t>(pi_->currentDisplay)}).detachLogged();
  notifyListeners();
}

Task<void> FfiModel::updateCurDisplay(bool updateCursorPos) {
  auto p = parent_.lock();
  if (!p) co_return;
  auto r = displaysRect();
  if (!r) co_return;
  if (rect_ && *rect_ == *r) co_return;
  if (!rect_ || rect_->left != r->left || rect_->top != r->top) {
    p->cursorModel().updateDisplayOrigin(r->left, r->top, updateCursorPos);
  }
  rect_ = r;
  (void)co_await p->canvasModel().updateViewStyle(updateCursorPos);
  (void)co_await updateSessionWidthHeight();
  if (auto* in = p->inputModel(); in && in->relativeMouseMode()) (void)co_await in->updatePointerLockCenter();
}

Task<void> FfiModel::updateSessionWidthHeight() {
  auto p = parent_.lock();
  if (!p || !rect_) co_return;
  if (rect_->width() <= 0 || rect_->height() <= 0) {
    debugPrint("invalid display size (" + std::to_string(rect_->width()) + "," + std::to_string(rect_->height()) + ")");
    co_return;
  }
  CoreApi& c = *p->env().core;
  const auto shown = pi_->getCurDisplays();
  if (shown.size() == 1) {
    const std::int64_t idx = pi_->currentDisplay == -1 ? 0 : pi_->currentDisplay;
    if (shown[0].width > 0 && shown[0].height > 0) {
      (void)co_await c.sessionSetSize(sessionId_, idx, shown[0].width, shown[0].height);
    }
  } else {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown[i].width <= 0 || shown[i].height <= 0) continue;  // a size the core cannot take
      (void)co_await c.sessionSetSize(sessionId_, static_cast<std::int64_t>(i), shown[i].width, shown[i].height);
    }
  }
}

Task<void> FfiModel::switchToNewDisplay(std::int64_t display, std::string peerId, bool updateCursorPos) {
  auto p = parent_.lock();
  if (!p) co_return;
  pi_->currentDisplay = display;
  (void)co_await updateCurDisplay(updateCursorPos);
  if (auto* s = states()) shared_state::CurrentDisplayState.trySet(*s, peerId, display);
}

Task<void> openMonitorInTheSameTab(std::int64_t display, FFI& ffi, bool recordSelection, bool updateCursorPos) {
  auto self = ffi.shared_from_this();  // the container lives while the switch runs
  FfiModel& m = ffi.ffiModel();
  if (recordSelection) {
    m.lastSelectedDisplay = display;
    m.cancelPendingRestore();
  }
  PeerInfo& pi = m.pi();
  std::vector<std::int32_t> displays;
  if (display == -1) {
    const auto n = static_cast<std::int32_t>(pi.displays.get().size());
    for (std::int32_t i = 0; i < n; ++i) displays.push_back(i);
  } else {
    displays.push_back(static_cast<std::int32_t>(display));
  }
  // From all displays to one: the next frame is taken as a first frame, so
  // the view is fitted to the one display again.
  if (pi.currentDisplay == -1 && display != -1) ffi.imageModel().disposeImage();
  ffi.env().core->sessionSwitchDisplay(true, ffi.sessionId(), displays).detachLogged();
  (void)co_await m.switchToNewDisplay(display, ffi.id(), updateCursorPos);
}

Task<void> FfiModel::tryUseAllMyDisplaysForTheRemoteSession(std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  CoreApi& c = *p->env().core;
  auto useAll = c.sessionGetUseAllMyDisplaysForTheRemoteSession(sessionId_);
  if (!(useAll && *useAll && **useAll == "Y")) co_return;
  if (!pi_->isSupportMultiUiSession || pi_->displays.get().size() <= 1) co_return;
  const auto screens = p->ui().localScreens();
  if (screens.size() <= 1) co_return;
  c.sessionSwitchDisplay(true, sessionId_, {0}).detachLogged();
  pi_->currentDisplay = 0;
  if (auto* s = states()) shared_state::CurrentDisplayState.trySet(*s, peerId, 0);
  (void)co_await p->ui().moveToScreenAndSetFullscreen(screens[0]);
  auto q = parent_.lock();
  if (!q) co_return;
  const std::size_t n = std::min(pi_->displays.get().size(), screens.size());
  for (std::size_t i = 1; i < n; ++i) q->ui().openMonitorInNewTabOrWindow(static_cast<std::int64_t>(i), peerId, screens[i]);
}

Task<void> FfiModel::queryAuditGuid(std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  CoreApi& c = *p->env().core;  // both outlive the container
  Scheduler& sched = *p->env().sched;
  const std::shared_ptr<http::HttpService> service = p->env().http;
  const std::string sid = sessionId_;
  std::int32_t connType = 0;
  switch (p->connType()) {
    case ConnType::fileTransfer: connType = 1; break;
    case ConnType::portForward:
    case ConnType::rdp: connType = 2; break;
    case ConnType::viewCamera: connType = 3; break;
    case ConnType::terminal: connType = 4; break;
    default: break;
  }
  p.reset();  // the query does not keep a closed view alive
  try {
    const auto value = [](auto r, const char* what) {
      if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
      return *r;
    };
    if (value(c.isDisableAccount(), "is_disable_account")) co_return;
    const std::string url = value(c.sessionGetAuditServerSync(sid, "conn/active"), "session_get_audit_server_sync");
    if (url.empty() || value(c.mainGetLocalOption("allow-ask-for-note"), "allow-ask-for-note") != "Y") co_return;
    if (!value(c.sessionGetAuditGuid(sid), "session_get_audit_guid").empty()) {
      debugPrint("Get cached audit GUID");
      co_return;
    }
    const std::string connSid = value(c.sessionGetConnSessionId(sid), "session_get_conn_session_id");
    const std::string full = url + "?id=" + peerId + "&session_id=" + connSid + "&conn_type=" + std::to_string(connType);
    if (!service) {
      debugPrint("No HTTP service for the audit GUID query");
      co_return;
    }
    http::Headers header = {{"Authorization", "Bearer " + value(c.mainGetLocalOption("access_token"), "access_token")},
                            {"Content-Type", "application/json"}};
    constexpr int kWaits[] = {1, 1, 2, 2, 3};
    for (int n = 1; n <= 6; ++n) {
      if (parent_.expired()) co_return;
      if (value(c.sessionGetConnSessionId(sid), "session_get_conn_session_id") != connSid) {
        debugPrint("connSessionId changed, stopping audit GUID query");
        co_return;
      }
      debugPrint("Querying audit GUID, attempt " + std::to_string(n) + "/6");
      try {
        auto answer = http::get(*service, full, header);
        const auto r = co_await answer;
        if (!r) throw std::runtime_error(r.error());
        if (r->statusCode != 200) {
          debugPrint("Failed to query audit GUID. Status: " + std::to_string(r->statusCode) + ", Body: " + r->body);
          co_return;
        }
        const Json guid = Json::parse(http::decode_http_response(*r), nullptr, false);
        if (guid.is_string() && !guid.get<std::string>().empty()) {
          if (auto set = co_await c.sessionSetAuditGuid(sid, guid.get<std::string>()); !set) {
            throw std::runtime_error(set.error());
          }
          debugPrint("Successfully retrieved audit GUID");
          co_return;
        }
      } catch (const std::exception& e) {
        debugPrint("Error querying audit GUID (attempt " + std::to_string(n) + "): " + e.what());
      }
      if (n < 6) (void)co_await delay(sched, Millis(kWaits[n - 1] * 1000));
    }
    debugPrint("Failed to retrieve audit GUID after 6 attempts");
  } catch (const std::exception& e) {
    debugPrint(std::string("Error in _queryAuditGuid: ") + e.what());
  }
}

Task<void> FfiModel::checkDesktopKeyboardMode() {
  auto p = parent_.lock();
  if (!p) co_return;
  CoreApi& c = *p->env().core;
  auto supported = [&](const char* mode) {
    auto r = c.sessionIsKeyboardModeSupported(sessionId_, mode);
    return r && *r;
  };
  if (auto* in = p->inputModel(); in && in->isInputSourceUi()) {
    for (const char* mode : {"map", "legacy"}) {
      if (supported(mode)) {
        (void)co_await c.sessionSetKeyboardMode(sessionId_, mode);
        co_return;
      }
    }
    co_return;
  }
  auto current = co_await c.sessionGetKeyboardMode(sessionId_);
  if (parent_.expired()) co_return;
  if (current && current->has_value() && supported((*current)->c_str())) co_return;
  for (const char* mode : {"map", "translate", "legacy"}) {
    if (supported(mode)) {
      c.sessionSetKeyboardMode(sessionId_, mode).detachLogged();
      co_return;
    }
  }
}

Task<void> FfiModel::normalizeWaylandKeyboardModeIfNeeded() {
  auto p = parent_.lock();
  if (!p || p->closed() || waylandKeyboardNormalized_ || waylandKeyboardNormalizing_) co_return;
  waylandKeyboardNormalizing_ = true;
  const auto failed = [this](const std::string& e) {
    debugPrint("Failed to normalize Wayland keyboard mode: " + e + "\n" + currentStack());
    waylandKeyboardNormalizing_ = false;
  };
  if (pi_->platform != "Linux" || !pi_->isWayland()) {
    waylandKeyboardNormalizing_ = false;
    co_return;
  }
  CoreApi& c = *p->env().core;
  const auto supported = c.sessionIsKeyboardModeSupported(sessionId_, "map");
  if (!supported) co_return failed(supported.error());
  if (!*supported) {
    waylandKeyboardNormalizing_ = false;
    co_return;
  }
  auto mode = co_await c.sessionGetKeyboardMode(sessionId_);
  if (!mode) co_return failed(mode.error());
  if (p->closed()) {
    waylandKeyboardNormalizing_ = false;
    co_return;
  }
  if (*mode == std::optional<std::string>("map")) {
    waylandKeyboardNormalized_ = true;
    waylandKeyboardNormalizing_ = false;
    co_return;
  }
  auto set = co_await c.sessionSetKeyboardMode(sessionId_, "map");
  if (!set) co_return failed(set.error());
  if (p->closed()) {
    waylandKeyboardNormalizing_ = false;
    co_return;
  }
  if (auto* in = p->inputModel()) {
    auto r = co_await in->updateKeyboardMode();
    if (!r) co_return failed(r.error());
  }
  if (!p->closed()) waylandKeyboardNormalized_ = true;
  waylandKeyboardNormalizing_ = false;
}

Task<void> FfiModel::handleCachedPeerData(CachedPeerData data, std::string peerId) {
  auto p = parent_.lock();
  if (!p) co_return;
  handleMsgBox(Json{{"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."}, {"link", ""}});
  updatePrivacyMode(peerId).detachLogged();
  setConnectionType(peerId, data.secure.value_or(false), data.direct.value_or(false), data.streamType);
  (void)co_await handlePeerInfo(data.peerInfo, peerId, true);
  if (!data.lastCursorId.empty()) {
    updateLastCursorId(data.lastCursorId);
    handleCursorId(data.lastCursorId);
  }
}

bool FfiModel::isOriginalResolution() const {
  auto d = pi_->tryGetDisplayIfNotAllDisplay();
  return d && d->isOriginalResolution();
}

bool FfiModel::isOriginalResolutionSet() const {
  auto d = pi_->tryGetDisplayIfNotAllDisplay();
  return d && d->originalWidth != -1 && d->originalHeight != -1;
}

bool FfiModel::isVirtualDisplayResolution() const {
  auto d = pi_->tryGetDisplayIfNotAllDisplay();
  return d && d->originalWidth == 0 && d->originalHeight == 0;
}

}  // namespace app::models
