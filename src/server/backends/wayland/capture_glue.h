// The host server's side of Wayland screen capture: the peer's texts for
// capture failures, and what the table of the portal's displays
// (scrap/wayland/display_table.h) asks of the host. Nothing here does
// anything in an X11 session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "message.pb.h"
#include "scrap/common/capture.h"
#include "scrap/wayland/display_table.h"
#include "server/backends/drm_capturer/availability.h"
#include "server/backends/uinput/apply.h"
#include "vexo_common/result.h"

namespace server::wayland {

using scrap::wayland::add_capture_user;
using scrap::wayland::CAPTURER_DISPLAY_INFO;
using scrap::wayland::CapturerDisplayInfo;
using scrap::wayland::CapturerTable;
using scrap::wayland::pipewire_displays_ready;

// ---- the peer's texts -------------------------------------------------------------

// The capture layer's error mapper on a Wayland host (installed at start): a
// staged portal failure by its kind, the rest by the words of the system's
// own texts (D-Bus, PipeWire), which carry no kind of ours.
vexo_common::Err map_capture_error(const vexo_common::Err& error);
// The peer's text for a staged failure ("wl-stage:" removed).
std::string portal_failure_text(const std::string& staged, bool old_ubuntu);
bool is_old_ubuntu();
// Ubuntu below 21 by its os-release values (name compared without case).
bool is_old_ubuntu_release(const std::string& name, const std::string& version_id);
void log_handshake_failure(const std::string& text);
void log_capture_error(const std::string& text);

// ---- the table (scrap/wayland/display_table.h) ------------------------------------

// The host's side of the table: the pointer moves of the fill, the display
// list it notes, and the peer's texts for portal failures.
std::shared_ptr<scrap::wayland::DisplayTableHost> display_table_host();

// The table's calls, with nothing done (or refused) in an X11 session.
vexo_common::Status fill_displays();
vexo_common::Status update_mouse_resolution();
using scrap::wayland::capturer_display_info_is_empty;
using scrap::wayland::DisplayListInfo;
using scrap::wayland::get_capturer_display_info;
using scrap::wayland::release_capturers;
void clear_capturers();
// A video service's step before it captures (nothing in an X11 session):
// with DRM capture the uinput mouse's range follows the desktop rectangle,
// otherwise the table is filled (its failure ends the run), the range set
// to the desktop first. The range goes through `apply`, the host's.
vexo_common::Status refresh_uinput_mouse_rect(uinput::UinputApply& apply);
// The displays a peer is told of after its login: the DRM producer's when
// DRM capture is available (no screen cast is opened for them), else the
// table's, filled first (the range through `apply` as above).
vexo_common::Result<DisplayListInfo> login_displays(drm_capturer::Availability& drm, uinput::UinputApply& apply);

using scrap::wayland::CapturerSetup;
using scrap::wayland::WaylandCapturer;
// The capturer of display `index`: DRM scanout capture when it works, else
// the table (the screen-cast portal and PipeWire). `drm` is the host's
// verdict.
vexo_common::Result<CapturerSetup> create_capturer(std::size_t index,
                                                   std::shared_ptr<drm_capturer::Availability> drm);
// A video service's hold on the session's capture (the table's only for
// displays that are not captured through DRM).
vexo_common::Result<std::unique_ptr<scrap::SharedCapture>> join_capture(
    std::shared_ptr<drm_capturer::Availability> drm);

}  // namespace server::wayland
