// Message boxes, errors and reconnection: the dialog for each core message,
// automatic reconnects with doubling delays, the 30-second window for an
// offline peer, the delayed reconnect after a peer restart, the waiting-for-
// image dialog, relay hints, toasts and the screenshot result.
#include <algorithm>

#include "models/common/debug_print.h"
#include "models/model.h"

namespace app::models {

namespace {

std::string modelMsgboxTextOr(const Json& evt, const char* key, const std::string& fallback = "") {
  return jsonText(evt, key).value_or(fallback);
}

bool modelMsgboxContains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The peer cannot be reached for now: offline at the rendezvous server, or a
// connect to it that the network, not the peer, turned down (the link is
// gone, or its server is not back yet). Any other failed connect (an address
// that does not resolve, a refused permission) stays final.
bool linkDown(const std::string& text) {
  if (text.rfind("Failed to connect to ", 0) != 0) return false;
  for (const char* why : {"No route to host", "Network is unreachable", "Network is down", "Connection refused",
                          "Connection timed out", "deadline has elapsed"})
    if (modelMsgboxContains(text, why)) return true;
  return false;
}

bool peerUnreachable(const std::string& text) { return text == "Remote desktop is offline" || linkDown(text); }

// The longest wait between two reconnects to a peer the network cannot
// reach: the session is back soon after the link, however long it was away.
constexpr std::int64_t kLinkDownRetryCeiling = 4;

// Coroutines take their state as parameters (copied into their frame), never
// as lambda captures, which would go with the lambda while they wait.
Task<void> noteThenClose(std::weak_ptr<FFI> weak, std::string type, std::string title, std::string text) {
  auto q = weak.lock();
  if (!q) co_return;
  (void)co_await q->ui().showConnEndNote(type, title, text);
  if (auto r = weak.lock()) r->ui().closeTab(r->id());
}

// The core's answer to a screenshot action: an error text in a message box,
// a done copy as a toast.
void showScreenshotAnswer(const std::shared_ptr<FFI>& q, const std::string& sid, const Result<std::string>& answer,
                          bool copy) {
  if (!q) return;
  const std::string error = answer ? *answer : answer.error();
  debugPrint(std::string("[Screenshot] ") + (copy ? "copy" : "save") + ": " + (error.empty() ? "done" : error));
  if (error.empty()) {
    if (copy) q->ui().showToast(q->ui().translate("Copied"), 3000, false);
    return;
  }
  MsgBox box;
  box.sessionId = sid;
  box.type = "custom-nook-nocancel-hasclose-error";
  box.title = "Take screenshot";
  box.text = error;
  q->ui().showMsgBox(box);
}

Task<void> saveScreenshot(std::weak_ptr<FFI> weak, std::string sid) {
  auto q = weak.lock();
  if (!q) co_return;
  const std::string title = q->ui().translate("Save as") + "...";
  const std::string file = "screenshot_" + std::to_string(q->env().sched->unix_ms() / 1000) + ".png";
  auto path = co_await q->ui().chooseSaveFile(title, file, "png");
  q = weak.lock();
  if (!q) co_return;
  if (!path || !path->has_value()) {
    q->env().core->sessionHandleScreenshot(sid, "2").detachLogged();
    co_return;
  }
  auto answer = co_await q->env().core->sessionHandleScreenshot(sid, "0:" + **path);
  showScreenshotAnswer(weak.lock(), sid, answer, false);
}

Task<void> copyScreenshot(std::weak_ptr<FFI> weak, std::string sid) {
  auto q = weak.lock();
  if (!q) co_return;
  auto answer = co_await q->env().core->sessionHandleScreenshot(sid, "1");
  showScreenshotAnswer(weak.lock(), sid, answer, true);
}

Task<void> noteOrClose(std::weak_ptr<FFI> weak, std::string type, std::string title, std::string shown) {
  auto q = weak.lock();
  if (!q) co_return;
  auto answered = co_await q->ui().showConnEndNote(type, title, shown);
  auto r = weak.lock();
  if (r && !(answered && *answered)) r->ui().closeTab(r->id());
}

}  // namespace

void FfiModel::handleMsgBox(const EventMap& evt) {
  auto p = parent_.lock();
  if (!p) return;
  const std::string type = modelMsgboxTextOr(evt, "type"), title = modelMsgboxTextOr(evt, "title"), text = modelMsgboxTextOr(evt, "text"),
                    link = modelMsgboxTextOr(evt, "link");
  msgBoxSeen_ = true;
  if (connectingShown_) {
    // Whatever the peer says replaces the box (some dialogs show beside
    // the others rather than in their place).
    connectingShown_ = false;
    p->ui().dismissAllDialogs();
  }
  if (title == "Connection Error" || type == "error" || type == "restarting" || modelMsgboxContains(type, "error")) {
    if (auto* in = p->inputModel()) in->setRelativeMouseMode(false);
  }
  MsgBox box;
  box.sessionId = sessionId_;
  box.type = type;
  box.title = title;
  box.text = text;
  box.link = link;
  static const char* const kTyped[] = {"re-input-password",
                                       "input-2fa",
                                       "input-password",
                                       "terminal-admin-login",
                                       "terminal-admin-login-request-approval",
                                       "terminal-admin-login-password"};
  static const char* const kWaiting[] = {"wait-remote-accept-nook", "on-uac", "on-foreground-elevated", "wait-uac",
                                         "elevation-error"};
  for (const char* t : kTyped) {
    if (type == t) return p->ui().showTypedDialog(box);
  }
  if (type == "restarting") return onRestartMessage();
  if (type == "restarting-show") {
    restartReconnectTimer_.cancel();
    restartReconnectOn_ = false;
    return reconnect(false);
  }
  for (const char* t : kWaiting) {
    if (type == t) return p->ui().showTypedDialog(box);
  }
  if (type == "relay-hint" || type == "relay-hint2") return showRelayHintDialog(type, title, text);
  if (text == "Connected, waiting for image...") return showConnectedWaitingForImage(type, title, text);
  const bool hasRetry = jsonIsTrue(evt, "hasRetry");
  if (title == "Privacy mode") {
    // The privacy-mode failure shows after the switch settled.
    const std::weak_ptr<FFI> weak = parent_;
    privacyRetryTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(3000), [this, weak, type, title, text, link, hasRetry] {
      if (weak.lock()) showMsgBox(type, title, text, link, hasRetry);
    }));
    return;
  }
  showMsgBox(type, title, text, link, hasRetry || shouldAutoRetryOnOffline(type, title, text));
}

