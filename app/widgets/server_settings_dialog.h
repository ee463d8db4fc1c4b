// The server settings dialog: ID server, relay server, API server and key in
// one form, checked and stored on OK, and moved through the clipboard as the
// one-line server configuration text (import and export buttons).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "widgets/dialog.h"
#include "models/peer_core.h"
#include "models/server_config.h"
#include "models/user_model.h"

namespace app::desktop {

// Opens the dialog with `config`; `onSaved` runs once after a successful OK.
// A store that changes the effective API server signs `account`'s user out
// at the old one, which issued the login (none: the window has no account).
// The outcomes are told in the toast of the window that holds `dm`.
// Answers the dialog's tag.
std::string showServerSettingsWithValue(const models::ServerConfig& config, OverlayDialogManager& dm,
                                        CoreApi& core, std::weak_ptr<models::UserModel> account,
                                        std::function<void()> onSaved = {});

// Signs `user` out (at `apiServer`, else at the effective API server) under
// a "Waiting" dialog in `dm`, which goes when the sign-out is done; its
// "Cancel" closes the dialogs only, the sign-out goes on.
void logOutWaiting(OverlayDialogManager& dm, models::UserModel& user, std::optional<std::string> apiServer = {});

}  // namespace app::desktop
