// The host server's side of Wayland screen capture: the process-wide table of
// the portal's displays with one capturer each, filled once per capture
// epoch (while any video service captures) and released with the last one;
// the peer's texts for capture failures; and the capturer a video service
// gets for one display. Nothing here does anything in an X11 session.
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
#include "vexo_common/result.h"

namespace server::wayland {

// One display of the table: every record carries the whole layout.
struct CapturerDisplayInfo {
  struct Rect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };
  std::vector<Rect> rects;
  std::vector<jqb::DisplayInfo> displays;
  std::size_t count = 0;
  std::size_t primary = 0;
  std::size_t current = 0;
  std::shared_ptr<scrap::Capturer> capturer;
};

struct CapturerTable {
  std::shared_mutex lock;
  std::map<std::size_t, CapturerDisplayInfo> records;
};
CapturerTable& CAPTURER_DISPLAY_INFO();
// Set once the portal's streams were listed; cleared with the table.
bool pipewire_displays_ready();
// Running video services that capture through the table.
void add_capture_user();

// ---- the peer's texts -------------------------------------------------------------

// The capture layer's error mapper on a Wayland host (installed at start).
vexo_common::Err map_capture_error(const std::string& text);
// The peer's text for a staged failure ("wl-stage:" removed).
std::string portal_failure_text(const std::string& staged, bool old_ubuntu);
bool is_old_ubuntu();
// Ubuntu below 21 by its os-release values (name compared without case).
bool is_old_ubuntu_release(const std::string& name, const std::string& version_id);
void log_handshake_failure(const std::string& text);
void log_capture_error(const std::string& text);

// ---- the table ----------------------------------------------------------------

// Lists the portal's displays, places and orders them and opens one capturer
// each; succeeds at once when the table is filled.
vexo_common::Status fill_displays();
// Makes sure the table is filled (a video service calls it before it
// captures); on X11 nothing.
vexo_common::Status update_mouse_resolution();
bool capturer_display_info_is_empty();
struct DisplayListInfo {
  std::vector<jqb::DisplayInfo> displays;
  std::size_t primary = 0;
};
vexo_common::Result<DisplayListInfo> get_capturer_display_info();
// A video service stopped; the last one releases the table.
void release_capturers();
void clear_capturers();

// ---- a video service's capturer ------------------------------------------------

// The capturer of one table record; the record keeps the real one.
class WaylandCapturer : public scrap::Capturer {
 public:
  explicit WaylandCapturer(std::shared_ptr<scrap::Capturer> inner) : inner_(std::move(inner)) {}
  vexo_common::Result<scrap::PixelBuffer> frame(std::chrono::nanoseconds timeout) override {
    return inner_->frame(timeout);
  }

 private:
  std::shared_ptr<scrap::Capturer> inner_;
};

struct CapturerSetup {
  std::unique_ptr<scrap::Capturer> capturer;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::size_t display_count = 0;
  std::size_t current = 0;
};
// The capturer of display `index` from the table (the screen-cast portal and
// PipeWire).
vexo_common::Result<CapturerSetup> create_capturer(std::size_t index);

}  // namespace server::wayland
