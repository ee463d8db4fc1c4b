// Fuzz target over the reading of xrandr's listing: the first line of the
// input is the output name, the rest the listing. A mode that is found must
// come from a listing that names the output as connected; the mode list of
// an output (named literally here, so that the fuzzer explores the listing,
// not the expression) holds each mode once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/xrandr_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string name = input.substr(0, nl);
  const std::string listing = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  const auto mode = platform::linux::current_mode_of(listing, name);
  if (mode) {
    if (name.empty()) std::abort();
    if (listing.find(name) == std::string::npos || listing.find("connected") == std::string::npos) std::abort();
  }
  auto modes = platform::linux::parse_xrandr_resolutions(listing, "HDMI-1");
  if (!modes.empty() && listing.find("HDMI-1") == std::string::npos) std::abort();
  std::sort(modes.begin(), modes.end());
  if (std::adjacent_find(modes.begin(), modes.end()) != modes.end()) std::abort();
  return 0;
}
