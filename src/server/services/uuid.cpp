#include "server/services/uuid.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>

namespace server {

std::optional<std::string> uuid_text(const std::string& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    out.append(hex, 2);
  }
  return out;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return *uuid_text(std::string(reinterpret_cast<const char*>(b), sizeof b));
}

}  // namespace server
