// What the video decoders' fuzz targets share: a peer's packets handed to a
// decoder of one format as one frame, then each packet again as a frame of
// its own, with the picture converted for the UI in turn to both layouts.
// Besides crashes and sanitizer reports it stops when a picture comes out
// whose buffer does not match its size.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_setup.h"
#include "scrap/common/codec.h"

namespace norvalis_test {

// libFuzzer makes no input longer than 4,096 bytes (or the longest one of the
// corpus) unless told, which cuts every keyframe of a real size short. The
// targets' own Initialize gives a run room for several whole packets of the
// largest size a record holds (64 KiB) unless its command line sets
// -max_len itself.
inline constexpr std::size_t kWholeFramesMaxLen = 256 * 1024;

inline void allow_whole_frames(int* argc, char*** argv) {
  default_flag(argc, argv, "-max_len=" + std::to_string(kWholeFramesMaxLen));
}

// `frames` picks the frame list of the format in a VideoFrame.
inline void decode_packets(scrap::codec::CodecFormat format, const std::vector<std::string>& packets,
                           jqb::EncodedVideoFrames* (*frames)(jqb::VideoFrame&)) {
  scrap::codec::Decoder dec(format);
  if (!dec.valid()) std::abort();
  scrap::codec::RgbImage rgb;
  rgb.align = 64;
  auto check = [&](const jqb::VideoFrame& frame) {
    auto r = dec.decode_video_frame(frame, rgb, nullptr);
    if (r && *r && rgb.raw.size() != rgb.stride() * rgb.h) std::abort();
    rgb.fmt = rgb.fmt == scrap::codec::ImageFormat::ARGB ? scrap::codec::ImageFormat::Raw
                                                         : scrap::codec::ImageFormat::ARGB;
  };
  jqb::VideoFrame all;
  for (const auto& p : packets) frames(all)->add_frames()->set_data(p);
  check(all);
  for (const auto& p : packets) {
    jqb::VideoFrame one;
    frames(one)->add_frames()->set_data(p);
    check(one);
  }
}

}  // namespace norvalis_test
