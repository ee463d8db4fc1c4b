// The General settings' "Wayland" card: the DRM capture check box where it
// applies and the button that forgets the saved Wayland screen selection,
// behind a confirmation. Hidden while it has no row.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "models/wayland_card.h"

namespace app::desktop {

class OverlayDialogManager;
class SettingCard;

class WaylandCard : public Gtk::Box {
 public:
  // Widget names, for the keyboard and for tests.
  static constexpr const char* kClearButtonName = "wayland-clear-screen-selection";
  static constexpr const char* kDrmCheckName = "wayland-allow-drm-capture";

  // `dialogs` is the main window's dialog manager; both must outlive the
  // card. Asks for the token at once.
  WaylandCard(CoreApi& core, OverlayDialogManager& dialogs, std::string sessionId = {});
  ~WaylandCard() override;

  models::WaylandCardModel& model() { return model_; }
  // Opens the confirmation the clear button opens.
  void confirmClear();

 private:
  void rebuild();
  void addDrmRows(SettingCard& card);
  Gtk::Widget* clearButton();

  CoreApi& core_;
  OverlayDialogManager& dialogs_;
  std::string sessionId_;
  models::WaylandCardModel model_;
  std::unique_ptr<Gtk::Widget> card_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::desktop
