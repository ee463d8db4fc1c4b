// libFuzzer target over the AV1 decoder as a client runs it on what a peer
// sends: the input is a list of packets (each a 16-bit big-endian length and
// its bytes) handed to the decoder set as one frame, then each packet again
// as a frame of its own, with the picture converted for the UI. Besides
// crashes and sanitizer reports it stops when a picture comes out whose
// buffer does not match its size.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "scrap/common/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> packets;
  for (size_t at = 0; at + 2 <= size && packets.size() < 8;) {
    const size_t len = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    packets.emplace_back(reinterpret_cast<const char*>(data + at + 2), len);
    at += 2 + len;
  }
  scrap::codec::Decoder dec(scrap::codec::CodecFormat::AV1);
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
  for (const auto& p : packets) all.mutable_av1s()->add_frames()->set_data(p);
  check(all);
  for (const auto& p : packets) {
    jqb::VideoFrame one;
    one.mutable_av1s()->add_frames()->set_data(p);
    check(one);
  }
  return 0;
}
