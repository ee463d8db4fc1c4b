// The insecure-connection prompt as a card for a session's dialog manager:
// the message (selectable), at most 500 pixels wide, with "Continue"
// (outlined) and "Disconnect". Escape and Enter answer "Disconnect".
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/widgets/vq/vq_components.h"

namespace app::desktop {

class InsecureConnectionPrompt : public VqCard {
 public:
  InsecureConnectionPrompt(const std::string& title, const std::string& text, const std::string& continueLabel,
                           const std::string& disconnectLabel, std::function<void()> onContinue,
                           std::function<void()> onDisconnect);
  VqButton& continueButton() { return *continue_; }
  VqButton& disconnectButton() { return *disconnect_; }

 protected:
  bool on_key_press_event(GdkEventKey* e) override;

 private:
  std::function<void()> onDisconnect_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::unique_ptr<VqLabel> title_, text_;
  std::unique_ptr<VqButton> continue_, disconnect_;
};

}  // namespace app::desktop
