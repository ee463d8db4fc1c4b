// The exports that are nothing but the frame: translation, version numbers,
// the install hand-over, and the operations that answer a constant or do
// nothing on this platform.
#include "bridge/ui_api_frame.h"

#include <cstdio>
#include <cstdlib>

#include "lang/lang.h"
#include "ui_interface/options.h"
#include "ui_interface/utilities.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"

namespace ui_bridge {
namespace {
constexpr const char* kUiApiFrameLogTarget = "libnorvalis::ui_bridge";
}  // namespace

bool core_main_answer(const vexo_common::Result<std::optional<std::vector<std::string>>>& outcome) {
  if (outcome) return outcome->has_value();
  std::fprintf(stderr, "Command failed: %s\n", outcome.error().c_str());
  NV_ERROR(kUiApiFrameLogTarget, "Command failed: {}", outcome.error());
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace ui_bridge

namespace ui_api {

// The UI gives its languages in order of preference: the first the program
// has texts for is shown ("xx:de" is German, not English).
std::string translate(const std::string& name, const std::string& locale) {
  return lang::translate(name, lang::preferred_locale(locale));
}
std::int64_t version_to_number(const std::string& v) { return vexo_common::version_to_number(v); }

vexo_common::Status main_goto_install() { return ui_interface::goto_install(); }
vexo_common::Status main_update_me() { return ui_interface::goto_install(); }

// A package puts the program in place here, so the folder and the options
// (shortcuts, desktop icon, printer) have nothing to do: installing is
// switching on its system service, as "--install-service" does.
vexo_common::Status install_install_me(const std::string&, const std::string&) {
  return ui_interface::switch_system_service(false);
}

// ---- no work on this platform ----------------------------------------------------------

void host_stop_system_key_propagate(bool) {}
void main_set_share_rdp(bool) {}
void main_create_shortcut(const std::string&) {}
void main_set_home_dir(const std::string&) {}
void send_url_scheme(const std::string&) {}
void main_on_main_window_close() {}
void main_start_ipc_url_server() {}
void main_start_service() {}
void main_stop_service() {}
void cm_elevate_portable(std::int32_t) {}

bool cm_can_elevate() { return false; }
bool main_audio_support_loopback() { return false; }
bool main_has_gpu_texture_render() { return false; }
bool main_has_vram() { return false; }
bool main_is_installed_lower_version() { return false; }
bool main_is_share_rdp() { return false; }

bool main_is_can_input_monitoring(bool) { return true; }
bool main_is_can_screen_recording(bool) { return true; }
bool main_is_installed_daemon(bool) { return true; }
bool main_is_process_trusted(bool) { return true; }

bool main_has_file_clipboard() { return true; }
bool main_has_hwcodec() { return true; }
bool main_hide_dock() { return true; }

std::string install_install_path() { return {}; }
std::string main_get_printer_names() { return {}; }

}  // namespace ui_api
