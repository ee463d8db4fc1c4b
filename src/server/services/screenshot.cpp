#include "server/services/screenshot.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "message.pb.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace server::screenshot {

namespace {

using vexo_common::Err;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::vector<std::uint8_t>& body) {
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Filters one row with each of the five PNG filters and appends the one
// whose differences (the byte less its prediction, -255..255; the raw bytes
// for None) have the least sum of squares; a tie keeps the earlier filter.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t len, std::vector<std::uint8_t>& out,
                std::array<std::vector<std::uint8_t>, 5>& scratch) {
  constexpr std::size_t bpp = 4;
  std::uint64_t best_cost = UINT64_MAX;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    auto& dst = scratch[static_cast<std::size_t>(f)];
    dst.resize(len);
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
      int pred = 0;
      switch (f) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: break;
      }
      const int d = row[i] - pred;
      dst[i] = static_cast<std::uint8_t>(d);
      cost += static_cast<std::uint64_t>(d * d);
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = f;
    }
  }
  out.push_back(static_cast<std::uint8_t>(best));
  const auto& chosen = scratch[static_cast<std::size_t>(best)];
  out.insert(out.end(), chosen.begin(), chosen.end());
}

}  // namespace

vexo_common::Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return Err("image has no pixels");
  if (image.width > 0x7fffffffu || image.height > 0x7fffffffu) return Err("image is too large");
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  if (image.data.size() / stride != image.height || image.data.size() % stride != 0) {
    return Err("image size " + std::to_string(image.data.size()) + " does not match " + std::to_string(image.width) +
               "x" + std::to_string(image.height) + " RGBA");
  }
  std::vector<std::uint8_t> raw;
  raw.reserve((stride + 1) * image.height);
  std::array<std::vector<std::uint8_t>, 5> scratch;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.data.data() + y * stride;
    filter_row(row, y ? row - stride : nullptr, stride, raw, scratch);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> idat(zlen);
  if (const int rc = compress2(idat.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9); rc != Z_OK) {
    return Err("zlib error " + std::to_string(rc));
  }
  idat.resize(zlen);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", {});
  return png;
}

vexo_common::Result<RgbaImage> frame_to_rgba(const scrap::PixelBuffer& frame) {
  RgbaImage img{{}, frame.width, frame.height};
  const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 4;
  const std::size_t stride = frame.strides.empty() ? row_bytes : frame.strides[0];
  const bool packed = stride == row_bytes;
  const bool bgra = frame.pixfmt == scrap::Pixfmt::BGRA;
  if (!bgra && !(packed && frame.pixfmt == scrap::Pixfmt::RGBA)) {
    return Err(fmt::format("unsupported pixfmt conversion: {} -> RGBA", scrap::pixfmt_name(frame.pixfmt)));
  }
  // A frame shorter than its geometry says would be read past its end.
  if (stride < row_bytes || (frame.height > 0 && frame.size < stride * (frame.height - 1) + row_bytes)) {
    return Err(fmt::format("frame of {} bytes is too small for {}x{} with stride {}", frame.size, frame.width,
                           frame.height, stride));
  }
  img.data.resize(row_bytes * frame.height);
  std::uint8_t* out = img.data.data();
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* src = frame.data + static_cast<std::size_t>(y) * stride;
    if (!bgra) {
      std::memcpy(out, src, row_bytes);
      out += row_bytes;
      continue;
    }
    for (std::uint32_t x = 0; x < frame.width; ++x, src += 4, out += 4) {
      out[0] = src[2];
      out[1] = src[1];
      out[2] = src[0];
      out[3] = src[3];
    }
  }
  return img;
}

jqb::Message screenshot_message(const std::string& sid, const Answer& answer) {
  jqb::Message msg;
  auto* resp = msg.mutable_screenshot_response();
  resp->set_sid(sid);
  const auto* img = std::get_if<RgbaImage>(&answer);
  // A capture that gave no pixels (a display of no size) is a capture
  // without a picture, not an encoder fault.
  if (img && img->data.empty()) img = nullptr;
  if (img) {
    auto png = encode_png(*img);
    if (png) {
      resp->set_data(std::string(png->begin(), png->end()));
    } else {
      resp->set_msg("Error encoding png: " + png.error());
    }
  } else if (const auto* text = std::get_if<std::string>(&answer)) {
    resp->set_msg(*text);
  } else {
    resp->set_msg("Failed to take screenshot, please try again later.");
  }
  return msg;
}

void send_screenshot(std::string sid, MessageSender tx, Answer answer) {
  vexo_common::run_in_background("screenshot", [sid = std::move(sid), tx = std::move(tx), answer = std::move(answer)] {
    if (!tx) return;
    if (auto sent = tx(std::make_shared<const jqb::Message>(screenshot_message(sid, answer))); !sent)
      NV_ERROR(LOG_TARGET, "Failed to send screenshot, {}", sent.error());
  });
}

bool take_pending(video_service::SourceKey key, const scrap::PixelBuffer* frame) {
  auto request = video_service::SCREENSHOT_REQUESTS().with(
      [&](auto& requests) -> std::optional<video_service::ScreenshotRequest> {
        auto it = requests.find(key);
        if (it == requests.end()) return std::nullopt;
        auto r = std::move(it->second);
        requests.erase(it);
        return r;
      });
  if (!request) return false;
  Answer answer;
  if (!frame) {
    if (!request->switched) {
      request->switched = true;
      video_service::SCREENSHOT_REQUESTS().with(
          [&](auto& requests) { requests.insert_or_assign(key, std::move(*request)); });
      return true;
    }
    answer = std::string("Please change codec and try again.");
  } else if (auto img = frame_to_rgba(*frame)) {
    answer = std::move(*img);
  } else {
    NV_ERROR(LOG_TARGET, "Failed to convert the pix format into rgba, {}", img.error());
    answer = "Convert pixfmt: " + img.error();
  }
  const bool switched = request->switched;
  send_screenshot(std::move(request->sid), std::move(request->tx), std::move(answer));
  return switched;
}

}  // namespace server::screenshot
