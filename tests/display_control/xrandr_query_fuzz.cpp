// Fuzz target over the reading of xrandr's listing: the first line of the
// input is the output name, the rest the listing. A mode that is found must
// come from a listing that names the output as connected.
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
  return 0;
}
