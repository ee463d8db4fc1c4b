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
inline constexpr std::string_view kNoSystemd =
    "systemd is not running on this machine (there is no /run/systemd/system): the system service cannot be "
    "installed or removed here; run the host server with \"norvalis --server\" instead";

// `which systemctl` exits with status 0.
bool has_systemctl();
// systemd runs as this machine's init: /run/systemd/system is a directory
// (the test that systemd's own sd_booted makes).
bool systemd_running();
// Whether the unit can be switched here: an error naming what is missing
// (systemctl, or a running systemd), checked before anything is changed.
vexo_common::Status service_switch_possible();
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
// "child exited with status: N" (N its exit status) or "child was killed by
// signal N" when that child does not exit with 0.
vexo_common::Status run_elevated(const std::vector<std::string>& command_lines);
// Starts a new instance of this program 2 s from now.
void relaunch_self();
// On success the process ends with status 0; false when the unit cannot be
// switched here (service_switch_possible; nothing is touched), true when the
// elevated command failed ("stop-service" is then as it was before).
bool uninstall_service(bool show_new_window);
// Enables and starts the unit as root. The error says why it did not: what
// the machine lacks (service_switch_possible), or the elevated command's
// failure. Either way "stop-service" is left as it was: a service that did
// not start must not switch off the user's own host server.
vexo_common::Status install_service();

}  // namespace server::service_install
