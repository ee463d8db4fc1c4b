// The core's command-line entry's answer to the runner, and the operations
// that are nothing but the frame: translation, version numbers, the install
// hand-over, and those that answer a constant or do nothing on this platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace ui_bridge {

// What core_main's outcome means for the runner: true when it is to start
// the UI (a list of arguments, which is dropped: the runner passes its own),
// false when the command line was handled. A failed command prints
// "Command failed: <error>" on standard error, logs it and ends the process
// with status 1, so that whoever ran the command sees the failure.
bool core_main_answer(const vexo_common::Result<std::optional<std::vector<std::string>>>& outcome);

}  // namespace ui_bridge

namespace ui_api {

std::string translate(const std::string& name, const std::string& locale);
std::int64_t version_to_number(const std::string& v);
// Both open the installer's hand-over.
vexo_common::Status main_goto_install();
vexo_common::Status main_update_me();
// Installs and starts the system service as root (the password asked in a
// dialog); the error says why it did not.
vexo_common::Status install_install_me(const std::string& options, const std::string& path);

void host_stop_system_key_propagate(bool stopped);
void main_set_share_rdp(bool enable);
void main_create_shortcut(const std::string& id);
void main_set_home_dir(const std::string& home);
void send_url_scheme(const std::string& url);
void main_on_main_window_close();
void main_start_ipc_url_server();
void main_start_service();
void main_stop_service();
void cm_elevate_portable(std::int32_t conn_id);

bool cm_can_elevate();
bool main_audio_support_loopback();
bool main_has_gpu_texture_render();
bool main_has_vram();
bool main_is_installed_lower_version();
bool main_is_share_rdp();
bool main_is_can_input_monitoring(bool prompt);
bool main_is_can_screen_recording(bool prompt);
bool main_is_installed_daemon(bool prompt);
bool main_is_process_trusted(bool prompt);
bool main_has_file_clipboard();
bool main_has_hwcodec();
bool main_hide_dock();
std::string install_install_path();
std::string main_get_printer_names();

}  // namespace ui_api
