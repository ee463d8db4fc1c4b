// The expanded toolbar's strip: its buttons, the pin, the monitors, the
// menus' buttons, the call, the recording and Close.
#include "widgets/toolbar/remote_toolbar_bar.h"

#include "widgets/toolbar/remote_toolbar.h"

namespace app::desktop::remote_toolbar {

Gtk::Button* RemoteToolbar::toolbarButton(const std::string& text, const std::string& tooltip, const char* cls,
                                          std::function<void(Gtk::Button&)> onPress) {
  return styledButton(*Gtk::make_managed<Gtk::Button>(text), tooltip, cls, std::move(onPress));
}

Gtk::Button* RemoteToolbar::styledButton(Gtk::Button& button, const std::string& tooltip, const char* cls,
                                         std::function<void(Gtk::Button&)> onPress) {
  auto* b = &button;
  b->get_style_context()->add_class("nv-tb");
  if (cls) b->get_style_context()->add_class(cls);
  b->set_size_request(kToolbarButton, kToolbarButton);
  if (!tooltip.empty()) {
    b->set_tooltip_text(tr_(tooltip));
    b->get_accessible()->set_name(tr_(tooltip));
  }
  b->set_relief(Gtk::RELIEF_NONE);
  keyboardReachable(*b);
  b->signal_clicked().connect([b, onPress] { onPress(*b); });
  return b;
}

Gtk::Widget* RemoteToolbar::buildStrip(bool horizontal) {
  auto* frame = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  frame->get_style_context()->add_class("nv-toolbar");
  auto* row = Gtk::make_managed<Gtk::Box>(horizontal ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  if (horizontal) {
    row->set_margin_start(kToolbarSpacing);
    row->set_margin_end(kToolbarSpacing);
  } else {
    row->set_margin_top(kToolbarSpacing);
    row->set_margin_bottom(kToolbarSpacing);
  }
  frame->pack_start(*row, Gtk::PACK_SHRINK);
  // A keyboard user hears the keys that show (its way in from the remote
  // view) and pin the toolbar.
  std::string keys;
  for (const auto& [action, key] :
       {std::pair{"toggle_toolbar", "Toggle toolbar"}, std::pair{"pin_toolbar", "Pin Toolbar"}}) {
    if (auto combo = shortcutDisplay_.formatFor(action))
      keys += (keys.empty() ? "" : ", ") + tr_(key) + " (" + *combo + ")";
  }
  if (!keys.empty()) frame->get_accessible()->set_name(keys);
  const bool pinned = state_->pin();
  // An on/off button: a screen reader hears whether the toolbar is pinned.
  auto* toggle = Gtk::make_managed<Gtk::ToggleButton>(pinned ? "\u25C6" : "\u25C7");
  toggle->set_active(pinned);
  auto* pin = styledButton(*toggle, pinned ? "Unpin Toolbar" : "Pin Toolbar", pinned ? "active" : nullptr,
                           [this](Gtk::Button&) { state_->switchPin(); });
  if (auto combo = shortcutDisplay_.formatFor("pin_toolbar")) {
    const std::string named = tr_(pinned ? "Unpin Toolbar" : "Pin Toolbar") + " (" + *combo + ")";
    pin->set_tooltip_text(named);
    pin->get_accessible()->set_name(named);
  }
  row->pack_start(*pin, Gtk::PACK_SHRINK);
  const auto& pi = ffi_->ffiModel().pi();
  const std::int64_t total = static_cast<std::int64_t>(pi.displays.get().size());
  const bool pickMonitor = total > 1 && privacyAllowsDisplaySwitch();
  if (pickMonitor && localOption("allow-monitor-switch-main-toolbar") == "Y") {
    row->pack_start(*toolbarButton(MonitorCycle{total, pi.currentDisplay}.label(), cycleTooltip(), nullptr,
                                   [this](Gtk::Button&) { nextDisplay(); }),
                    Gtk::PACK_SHRINK);
  }
  if (pi.platform == "Android") {
    row->pack_start(*toolbarButton("\u2630", "Mobile Actions", mobileVisible_ ? "active" : nullptr,
                                   [this](Gtk::Button&) { setMobileActionsVisible(!mobileVisible_); }),
                    Gtk::PACK_SHRINK);
  }
  if (pickMonitor) {
    const std::string monitorsToolbar =
        toolbar_core::read("mainGetUserDefaultOption", calls_.mainGetUserDefaultOption("show_monitors_toolbar"));
    if (monitorsToolbar == "Y") {
      row->pack_start(*monitorRow(horizontal, true), Gtk::PACK_SHRINK);
    } else {
      auto* b = toolbarButton("", "Select Monitor", nullptr,
                              [this](Gtk::Button& b) {
                                MenuReport report("Select Monitor options");
                                const Anchor a = anchorOf(b);
                                if (!a.top) return;
                                std::weak_ptr<bool> weak = alive_;
                                auto entries = monitorEntries();
                                withDismissStep(entries, a.dismiss);
                                monitorMenu_ = showMenu(*a.top, entries, a.x, a.y, [this, weak] {
                                  if (!weak.expired()) monitorMenu_ = nullptr;
                                });
                              });
      b->set_name("select-monitor");
      b->get_accessible()->set_name(tr_("Select Monitor"));
      b->remove();
      b->add(*Gtk::make_managed<MonitorMiniature>(pi.displays.get(), pi.currentDisplay, 0x61000000,
                                                   kToolbarButton - 4));
      row->pack_start(*b, Gtk::PACK_SHRINK);
    }
  }
  row->pack_start(*toolbarButton("\u2699", "Control Actions", nullptr,
                                 [this](Gtk::Button& b) {
                                   MenuReport report("Control Actions");
                                   openMenu(b, controlMenu_.entries());
                                 }),
                  Gtk::PACK_SHRINK);
  row->pack_start(*toolbarButton("\u25A3", "Display Settings", nullptr,
                                 [this](Gtk::Button& b) { displayMenu_.open(b).detachLogged(); }),
                  Gtk::PACK_SHRINK);
  if (ffi_->connType() == ConnType::defaultConn && ffi_->ffiModel().keyboard()) {
    row->pack_start(*toolbarButton("\u2328", "Keyboard Settings", nullptr,
                                   [this](Gtk::Button& b) { keyboardMenu_.open(b).detachLogged(); }),
                    Gtk::PACK_SHRINK);
  }
  row->pack_start(*toolbarButton("\u2709", "Chat", nullptr, [this](Gtk::Button& b) {
                                   MenuReport report("Chat");
                                   openMenu(b, chatMenu_.entries(b));
                                 }),
                  Gtk::PACK_SHRINK);
  switch (voiceCallStatus(sid_).get()) {
    case VoiceCallStatus::waitingForResponse:
      row->pack_start(*toolbarButton("\u260E", "Waiting", "danger",
                                     [this](Gtk::Button&) {
                                       toolbar_core::fire("sessionCloseVoiceCall", calls_.sessionCloseVoiceCall(sid_));
                                     }),
                      Gtk::PACK_SHRINK);
      break;
    case VoiceCallStatus::connected:
      row->pack_start(*toolbarButton("\u260E", "Voice call", "active",
                                     [this](Gtk::Button& b) { voiceCallMenu_.open(b).detachLogged(); }),
                      Gtk::PACK_SHRINK);
      break;
    default:
      break;
  }
  if (auto* rec = recordButton()) row->pack_start(*rec, Gtk::PACK_SHRINK);
  // The end-of-session note comes first and may keep the session open.
  row->pack_start(*toolbarButton("\u2715", "Close", "danger", [this](Gtk::Button&) {
    if (!ffi_ || ffi_->closed()) {
      if (closeTab_) closeTab_();
      return;
    }
    ffi_->ui().showConnEndNote("", "", "").then(
        [weak = std::weak_ptr<bool>(alive_), close = closeTab_](const Result<bool>& keep) {
          if (!weak.expired() && !(keep && *keep) && close) close();
        });
  }),
                  Gtk::PACK_SHRINK);
  return frame;
}

// Starts or stops the session's recording; red while it records. The
// user may hide it; without the peer's permission it only stays to let a
// running recording be stopped.
Gtk::Button* RemoteToolbar::recordButton() {
  if (localOption("hide-recording-button") == "Y") return nullptr;
  const bool recording = ffi_->recordingModel().start();
  const auto& perms = ffi_->ffiModel().permissions();
  const auto permitted = perms.find("recording");
  if (!recording && permitted != perms.end() && !permitted->second) return nullptr;
  auto* b = toolbarButton("\u25CF", recording ? "Stop session recording" : "Start session recording",
                          recording ? "danger" : nullptr, [this](Gtk::Button&) {
                            toolbar_core::fire("RecordingModel.toggle", ffi_->recordingModel().toggle());
                          });
  b->set_name("record-session");
  return b;
}

}  // namespace app::desktop::remote_toolbar
