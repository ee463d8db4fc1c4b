// Small helpers shared across the support library and the core: the numeric
// form of a version text, a 15-bit random number and proxy-address parsing.
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace vexo_common {

// "1.2.3" -> 1002030, "1.2.3-4" -> 1002034: each dotted piece shifts the
// number by three decimal places, the last one counts ten times, and a
// numeric build number after "-" is added. Unparsable pieces count as 0.
std::int64_t version_to_number(std::string_view version);

// A random number from 0 to 32767 for small random choices and identifiers,
// drawn from the system's cryptographic generator.
std::uint32_t time_seeded_rand15();

// Parses a proxy address into a URL. Errors: "The url parse error: <reason>"
// when it is not an absolute URL, "The url is error: <url>" when it has no host.
Result<boost::urls::url> into_proxy_url(std::string_view text);

}  // namespace vexo_common
