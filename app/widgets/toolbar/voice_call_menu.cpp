#include "widgets/toolbar/voice_call_menu.h"

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "models/common/debug_print.h"
#include "models/model.h"
#include "models/toolbar_core.h"

namespace app::desktop::toolbar {

using namespace models;

Task<void> VoiceCallMenu::open(Gtk::Button& from) {
  const MenuAnchor anchor = bar_.anchorOf(from);
  std::weak_ptr<bool> alive = s().alive;
  auto devices = co_await s().calls.mainGetSoundInputs();
  if (alive.expired()) co_return;
  auto current = co_await s().calls.getVoiceCallInputDevice(false);
  if (alive.expired() || s().ffi->closed()) co_return;
  std::vector<std::shared_ptr<MenuEntryBase>> out;
  if (devices.ok() && !devices.value().empty()) {
    for (const auto& name : devices.value()) {
      TRadioMenu r;
      r.label = name;
      r.value = name;
      r.groupValue = current.ok() ? current.value() : std::string();
      r.onChanged = [this](const std::string& device) {
        toolbar_core::fire("setVoiceCallInputDevice", s().calls.setVoiceCallInputDevice(false, device));
      };
      auto e = std::dynamic_pointer_cast<MenuEntryButton>(radioEntry(s().tr, r));
      // Long device names are cut to one line of at most 250 pixels.
      e->childBuilder = [name](const theme::TextStyle&) {
        auto* l = Gtk::make_managed<Gtk::Label>(name);
        l->set_ellipsize(Pango::ELLIPSIZE_END);
        l->set_max_width_chars(36);
        l->set_size_request(-1, -1);
        l->set_xalign(0);
        return static_cast<Gtk::Widget*>(l);
      };
      out.push_back(e);
    }
    out.push_back(divider());
  } else if (!devices.ok()) {
    debugPrint("[Toolbar] mainGetSoundInputs failed: " + devices.error());
  }
  out.push_back(textEntry(s().tr, "Stop voice call", [this] {
    models::toolbar_core::fire("sessionCloseVoiceCall", s().calls.sessionCloseVoiceCall(s().sid));
  }));
  openMenuAt(anchor, std::move(out));
}

}  // namespace app::desktop::toolbar