void FfiModel::onRestartMessage() {
  auto p = parent_.lock();
  if (!p || restartReconnectOn_) return;
  if (auto* in = p->inputModel()) in->setRelativeMouseMode(false);
  cancelPendingRestore();
  // A reconnect of its own: the automatic retry must not reconnect again.
  retryTimer_.cancel();
  retryTimerOn_ = false;
  p->env().core->sessionReconnect(sessionId_, false).detachLogged();
  permissions_->clear();
  restartReconnectOn_ = true;
  const std::weak_ptr<FFI> weak = parent_;
  restartReconnectTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(5000), [this, weak] {
    restartReconnectOn_ = false;
    auto q = weak.lock();
    if (q && !q->closed()) reconnect(false);
  }));
}

void FfiModel::handlePeerSilent(bool silent) {
  auto p = parent_.lock();
  if (!p) return;
  const std::string tag = sessionId_ + "-peer-silent";
  if (!silent) return p->ui().dismissDialog(tag);
  // Beside whatever else shows: a question the user is answering stays.
  DialogRequest d;
  d.tag = tag;
  d.type = "connecting";
  d.title = "Connection";
  d.text = kPeerSilentText;
  const std::weak_ptr<FFI> weak = parent_;
  d.buttons.push_back({"OK", "primary", [weak, tag] {
                         if (auto q = weak.lock()) q->ui().dismissDialog(tag);
                       }});
  p->ui().showDialog(d);
}

void FfiModel::resetRestartReconnectState() {
  restartReconnectTimer_.cancel();
  restartReconnectOn_ = false;
}

void FfiModel::reconnect(bool forceRelay) {
  auto p = parent_.lock();
  if (!p) return;
  // The box's Reconnect and the retry timer may both ask: the first one
  // reconnects, the pending timer is dropped.
  retryTimer_.cancel();
  retryTimerOn_ = false;
  reconnecting_ = true;
  if (auto* in = p->inputModel()) in->setRelativeMouseMode(false);
  cancelPendingRestore();
  p->env().core->sessionReconnect(sessionId_, forceRelay).detachLogged();
  permissions_->clear();
  p->ui().dismissAllDialogs();
  showConnectingBox();
}

void FfiModel::showConnectingBox() {
  auto p = parent_.lock();
  if (!p) return;
  SessionUi& u = p->ui();
  const std::weak_ptr<FFI> weak = parent_;
  u.showLoading(u.translate("Connecting..."), [weak] {
    if (auto q = weak.lock()) q->ui().closeTab(q->id());
  });
  connectingShown_ = true;
}

