// libFuzzer target over the program's links ("norvalis://..."), which any
// web page or other program may hand to it: the input is read as a link, its
// switch list and then the session request those switches make. Besides
// crashes and sanitizer reports it stops when a link asks for a session whose
// request loses the link's peer ID, or keeps a password the link asked to go
// without.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/common_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = app::parseUriLink(text);
  if (!link) return 0;
  if (link->scheme.empty()) std::abort();
  auto args = app::urlLinkToCmdArgs(*link);
  if (!args || args->empty()) return 0;
  if (args->size() < 2) std::abort();
  const app::UriRequest r = app::parseLaunchSwitches(*args);
  if (!r.type || r.id != (*args)[1]) std::abort();
  if (r.loginMethod == "request-approval" && r.password) std::abort();
  return 0;
}
