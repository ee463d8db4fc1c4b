// Sealing of stored secrets with a key rebuilt from the machine's unique ID.
// The host's password policy (temporary password, approve mode) is in
// password_policy.h.
//
// Sealed bytes: version byte 1, a 24-byte random nonce, then the
// crypto_secretbox_easy output. Sealed text: a two-character version prefix
// ("00" for a sealed secret, "01" for the sealed permanent-password hash)
// followed by the padded standard Base64 of the sealed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace vexo_common::password_security {

using Bytes = std::vector<std::uint8_t>;

// ---- machine key ----------------------------------------------------------

// The machine's unique ID (the text of /var/lib/dbus/machine-id, else
// /etc/machine-id, trimmed). Cached once read. When neither file can be read
// the public key of the device key pair stands in (not cached), and the error
// is logged at most 30 times per process.
Bytes get_machine_uid();

// Test-only: the files get_machine_uid reads, in order. Also empties the
// cache and the error counter. Pass an empty list to make the ID unreadable.
void set_machine_id_files_for_tests(std::vector<std::string> files);
// Test-only: empties MACHINE_UID and the error counter, and restores the
// system machine-ID files.
void reset_machine_uid_for_tests();

// ---- sealing ------------------------------------------------------------

// Seals (seal = true) or unseals bytes with the machine key. Unsealing tries
// the current layout, then the older all-zero-nonce layout, then both again
// with a key made from the device public key. Failure has no text.
std::optional<Bytes> symmetric_crypt(const Bytes& data, bool seal);

// Strict standard Base64 with padding; nullopt on any error.
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t len);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }

// True for at least 3 bytes starting "00" whose rest decodes to >= 16 bytes.
bool looks_sealed(std::string_view text);

struct Unsealed {
  std::string text;
  bool unsealed = false;     // the input was sealed and opened
  bool store_again = false;  // the value is not in its stored form: write it back
};
struct UnsealedBytes {
  Bytes bytes;
  bool unsealed = false;
  bool store_again = false;
};

// Unseals a "00" sealed text. A text that looks sealed but does not open is
// returned unchanged with store_again false, so callers never overwrite it.
Unsealed decrypt_str_or_original(std::string_view text, std::string_view current_version);
// Unseals a "01" sealed text (the permanent-password hash).
Unsealed decrypt_str_v01_or_original(std::string_view text);
UnsealedBytes decrypt_vec_or_original(const Bytes& data, std::string_view current_version);

// Maximum length (in Unicode scalar values) of a text sealed by
// encrypt_str_or_original.
inline constexpr std::size_t MAX_SEALED_TEXT_CHARS = 128;

// Seals a text as "00". A text that already looks sealed is returned
// unchanged (and "Duplicate encryption!" logged); the empty text gives "".
// A text longer than 128 characters, or a failure of the sealing itself, is an
// error: a secret is never handed back for storing in the clear.
Result<std::string> encrypt_str_or_original(std::string_view text);
// Byte form: version "00" seals, any other version returns the bytes
// unchanged; more than max_len bytes, or a sealing failure, is an error.
Result<Bytes> encrypt_vec_or_original(const Bytes& data, std::string_view version, std::size_t max_len);
// Keeps `previous` when it is a sealed text of `clear`, else seals anew.
Result<std::string> encrypt_str_or_keep(std::string_view clear, std::string_view previous);

// Seals a text under the "01" prefix (used for the permanent-password hash).
Result<std::string> encrypt_str_v01(std::string_view text);

// Strict UTF-8 check (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t utf8_char_count(std::string_view text);
// Lossy UTF-8 decode: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vexo_common::password_security
