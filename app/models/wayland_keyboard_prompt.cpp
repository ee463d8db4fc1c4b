#include "models/wayland_keyboard_prompt.h"

#include <set>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

// Connections that answered OK; only the UI thread touches it.
std::set<std::string>& suppressed() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

bool shouldShowWaylandKeyboardPrompt(bool persistedConsent, const std::string& connectionId, bool linuxWaylandPeer) {
  if (!linuxWaylandPeer || persistedConsent) return false;
  return !isWaylandKeyboardPromptSuppressedForConnection(connectionId);
}

bool isWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId) {
  return suppressed().count(connectionId) != 0;
}
void setWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId) {
  suppressed().insert(connectionId);
}
void clearWaylandKeyboardPromptSuppressedForConnection(const std::string& connectionId) {
  suppressed().erase(connectionId);
}

std::shared_ptr<WaylandKeyboardPrompt> WaylandKeyboardPrompt::create(WaylandKeyboardPromptDeps deps) {
  return std::shared_ptr<WaylandKeyboardPrompt>(new WaylandKeyboardPrompt(std::move(deps)));
}

void WaylandKeyboardPrompt::setRemember(bool v) {
  if (busy_) return;
  remember_ = v;
  safeRebuild();
}

void WaylandKeyboardPrompt::safeRebuild() {
  if (closed_ || !deps_.rebuild) return;
  try {
    deps_.rebuild();
  } catch (const std::exception& e) {
    debugPrint(std::string("Ignore setState after dialog disposal: ") + e.what());
  }
}

void WaylandKeyboardPrompt::closing() {
  if (closed_) return;
  closed_ = true;
  if (deps_.close) deps_.close();
}

void WaylandKeyboardPrompt::cancel() {
  if (busy_) return;
  closing();
}

Task<void> WaylandKeyboardPrompt::ok() {
  if (busy_ || closed_) return Task<void>::ready({});
  return runOk(shared_from_this());
}

Task<void> WaylandKeyboardPrompt::runOk(std::shared_ptr<WaylandKeyboardPrompt> self) {
  self->busy_ = true;
  self->safeRebuild();
  // (Not a conditional expression around co_await: GCC 12 miscompiles it.)
  Status ran;
  if (self->deps_.guardedAction) ran = co_await self->deps_.guardedAction();
  if (!ran) {
    debugPrint("Failed to enable Wayland keyboard input consent: " + ran.error() + "\n" + currentStack());
    self->busy_ = false;
    self->safeRebuild();
    co_return;
  }
  bool persistFailed = false;
  if (self->remember_ && self->deps_.core) {
    auto st = co_await self->deps_.core->mainSetPeerOption(self->deps_.peerId, kAllowWaylandKeyboardOption, "Y");
    if (!st) {
      debugPrint("Failed to persist Wayland keyboard input consent: " + st.error());
      persistFailed = true;
    }
  }
  setWaylandKeyboardPromptSuppressedForConnection(self->deps_.connectionId);
  self->busy_ = false;
  self->closing();
  if (persistFailed && self->deps_.toast) self->deps_.toast("Failed");
}

}  // namespace app::models
