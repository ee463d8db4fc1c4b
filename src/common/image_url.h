#pragma once

#include <string>
#include <string_view>

namespace common {

// A peer-supplied image (the login's avatar) as the connection-manager window
// may show it: the trimmed text when it is an inline PNG, JPEG, GIF or WebP
// data URL with a plain Base64 payload, else "".
std::string image_data_url(std::string_view text);

}  // namespace common
