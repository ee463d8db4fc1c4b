// The digests both the grants and the authentication settings' scope are made
// of: SHA-256 over compact JSON text, compared in constant time. They sit
// below both so that the settings need nothing of the grants' storage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trusted_devices {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(const std::uint8_t* data, std::size_t len);
inline Digest sha256(std::string_view s) { return sha256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
bool digest_equal(const Digest& a, const Digest& b);  // constant time

// A JSON string literal of `s`, as the compact stored and digested forms write it.
std::string json_string(std::string_view s);

}  // namespace trusted_devices
