// The shortcut editor's own modal dialogs, laid over an overlay (not the
// window's dialog manager): a dimming barrier that takes every click, and a
// dialog surface in the middle. The recording dialog captures a combination
// from the keyboard (every key stays in it; a click outside does nothing);
// the reset confirmation answers false to a click outside.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/shortcut_settings.h"

namespace app::desktop {

using ShortcutText = std::function<std::string(const std::string&)>;

// What the dialog takes from a GDK key press: the HID usage of the hardware
// code, the modifiers held (the key's own included), AltGr from Mod5.
models::RecordedKeyDown recordedKeyDownFromGdk(const GdkEventKey* e);

struct RecordingDialogArgs {
  std::string actionId;
  std::string actionLabel;  // translated
  std::vector<models::ShortcutJson> existing;
  ShortcutText labelFor;    // an action id's shown label
  ShortcutText translate;
};
// Calls `done` once: with the result of Save or Replace, or none (Cancel,
// the close button, Escape).
void showRecordingDialog(Gtk::Overlay& over, RecordingDialogArgs args,
                         std::function<void(std::optional<models::RecordingResult>)> done);

// "Reset to defaults" asked first; `done` hears true only from its button.
void showShortcutResetConfirm(Gtk::Overlay& over, const ShortcutText& translate, std::function<void(bool)> done);

}  // namespace app::desktop