void FfiModel::showConnectingUnlessAnswered() {
  auto p = parent_.lock();
  if (!p || p->closed() || msgBoxSeen_ || pi_->isSet.get()) return;
  showConnectingBox();
}

void FfiModel::showMsgBox(const std::string& type, const std::string& title, const std::string& text,
                          const std::string& link, bool hasRetry) {
  auto p = parent_.lock();
  if (!p) return;
  SessionUi& u = p->ui();
  const bool noteFirst =
      u.allowAskForNoteAtEndOfConnection(false) && (title == "Connection Error" || type == "restarting");
  const std::weak_ptr<FFI> weak = parent_;
  if (noteFirst && !hasRetry) {
    noteThenClose(weak, type, title, text).detachLogged();
  } else {
    MsgBox box;
    box.sessionId = sessionId_;
    box.type = type;
    box.title = title;
    box.text = text;
    box.link = link;
    if (hasRetry) {
      box.reconnect = [this, weak] {
        if (weak.lock()) reconnect(false);
      };
      box.reconnectTimeout = reconnectTimeout_;
      if (noteFirst) {
        box.onOk = [this, weak, type, title, text] {
          if (!weak.lock()) return;
          retryTimer_.cancel();
          retryTimerOn_ = false;
          noteThenClose(weak, type, title, text).detachLogged();
        };
      }
    }
    u.showMsgBox(box);
  }
  retryTimer_.cancel();
  retryTimerOn_ = false;
  if (hasRetry) {
    retryTimerOn_ = true;
    retryTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(reconnectTimeout_ * 1000), [this, weak] {
      retryTimerOn_ = false;
      if (weak.lock()) reconnect(false);
    }));
    reconnectTimeout_ *= 2;
    // A connection the network ended ("stream closed": a link cut while a
    // reconnect was under way ends so) is kept as close as a link that is
    // down: doubled without end it had the next try minutes after the link
    // was back.
    if (linkDown(text) || text == "Timeout" || text == "stream closed")
      reconnectTimeout_ = std::min(reconnectTimeout_, kLinkDownRetryCeiling);
  } else {
    reconnectTimeout_ = 1;
    offlineRetryStart_.reset();
  }
}

bool FfiModel::shouldAutoRetryOnOffline(const std::string& type, const std::string& title, const std::string& text) {
  if (type != "error" || title != "Connection Error" || !peerUnreachable(text) || !pi_->isSet.get()) {
    return false;
  }
  auto p = parent_.lock();
  if (!p) return false;
  // The network, not the peer: worth trying for as long as the user keeps
  // the session open.
  if (linkDown(text)) return true;
  const std::int64_t now = p->env().sched->monotonic_ms();
  if (!offlineRetryStart_) {
    offlineRetryStart_ = now;
    return true;
  }
  return (now - *offlineRetryStart_) / 1000 < 30;
}

void FfiModel::showRelayHintDialog(const std::string& type, const std::string& title, const std::string& text) {
  auto p = parent_.lock();
  if (!p) return;
  SessionUi& u = p->ui();
  std::string shown = u.translate(text);
  if (!modelMsgboxContains(text, "10054") && !modelMsgboxContains(text, "104")) shown += "\n\n" + u.translate("relay_hint_tip");
  const std::weak_ptr<FFI> weak = parent_;
  if (u.allowAskForNoteAtEndOfConnection(false) && pi_->isSet.get()) {
    noteOrClose(weak, type, title, shown).detachLogged();
    return;
  }
  DialogRequest d;
  d.tag = sessionId_ + "-" + type;
  d.type = type;
  d.title = title;
  d.text = shown;
  d.maxWidth = 500;
  auto closeTab = [weak] {
    if (auto q = weak.lock()) q->ui().closeTab(q->id());
  };
  const std::string tag = d.tag;
  auto relay = [this, weak] {
    if (weak.lock()) reconnect(true);
  };
  auto retry = [this, weak] {
    if (weak.lock()) reconnect(false);
  };
  d.buttons.push_back({"Close", "outlined", [weak, closeTab, tag] {
                         closeTab();
                         if (auto q = weak.lock()) q->ui().dismissDialog(tag);
                       }});
  if (type == "relay-hint") d.buttons.push_back({"Connect via relay", "outlined", relay});
  d.buttons.push_back({"Retry", type == "relay-hint2" ? "secondary" : "primary", retry});
  if (type == "relay-hint2") d.buttons.push_back({"Connect via relay", "primary", relay});
  d.onClose = closeTab;
  u.showDialog(d);
}

