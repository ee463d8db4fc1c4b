// The settings window's General tab: the service, theme, language, hardware
// codec, sound input, recording, Wayland and other options, the relay
// fallback delay, and the keyboard shortcuts.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "models/common/observable.h"
#include "models/settings_model.h"
#include "pages/settings/settings_tab_context.h"

namespace app::desktop {

class WaylandCard;

class GeneralSettingsTab {
 public:
  // The name of the relay-delay field.
  static constexpr const char* kRelayDelayFieldName = "relay-fallback-delay";

  explicit GeneralSettingsTab(SettingsTabContext& ctx) : ctx_(ctx) {}

  Gtk::Widget* build();
  // The Wayland card of the last build; none without the core's calls.
  WaylandCard* waylandCard() const { return wayland_; }
  // A widget of the page goes: when it was the Wayland card, it is no longer
  // there.
  void forget(const Gtk::Widget* gone);

 private:
  Gtk::Widget* relayDelayRow();
  Gtk::Widget* serviceCard();
  Gtk::Widget* languageCard();
  Gtk::Widget* recordingCard(const models::MainBuildFlags& flags);
  // The host's sound input; none without the selector's calls.
  Gtk::Widget* audioInputCard();
  // Shown only once the core says the desktop's wallpaper can be removed.
  Gtk::Widget* wallpaperRow();
  struct RelayDelayState {
    std::string edited, saved;
    std::function<void()> onApply;
  };

  SettingsTabContext& ctx_;
  // The Service card's button follows the service-stopped flag.
  std::shared_ptr<std::function<void()>> serviceDraw_;
  Subscription serviceSub_;
  Glib::RefPtr<Gtk::FileChooserNative> recordingChooser_;
  WaylandCard* wayland_ = nullptr;
  // Switching the monitor button on scrolls the next build to the row of
  // the minimised toolbar.
  bool revealMinToolbar_ = false;
};

}  // namespace app::desktop

