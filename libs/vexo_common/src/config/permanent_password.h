// The permanent password as stored: "01" + Base64 of the sealed hash text,
// where the hash text is "00" + Base64 of SHA-256(password bytes || salt bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexo_common::config::permanent_password {

inline constexpr const char* LOG_TARGET = "vexo_common::config::permanent_password";

// "00" followed by Base64 that decodes to exactly 32 bytes.
bool is_hash_text(std::string_view text);
// "00" + Base64 of password_proof::salted_hash(password, salt).
std::string hash_text(std::string_view password, std::string_view salt);
// A "01" text that unseals to a hash text.
bool is_valid_sealed_hash(std::string_view storage);

// HARD_OPTIONS "password" and "salt", each "" when absent.
std::pair<std::string, std::string> hard_password_and_salt();
bool is_preset_password();
bool is_valid_permanent_password_storage(std::string_view storage, bool salt_present);
std::optional<std::array<std::uint8_t, 32>> permanent_password_hash(std::string_view storage);
bool has_permanent_password();
bool is_permanent_password_preset();

}  // namespace vexo_common::config::permanent_password
