// The password proof of a login, the same on both sides and in the store.
//
// The host keeps (or derives from the clear password) the salted hash
// SHA-256(password ‖ salt) and sends the peer its salt and a fresh challenge;
// the client derives the same salted hash from the typed password (or uses a
// stored one) and answers SHA-256(salted ‖ challenge). The store keeps a
// permanent password as "00" + Base64 of the salted hash.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vexo_common::password_proof {

using Hash32 = std::array<std::uint8_t, 32>;

// SHA-256 of a followed by b.
Hash32 sha256_concat(std::string_view a, std::string_view b);
// SHA-256(password ‖ salt).
Hash32 salted_hash(std::string_view password, std::string_view salt);
// SHA-256(salted ‖ challenge): what the login request carries. `salted` is
// the raw salted hash (32 bytes from salted_hash, or stored bytes).
Hash32 proof(std::string_view salted, std::string_view challenge);
Hash32 proof(const Hash32& salted, std::string_view challenge);
// Whether `answer` is the proof of `salted` for `challenge`; a wrong length
// never is. Compared in constant time.
bool check_proof(std::string_view answer, const Hash32& salted, std::string_view challenge);
// False for an empty password; else check_proof of its salted hash.
bool check_password(std::string_view answer, std::string_view password, std::string_view salt,
                    std::string_view challenge);

// The bytes of a hash as a string view (for feeding it to the next step).
inline std::string_view as_view(const Hash32& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

}  // namespace vexo_common::password_proof
