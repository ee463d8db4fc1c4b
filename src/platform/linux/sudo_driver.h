// The dialog mode's driver: asks the dialog for the password before sudo
// starts, runs sudo on a pseudo-terminal, answers each password prompt (a
// last line ending in ":" while the terminal's echo is off), passes sudo's
// failures to the dialog and finally reports the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/elevate.h"

namespace platform::gtk_sudo {

// Runs to the end report (Error or Exit on `to_dialog`). Gives a status when
// the whole process must end with it at once (a cancel before sudo started,
// an unexpected reply, a failed setup step).
std::optional<int> run_sudo_driver(SudoChannel& to_dialog, SudoChannel& to_driver, UserCell& user,
                                   const std::string& active_user, const std::vector<std::string>& command_lines);

}  // namespace platform::gtk_sudo
