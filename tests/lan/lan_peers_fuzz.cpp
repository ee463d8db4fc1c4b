// The "_lan_peers" file reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexo_common/config/lan_peers.h"

// Parses arbitrary bytes, then writes out any accepted record and parses that text again; results
// are discarded, so only crashes or sanitizer reports count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rec = vexo_common::config::LanPeers::from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (rec) {
    auto text = rec->to_toml();
    if (text) (void)vexo_common::config::LanPeers::from_toml(*text);
  }
  return 0;
}
