// libFuzzer target over the VP8 and VP9 decoders as a client runs them on
// what a peer sends: the first byte picks the codec (its low bit) and the
// rest is a list of packets (each a 16-bit big-endian length and its bytes)
// handed to the decoder as one frame, then each packet again as a frame of
// its own, with the picture converted for the UI. Besides crashes and
// sanitizer reports it stops when a picture comes out whose buffer does not
// match its size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_records.h"
#include "scrap/common/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool vp9 = data[0] & 1;
  std::vector<std::string> packets;
  for (auto p : norvalis_test::length_prefixed(data + 1, size - 1, 8))
    packets.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  scrap::codec::Decoder dec(vp9 ? scrap::codec::CodecFormat::VP9 : scrap::codec::CodecFormat::VP8);
  if (!dec.valid()) std::abort();
  scrap::codec::RgbImage rgb;
  rgb.align = 64;
  auto frames = [vp9](jqb::VideoFrame& f) { return vp9 ? f.mutable_vp9s() : f.mutable_vp8s(); };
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
  return 0;
}
