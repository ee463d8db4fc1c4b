// Varint and tag primitives shared by the wire check, the rewriter and the
// ordered writer. Internal to the codec.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace base::protos::detail {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

enum class ReadStatus { Ok, Eof, Bad };

inline constexpr size_t varint_size(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// A varint of at most kBytes bytes whose last byte is at most kLastMax: the
// bits past the width of T must be zero.
template <class T, int kBytes, uint8_t kLastMax>
inline ReadStatus read_varint(const uint8_t*& p, const uint8_t* end, T& out) {
  if (p < end && *p < 0x80) {
    out = *p++;
    return ReadStatus::Ok;
  }
  T v = 0;
  for (int i = 0; i < kBytes; ++i) {
    if (p >= end) return ReadStatus::Eof;
    T b = *p++;
    if (i == kBytes - 1) {
      if (b > kLastMax) return ReadStatus::Bad;
      out = v | (b << (7 * i));
      return ReadStatus::Ok;
    }
    v |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return ReadStatus::Ok;
    }
  }
  return ReadStatus::Bad;  // not reached
}

// A varint of at most ten bytes whose tenth byte is 0 or 1.
inline ReadStatus read_varint64(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  return read_varint<uint64_t, 10, 1>(p, end, out);
}

// A varint of at most five bytes whose fifth byte is at most 15.
inline ReadStatus read_varint32(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  return read_varint<uint32_t, 5, 15>(p, end, out);
}

inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void append_varint(std::string& out, uint64_t v) {
  uint8_t buf[10];
  uint8_t* e = put_varint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(e - buf));
}

}  // namespace base::protos::detail
