// libFuzzer target over the H.264 and H.265 decoders (FFmpeg's, through the
// native RAM decoder) as a client runs them on what a peer sends: the first
// byte picks the codec (its low bit), the rest is a list of packets (each a
// 16-bit big-endian length and its bytes), run as decoder_fuzz.h describes.
// Hardware codecs are off, so the software decoders serve on any machine.
#include <cstdint>
#include <string>
#include <vector>

#include "decoder_fuzz.h"
#include "fuzz_records.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  scrap::codec::HostProbe probe;
  probe.option = [](const std::string& key) { return key == "enable-hwcodec" ? std::string("N") : std::string(); };
  scrap::codec::set_host_probe(probe);
  norvalis_test::allow_whole_frames(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> packets;
  for (auto p : norvalis_test::length_prefixed(data + 1, size - 1, 8))
    packets.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  if (data[0] & 1)
    norvalis_test::decode_packets(scrap::codec::CodecFormat::H265, packets,
                                  [](jqb::VideoFrame& f) { return f.mutable_h265s(); });
  else
    norvalis_test::decode_packets(scrap::codec::CodecFormat::H264, packets,
                                  [](jqb::VideoFrame& f) { return f.mutable_h264s(); });
  return 0;
}
