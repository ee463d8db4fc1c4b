// Builds wire bytes field by field for the codec tests.
#pragma once

#include <cstdint>
#include <string>

#include "schema_test_util.h"

namespace codec_test {

using schema_test::hex;
using schema_test::same;
using schema_test::to_hex;

inline std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string tag(uint32_t number, uint32_t wire_type) {
  return varint((static_cast<uint64_t>(number) << 3) | wire_type);
}
// A varint field.
inline std::string vi(uint32_t number, uint64_t v) { return tag(number, 0) + varint(v); }
// A length-delimited field.
inline std::string ld(uint32_t number, const std::string& body) {
  return tag(number, 2) + varint(body.size()) + body;
}

}  // namespace codec_test
