// The permanent-password dialog: sets or removes the password that peers may
// use instead of the one-time one. Nothing is stored unless the password
// meets every rule and its confirmation is identical.
#pragma once

#include <functional>

#include "widgets/dialog.h"
#include "models/settings_model.h"

namespace app::desktop {

// Asks the core whether a password is set, then opens the dialog in `dm`.
// `notEmptyCallback` runs after a non-empty password was stored, just before
// the dialog closes. The calls must outlive the dialog.
void setPasswordDialog(OverlayDialogManager& dm, CoreApi& calls,
                       std::function<void()> notEmptyCallback = {});

inline constexpr const char* kSetPasswordTag = "set-permanent-password";

}  // namespace app::desktop
