// The main window's questions about this machine and this UI process:
// languages, sound inputs, displays, moving the local pointer, the display
// server of the desktop and of the login screen, and the install page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace ui_api {

inline constexpr const char* PLATFORM_LOG_TARGET = "libnorvalis::platform::linux";

// [[code, "native name (code)"], ...] sorted by code.
std::string main_get_langs();
// The descriptions of the sound server's sources in its order; empty when
// the server cannot be reached.
std::vector<std::string> main_get_sound_inputs();
// {"w","h"} of the first capturable display; "" when there is none.
std::string main_get_main_display();
// [{"x","y","w","h"}, ...]; "" when the displays cannot be listed.
std::string main_get_displays();
// Moves the pointer on screen 0 through the calling thread's libxdo context.
bool main_set_cursor_position(std::int32_t x, std::int32_t y);
bool main_clip_cursor();
bool main_current_is_wayland();
// Reads the first readable display-manager file of `files` (the GDM ones by
// default) and tells whether its login screen runs on Wayland.
bool main_is_login_wayland(const std::vector<std::filesystem::path>& files = {"/etc/gdm3/custom.conf",
                                                                              "/etc/gdm/custom.conf",
                                                                              "/etc/gdm3/daemon.conf"});
bool main_is_root();
std::string main_default_privacy_mode_impl();
std::string main_supported_privacy_mode_impls();

// The UI process's start: libsodium, a peer-online query runner on a thread
// of its own (one more per call), the application directory, the process
// log (once).
void main_init(const std::string& app_dir, const std::string& custom_client_config);
vexo_common::Locked<std::string>& APP_DIR();

// ---- install page -------------------------------------------------------------

bool main_is_installed();
// Whether the page offers to run without installing, from the command line
// `args` (program path first).
bool install_show_run_without_install(const std::vector<std::string>& args);
std::string install_install_options();
// The last path segment of an update address (trailing "/" ignored).
std::string new_version_of(const std::string& url);
// Starts `exe` with "--noinstall" and ends this process with status 0 once
// it runs. When the new process cannot be started this process stays and
// the error is returned, so the user is not left without a window.
vexo_common::Status install_run_without_install(const std::filesystem::path& exe);
// The same with this program's own executable.
vexo_common::Status run_without_install_here();
inline vexo_common::Status install_run_without_install() { return run_without_install_here(); }
// The same from this process's command line.
bool install_show_run_without_install();

// The update address a software-update check announced (nothing in this
// build stores one) and the version it names.
vexo_common::Locked<std::string>& NEW_VERSION();
std::string main_get_new_version();
// Empties NEW_VERSION.
void main_get_software_update_url();

// The device identifier and name the UI computed; nothing else reads them.
vexo_common::Locked<std::string>& UI_DEVICE_ID();
vexo_common::Locked<std::string>& UI_DEVICE_NAME();
void main_device_id(const std::string& id);
void main_device_name(const std::string& name);

// ---- server test, build, display server and codecs -----------------------------------

// "" when `server` (a host, a host with a port, or an IPv6 address, bare or
// bracketed with a port) resolves, else the reason. With `test_with_proxy`
// and a proxy configured only the form is checked, as the proxy would get it.
std::string main_test_if_valid_server(const std::string& server, bool test_with_proxy);
// "YYYY-MM-DD HH:MM", fixed when the library was built.
std::string main_get_build_date();
// "" under X11 or Wayland, else the translated "unsupported display server"
// text naming the display server.
std::string main_get_error();
// GTK's "gtk-double-click-time" (GTK loaded at run time); 0 when unreadable.
std::int32_t get_double_click_time();
// {"h264": bool, "h265": bool}: hardware decoding without a peer.
std::string main_supported_hwdecodings();
// Runs "echo" as administrator through `exe` started with "-gtk-sudo gui" (the
// graphical password prompt); true when that child ends successfully.
bool main_check_super_user_permission(const std::filesystem::path& exe);
// The same with this program's own executable.
bool main_check_super_user_permission_here();
inline bool main_check_super_user_permission() { return main_check_super_user_permission_here(); }

// ---- wallpaper ---------------------------------------------------------------------------

// Starts a thread that removes the wallpaper for `seconds` and then puts it
// back; returns at once. A wallpaper that cannot be removed is logged.
void main_test_wallpaper(std::uint64_t seconds);
// Whether this desktop is one whose wallpaper can be removed and its current
// wallpaper can be read.
bool main_support_remove_wallpaper();

}  // namespace ui_api
