// UTF-8 text as the platform layer reads it from the system (command lines,
// process names, command output): made valid, lower-cased and counted with
// GLib's Unicode tables. The lowest piece of the layer, which every other
// part of it uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::linux {

// The text with invalid UTF-8 sequences (and NUL bytes) replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// Full Unicode lower-casing of UTF-8 text (invalid bytes are replaced first).
std::string to_lower_utf8(std::string_view text);
// Number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace platform::linux
