// The exports that are nothing but the frame: translation, version numbers,
// the install hand-over, and the operations that answer a constant or do
// nothing on this platform.
#include "bridge/ui_api_frame.h"

#include <cstdio>
#include <cstdlib>

#include "bridge/call_frame.h"
#include "lang/lang.h"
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

WIRE_EXPORT WireSyncReturn* wire_translate(wire_uint_8_list* name, wire_uint_8_list* locale) {
  return bridge::sync_call([name = bridge::take_text(name), locale = bridge::take_text(locale)] {
    return lang::translate(name, locale);
  });
}

WIRE_EXPORT WireSyncReturn* wire_version_to_number(wire_uint_8_list* v) {
  return bridge::sync_call([v = bridge::take_text(v)] { return vexo_common::version_to_number(v); });
}

WIRE_EXPORT WireSyncReturn* wire_main_goto_install() { return bridge::sync_call([] { return ui_interface::goto_install(); }); }
WIRE_EXPORT WireSyncReturn* wire_main_update_me() { return bridge::sync_call([] { return ui_interface::goto_install(); }); }

// ---- no work on this platform ----------------------------------------------------------

WIRE_EXPORT void wire_host_stop_system_key_propagate(int64_t port, bool) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_main_set_share_rdp(int64_t port, bool) { bridge::async_call(port, [] {}); }

WIRE_EXPORT void wire_main_create_shortcut(int64_t port, wire_uint_8_list* id) {
  bridge::async_call(port, [id = bridge::take_text(id)] {});
}
WIRE_EXPORT void wire_main_set_home_dir(int64_t port, wire_uint_8_list* home) {
  bridge::async_call(port, [home = bridge::take_text(home)] {});
}
WIRE_EXPORT void wire_send_url_scheme(int64_t port, wire_uint_8_list* url) {
  bridge::async_call(port, [url = bridge::take_text(url)] {});
}

WIRE_EXPORT void wire_main_on_main_window_close(int64_t port) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_main_start_ipc_url_server(int64_t port) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_main_start_service(int64_t port) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_main_stop_service(int64_t port) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_cm_elevate_portable(int64_t port, int32_t) { bridge::async_call(port, [] {}); }
WIRE_EXPORT void wire_install_install_me(int64_t port, wire_uint_8_list* options, wire_uint_8_list* path) {
  bridge::async_call(port, [options = bridge::take_text(options), path = bridge::take_text(path)] {});
}

WIRE_EXPORT WireSyncReturn* wire_cm_can_elevate() { return bridge::sync_call([] { return false; }); }
WIRE_EXPORT WireSyncReturn* wire_main_audio_support_loopback() { return bridge::sync_call([] { return false; }); }
WIRE_EXPORT WireSyncReturn* wire_main_has_gpu_texture_render() { return bridge::sync_call([] { return false; }); }
WIRE_EXPORT WireSyncReturn* wire_main_has_vram() { return bridge::sync_call([] { return false; }); }
WIRE_EXPORT WireSyncReturn* wire_main_is_installed_lower_version() {
  return bridge::sync_call([] { return false; });
}
WIRE_EXPORT WireSyncReturn* wire_main_is_share_rdp() { return bridge::sync_call([] { return false; }); }

WIRE_EXPORT WireSyncReturn* wire_main_is_can_input_monitoring(bool) { return bridge::sync_call([] { return true; }); }
WIRE_EXPORT WireSyncReturn* wire_main_is_can_screen_recording(bool) { return bridge::sync_call([] { return true; }); }
WIRE_EXPORT WireSyncReturn* wire_main_is_installed_daemon(bool) { return bridge::sync_call([] { return true; }); }
WIRE_EXPORT WireSyncReturn* wire_main_is_process_trusted(bool) { return bridge::sync_call([] { return true; }); }

WIRE_EXPORT WireSyncReturn* wire_main_has_file_clipboard() { return bridge::sync_call([] { return true; }); }
WIRE_EXPORT WireSyncReturn* wire_main_has_hwcodec() { return bridge::sync_call([] { return true; }); }
WIRE_EXPORT WireSyncReturn* wire_main_hide_dock() { return bridge::sync_call([] { return true; }); }

WIRE_EXPORT WireSyncReturn* wire_install_install_path() { return bridge::sync_call([] { return std::string(); }); }
WIRE_EXPORT WireSyncReturn* wire_main_get_printer_names() { return bridge::sync_call([] { return std::string(); }); }
