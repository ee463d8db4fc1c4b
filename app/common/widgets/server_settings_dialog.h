// The server settings dialog: ID server, relay server, API server and key in
// one form, checked and stored on OK, and moved through the clipboard as the
// one-line server configuration text (import and export buttons).
#pragma once

#include <functional>
#include <string>

#include "common/widgets/dialog.h"
#include "models/peer_core.h"
#include "models/server_config.h"

namespace app::desktop {

struct ServerSettingsHooks {
  // A 3-second toast; red for errors.
  std::function<void(const std::string&, bool)> toast;
  bool loggedIn = false;
  // Logs the account out at the API server that issued the login.
  std::function<void(std::string)> logOut;
};

// Opens the dialog with `config`; `onSaved` runs once after a successful OK.
// Answers the dialog's tag.
std::string showServerSettingsWithValue(const models::ServerConfig& config, OverlayDialogManager& dm,
                                        CoreApi& core, ServerSettingsHooks hooks,
                                        std::function<void()> onSaved = {});

}  // namespace app::desktop
