// Wayland capture as the video services see it: the process-wide table of
// the portal's displays with one capturer each, filled once per capture
// epoch (while any video service captures) and released with the last one.
// Each video service captures its display through a handle on the shared
// capturer (SharedCapture::join picks this table on a Wayland session).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "message.pb.h"
#include "scrap/common/capture.h"
#include "vexo_common/result.h"

namespace scrap::wayland {

// What the table asks of the program that captures.
class DisplayTableHost {
 public:
  virtual ~DisplayTableHost() = default;
  // Moves the pointer while the fill places the streams; the moves are all
  // applied once the returned mover is destroyed.
  class PointerMover {
   public:
    virtual ~PointerMover() = default;
    virtual void move_to(std::int32_t x, std::int32_t y) = 0;
  };
  virtual std::unique_ptr<PointerMover> pointer_mover() = 0;
  // The displays as the peers are told them (the program may note the list).
  virtual std::vector<jqb::DisplayInfo> display_infos(const std::vector<CaptureDisplay>& displays) = 0;
  // The error a staged portal failure ("wl-stage:...") gives.
  virtual vexo_common::Err portal_failure(const std::string& staged) = 0;
};
// The host SharedCapture::join fills the table through (set once at start).
void set_display_table_host(std::shared_ptr<DisplayTableHost> host);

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
  std::shared_ptr<Capturer> capturer;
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

// Lists the portal's displays, places and orders them and opens one capturer
// each; succeeds at once when the table is filled.
vexo_common::Status fill_display_table(DisplayTableHost& host);
// Makes sure the table is filled (a video service does before it captures).
vexo_common::Status update_mouse_resolution(DisplayTableHost& host);
bool capturer_display_info_is_empty();
struct DisplayListInfo {
  std::vector<jqb::DisplayInfo> displays;
  std::size_t primary = 0;
};
vexo_common::Result<DisplayListInfo> get_capturer_display_info();
// A video service stopped; the last one releases the table.
void release_capturers();
void clear_capturers();

// The capturer of one table record; the record keeps the real one.
class WaylandCapturer : public Capturer {
 public:
  explicit WaylandCapturer(std::shared_ptr<Capturer> inner) : inner_(std::move(inner)) {}
  vexo_common::Result<PixelBuffer> frame(std::chrono::nanoseconds timeout) override {
    return inner_->frame(timeout);
  }
  bool reads_shared_table() const override { return true; }

 private:
  std::shared_ptr<Capturer> inner_;
};

using CapturerSetup = DisplayCapture;
// The capturer of display `index` from the table.
vexo_common::Result<CapturerSetup> create_capturer(std::size_t index);

// A video service's hold on the table (SharedCapture::join on Wayland).
vexo_common::Result<std::unique_ptr<SharedCapture>> join_display_table();

}  // namespace scrap::wayland
