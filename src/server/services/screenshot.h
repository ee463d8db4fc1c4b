// Screenshots for viewers: the video run of a source answers the pending
// request from its next captured frame. The frame becomes packed RGBA here;
// a detached thread encodes it as PNG and puts the answer on the requesting
// connection's queue, so the run never waits for the encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrap/common/frame.h"
#include "server/services/service.h"
#include "server/services/video_source.h"
#include "vexo_common/result.h"

namespace server::screenshot {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::video_service";

// Tightly packed RGBA: 4 bytes per pixel, no row padding.
struct RgbaImage {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// PNG of 8 bits per channel, colour type RGBA, one zlib stream at level 9;
// each row gets the filter whose output has the least sum of squares.
// Errors for a size that does not match width x height x 4, or a zero side.
vexo_common::Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// The frame's pixels as packed RGBA (padded rows dropped, BGRA's red and blue
// exchanged), or the conversion error's text.
vexo_common::Result<RgbaImage> frame_to_rgba(const scrap::PixelBuffer& frame);

// What goes back to the viewer: an image, a message, or neither.
using Answer = std::variant<std::monostate, RgbaImage, std::string>;

// The answer (a screenshot_response message): the PNG in `data`, or the message text in `msg`
// ("Error encoding png: ..." when encoding failed, "Failed to take
// screenshot, please try again later." without image or message).
jqb::Message screenshot_message(const std::string& sid, const Answer& answer);

// Encodes and sends on a detached thread of its own.
void send_screenshot(std::string sid, MessageSender tx, Answer answer);

// The video run's step after a non-empty capture. `frame` is none for a
// texture frame. True when the run must end now with "SWITCH" (a texture
// frame that cannot be read here: the run restarts once to retry, and after
// answering the retried request).
bool take_pending(video_service::SourceKey key, const scrap::PixelBuffer* frame);

}  // namespace server::screenshot
