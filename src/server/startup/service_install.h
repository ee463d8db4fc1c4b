// Switching the root service's systemd unit on and off for an ordinary user:
// the user's choice is kept in the option "stop-service", the user's two main
// configuration files are copied into root's configuration folder, and the
// systemctl commands run as root through this program's "-gtk-sudo" role.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"

namespace server::service_install {

inline constexpr const char* LOG_TARGET = "libnorvalis::platform::linux";

// What the user is told when the service cannot be switched.
inline constexpr std::string_view kNoSystemctl =
    "The system service cannot be started or stopped: systemctl was not found";

// `which systemctl` exits with status 0.
bool has_systemctl();
// Sets "stop-service" ("Y" for `stop`, else removes it) and returns the shell
// fragment that copies the configuration files into root's folder (creating
// it, mode 0700, when missing), or empty when there is nothing to copy.
std::string prepare_service_switch(bool stop);
// The same fragment for a given home (empty for "" or "/root").
std::string copy_fragment(const std::string& home);
// "cmd" when this process's first argument is a "--" switch other than
// "--no-server", "--tray" and "--install", else "gui" (the install window
// has no terminal to ask the password in).
std::string elevation_mode(const std::vector<std::string>& own_args);
// Runs the command lines as root through "-gtk-sudo"; an error
// "child exited with status: N" when that child does not exit with 0.
vexo_common::Status run_elevated(const std::vector<std::string>& command_lines);
// Starts a new instance of this program 2 s from now.
void relaunch_self();
// On success the process ends with status 0; false without systemctl, true
// when the elevated command failed.
bool uninstall_service(bool show_new_window);
// Enables and starts the unit as root. The error says why it did not: no
// systemctl (then nothing is touched), or the elevated command's failure
// (then "stop-service" is "Y" again).
vexo_common::Status install_service();

}  // namespace server::service_install
