// Fuzz target: what a peer or the "_pa" channel hands the audio code. The
// first byte picks the path: a "_pa" frame through the block reader and the
// encoder with its zero gate, or a peer message whose audio format builds a
// decoder that then decodes the rest of the input as packets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "ipc/pa_client.h"
#include "message.pb.h"
#include "server/services/audio_service.h"
#include "media/audio_playback.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protobuf runtime's lines on damaged messages would fill the run's
  // output: a fuzzer makes millions of them.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    static auto encoder = server::audio_service::Encoder::create();
    std::vector<float> scratch;
    auto block = ipc::pa::parse_block(rest, scratch);
    if (block.kind == ipc::pa::BlockKind::Sound && encoder) (void)(*encoder)->encode(block.samples);
    return 0;
  }
  // [format message length][format message][packets, each one length byte + bytes]
  if (rest.empty()) return 0;
  const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
  jqb::Message msg;
  if (!msg.ParseFromArray(rest.data() + 1, static_cast<int>(n)) || !msg.has_misc() || !msg.misc().has_audio_format())
    return 0;
  std::string error;
  auto decoder = media::audio_playback::PacketDecoder::create(msg.misc().audio_format(), error);
  if (!decoder) return 0;
  std::size_t at = 1 + n;
  while (at < rest.size()) {
    const std::size_t len = std::min<std::size_t>(rest[at], rest.size() - at - 1);
    (void)decoder->decode(std::string(reinterpret_cast<const char*>(rest.data() + at + 1), len));
    at += 1 + len;
  }
  return 0;
}
