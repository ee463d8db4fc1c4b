// libFuzzer target over the AV1 decoder as a client runs it on what a peer
// sends: the input is a list of packets (each a 16-bit big-endian length and
// its bytes), run as decoder_fuzz.h describes.
#include <cstdint>
#include <string>
#include <vector>

#include "decoder_fuzz.h"
#include "fuzz_records.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  norvalis_test::allow_whole_frames(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> packets;
  for (auto p : norvalis_test::length_prefixed(data, size, 8))
    packets.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  norvalis_test::decode_packets(scrap::codec::CodecFormat::AV1, packets,
                                [](jqb::VideoFrame& f) { return f.mutable_av1s(); });
  return 0;
}