void FfiModel::showConnectedWaitingForImage(const std::string& type, const std::string& title, const std::string& text) {
  auto p = parent_.lock();
  if (!p || !waitForFirstImage.get()) return;
  const std::weak_ptr<FFI> weak = parent_;
  auto closeTab = [weak] {
    if (auto q = weak.lock()) q->ui().closeTab(q->id());
  };
  DialogRequest d;
  d.tag = sessionId_ + "-waiting-for-image";
  d.type = type;
  d.title = title;
  d.text = text;
  d.buttons.push_back({"Cancel", "outlined", closeTab});
  d.onClose = closeTab;
  p->ui().showDialog(d);
  waitForImageDialogShow.set(true);
  waitForImageTimer_ = Timer(*p->env().sched, p->env().sched->schedule(Millis(1500), [this, weak] {
    auto q = weak.lock();
    if (!q) return;
    if (waitForFirstImage.get() && !textureRenderChanged_) q->env().core->sessionInputOsPassword(sessionId_, "").detachLogged();
  }));
  p->env().core->sessionOnWaitingForImageDialogShow(sessionId_).detachLogged();
}

void FfiModel::handleUseTextureRender(const EventMap& evt) {
  auto p = parent_.lock();
  if (!p) return;
  p->imageModel().setUseTextureRender(modelMsgboxTextOr(evt, "v") == "Y");
  waitForFirstImage.set(true);
  textureRenderChanged_ = true;
  showConnectedWaitingForImage("success", "Successful", "Connected, waiting for image...");
}

void FfiModel::onFirstImage() {
  waitForFirstImage.set(false);
  reconnecting_ = false;
  pendingRestoreTimer_.cancel();
  pendingRestoreOn_ = false;
  resetRestartReconnectState();
  connectingShown_ = false;
  if (auto p = parent_.lock()) p->ui().dismissAllDialogs();
}

void FfiModel::handleToast(const EventMap& evt) {
  auto p = parent_.lock();
  if (!p) return;
  const std::string text = modelMsgboxTextOr(evt, "text");
  std::int64_t dur = 2000;
  if (auto it = evt.find("dur_msec"); it != evt.end()) {
    if (it->is_number_integer()) {
      dur = it->get<std::int64_t>();
    } else if (it->is_string()) {
      try {
        dur = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  SessionUi& u = p->ui();
  if (text.empty()) return u.showLoadingIndicator(dur);
  u.showToast(u.translate(text), dur, modelMsgboxContains(modelMsgboxTextOr(evt, "type", "info"), "error"));
}

Task<void> FfiModel::handleScreenshot(EventMap evt) {
  auto p = parent_.lock();
  if (!p) co_return;
  screenshotTimer_.cancel();
  screenshotOn_ = false;
  SessionUi& u = p->ui();
  const std::string msg = modelMsgboxTextOr(evt, "msg");
  if (!msg.empty()) {
    MsgBox box;
    box.sessionId = sessionId_;
    box.type = "custom-nook-nocancel-hasclose";
    box.title = "Take screenshot";
    box.text = msg;
    u.showMsgBox(box);
    co_return;
  }
  u.dismissAllDialogs();
  const std::weak_ptr<FFI> weak = parent_;
  const std::string sid = sessionId_;
  auto dismissed = [weak] {
    auto q = weak.lock();
    if (q) q->ui().dismissAllDialogs();
    return q;
  };
  DialogRequest d;
  d.tag = "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot";
  d.type = "custom-nook-nocancel-hasclose";
  d.title = "Take screenshot";
  d.text = "screenshot-action-tip";
  d.maxWidth = 500;
  d.buttons.push_back({u.translate("Save as") + "...", "primary", [dismissed, weak, sid] {
                         if (auto q = dismissed())
                           q->env().sched->schedule(Millis(0), [weak, sid] { saveScreenshot(weak, sid).detachLogged(); });
                       }});
  d.buttons.push_back({"Copy to clipboard", "primary", [dismissed, weak, sid] {
                         if (dismissed()) copyScreenshot(weak, sid).detachLogged();
                       }});
  d.buttons.push_back({"Cancel", "outlined", [dismissed, sid] {
                         if (auto q = dismissed()) q->env().core->sessionHandleScreenshot(sid, "2").detachLogged();
                       }});
  u.showDialog(d);
}

}  // namespace app::models
