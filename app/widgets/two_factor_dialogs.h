// The Security tab's second factor: turning it on through a verified code
// (the otpauth address shown as a QR code and as its secret), turning it
// off after a confirmation, the trusted devices that may skip it and how
// long such trust lasts. The core creates, checks and stores the secret;
// nothing here keeps it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "widgets/dialog.h"
#include "models/settings_model.h"

namespace app::desktop {

inline constexpr const char* kEnable2FaTag = "enable-2fa";
inline constexpr const char* kBotTag = "telegram-bot";
inline constexpr const char* kConfirmTag = "common-confirm";
inline constexpr const char* kManageTrustedDevicesTag = "manage-trusted-devices";

// A QR code of `text` (automatic version, level L), black modules on white
// with a 10-pixel margin, `size` pixels square. Its accessible name is the
// text it encodes.
Gtk::Widget* qrCodeView(const std::string& text, int size);

// A plain confirmation: OK (or Enter) closes it and runs `onSubmit`.
void commonConfirmDialog(OverlayDialogManager& dm, const std::string& message, std::function<void()> onSubmit);

// Turns the second factor off when it is on, else opens the enable dialog;
// `callback` runs once a change took effect. `toast` tells the user of a
// refusal.
void change2fa(OverlayDialogManager& dm, CoreApi& calls, std::function<void()> callback,
               std::function<void(const std::string&)> toast);

// Removes the stored bot, or opens the token dialog; `callback` runs once a
// change took effect.
void changeBot(OverlayDialogManager& dm, CoreApi& calls, std::function<void()> callback,
               std::function<void(const std::string&)> toast);

// The trust-duration selector; `onChanged` runs after every choice.
Gtk::Widget* trustedDeviceExpiration(CoreApi& calls, bool enabled, std::function<void()> onChanged,
                                     std::function<void(const std::string&)> toast, bool showLabel = true);

// Loads the trusted devices and opens their table (a failed load opens
// nothing and is told through `toast`).
void manageTrustedDeviceDialog(OverlayDialogManager& dm, CoreApi& calls, Scheduler& clock,
                               std::function<void(const std::string&)> toast);

}  // namespace app::desktop
