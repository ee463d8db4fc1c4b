// The Security tab's dialogs: the IP and ID whitelists, the unlock PIN's
// check and its change. Each stores only on success and otherwise stays
// open with the reason under its field.
#pragma once

#include <functional>
#include <string>

#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "models/settings_model.h"

namespace app::desktop {

inline constexpr const char* kWhitelistTag = "security-whitelist";
inline constexpr const char* kCheckUnlockPinTag = "check-unlock-pin";
inline constexpr const char* kChangeUnlockPinTag = "change-unlock-pin";
inline constexpr const char* kChangeIdTag = "change-id";

// The IP whitelist ("whitelist", `ipList`) or the ID whitelist
// ("id-whitelist"); `afterSave` runs once the list is stored.
void changeWhiteList(OverlayDialogManager& dm, CoreApi& calls, bool ipList,
                     std::function<void()> afterSave);

// Runs `unlock` once the typed PIN (trimmed) equals `pin`; a wrong one may
// be tried again.
void checkUnlockPinDialog(OverlayDialogManager& dm, const std::string& pin, std::function<void()> unlock);

// Stores a new unlock PIN (both fields empty remove it); `afterSave` runs
// once it is stored.
void changeUnlockPinDialog(OverlayDialogManager& dm, CoreApi& calls, const std::string& pin,
                           std::function<void()> afterSave);

// The change of this device's ID: the typed ID is checked against the ID
// rules while it is typed; an acceptable one is handed to the core, whose
// job status is read every 100 ms (on `sched`) until it ends. The dialog
// closes on success and otherwise shows the core's answer under the field.
void changeIdDialog(OverlayDialogManager& dm, CoreApi& calls, Scheduler& sched);

}  // namespace app::desktop
