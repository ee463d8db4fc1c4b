// The language tables of the user interface: constant (key, text) pairs
// compiled into the library, one array per language.
#pragma once

#include <span>
#include <string_view>

namespace lang {

struct TextPair {
  std::string_view key;
  std::string_view text;
};

// The English table; the fall-back of every other language.
std::span<const TextPair> english_pairs();

}  // namespace lang
