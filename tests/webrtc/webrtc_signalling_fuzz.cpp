// Fuzz target over what a WebRTC peer sends before the channel exists and the
// fragments it sends after: the first byte picks the reader, the rest is the
// text or the fragment sequence (split at 0xff bytes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexo_common/webrtc/fragments.h"
#include "vexo_common/webrtc/signalling.h"

using namespace vexo_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto d = decode_webrtc_endpoint(text)) (void)read_description(*d);
      (void)offer_accepts_all_candidates(text);
      break;
    case 1:
      (void)fingerprint_from_sdp(text);
      (void)strip_candidates(text);
      break;
    case 2:
      (void)candidate_from_json(text);
      (void)pair_text_is_relayed(text);
      (void)pair_text_remote_is_ipv6(text);
      break;
    case 3:
      (void)parse_ice_servers(text);
      break;
    default: {
      Reassembler r;
      std::size_t start = 1;
      for (std::size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == 0xff) {
          if (i > start) {
            auto out = r.feed(Bytes(data + start, data + i), 1000);
            if (!out) return 0;
          }
          start = i + 1;
        }
      }
    }
  }
  return 0;
}
