// The parsers of what a proxy sends back: the head of the answer to an HTTP
// CONNECT and the SOCKS5 replies. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vexo_common/proxy.h"
#include "vexo_common/socks5.h"

namespace proxy = vexo_common::proxy;
namespace socks5 = vexo_common::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0: {
      // Arriving in one piece and then ending, and byte by byte.
      (void)proxy::scan_connect_response(text, true);
      for (std::size_t n = 0; n <= text.size(); ++n) {
        auto r = proxy::scan_connect_response(text.substr(0, n), false);
        if (r && *r && **r > n) __builtin_trap();
        if (r) break;
      }
      break;
    }
    case 1: {
      auto len = socks5::connect_reply_length(rest);
      if (len && *len && **len < 5) __builtin_trap();
      break;
    }
    default:
      (void)socks5::parse_method_reply(rest.first(std::min<std::size_t>(rest.size(), 2)), true);
      (void)socks5::parse_auth_reply(rest);
      (void)proxy::check_connect_head(text);
      break;
  }
  return 0;
}
