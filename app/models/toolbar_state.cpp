#include "models/toolbar_state.h"

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"
#include "models/toolbar_core.h"

namespace app::models {

ToolbarState::ToolbarState(CoreApi& calls) : calls_(calls) {
  const std::string text = toolbar_core::read("getLocalUiOption", calls_.getLocalUiOption("remoteMenubarState"));
  if (text.empty()) return;
  try {
    const auto j = nlohmann::json::parse(text);
    if (j.is_null()) return;
    if (!j.is_object()) throw std::invalid_argument("not an object: " + text);
    auto it = j.find("pin");
    if (it == j.end() || it->is_null()) return;
    pin_.set(it->get<bool>());  // throws for anything but a boolean
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to decode toolbar state ") + e.what());
    pin_.set(false);
  }
}

Task<void> ToolbarState::init(const std::string& sessionId) {
  if (initialized.get() || initializing_) co_return;
  initializing_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Both requests in flight at once.
  auto collapseTask = calls_.sessionGetToggleOption(sessionId, "collapse_toolbar");
  auto hideTask = calls_.sessionGetToggleOption(sessionId, "hide-toolbar");
  auto c = co_await collapseTask;
  auto h = co_await hideTask;
  if (alive.expired()) co_return;
  initializing_ = false;
  if (!c || !h) {
    initialized.set(true);
    throw std::runtime_error(!c ? c.error() : h.error());
  }
  collapse.set(c->value_or(false));
  hide.set(h->value_or(false));
  initialized.set(true);
}

void ToolbarState::switchPin() {
  pin_.set(!pin_.get());
  toolbar_core::fire("setLocalUiOption remoteMenubarState",
                     calls_.setLocalUiOption("remoteMenubarState", nlohmann::json{{"pin", pin_.get()}}.dump()));
}

void ToolbarState::switchHide(const std::string& sessionId) {
  calls_.sessionToggleOption(sessionId, "hide-toolbar").detachLogged();
  hide.set(!hide.get());
}

void ToolbarState::switchCollapse(const std::string& sessionId) {
  calls_.sessionToggleOption(sessionId, "collapse_toolbar").detachLogged();
  collapse.set(!collapse.get());
}

void ToolbarAutoHide::trigger() {
  ++value_;
  timer_ = Timer(sched_, sched_.schedule(kDelay, [this] { fire(); }));
}

void ToolbarAutoHide::pointerInView(bool inView) {
  if (inView) trigger();
  pointerInView_ = inView;
}

void ToolbarAutoHide::fire() {
  if (state_.pin()) return;
  if (!state_.collapse.get() && pointerInView_ && !(dragging_ && dragging_())) state_.collapse.set(true);
}

}  // namespace app::models
