#include "vexo_common/password_proof.h"

#include <sodium.h>

#include <cstdlib>

namespace vexo_common::password_proof {

Hash32 sha256_concat(std::string_view a, std::string_view b) {
  if (sodium_init() < 0) std::abort();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  Hash32 out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash32 salted_hash(std::string_view password, std::string_view salt) { return sha256_concat(password, salt); }

Hash32 proof(std::string_view salted, std::string_view challenge) { return sha256_concat(salted, challenge); }

Hash32 proof(const Hash32& salted, std::string_view challenge) { return proof(as_view(salted), challenge); }

bool check_proof(std::string_view answer, const Hash32& salted, std::string_view challenge) {
  if (answer.size() != 32) return false;
  const Hash32 want = proof(salted, challenge);
  return sodium_memcmp(want.data(), answer.data(), 32) == 0;
}

bool check_password(std::string_view answer, std::string_view password, std::string_view salt,
                    std::string_view challenge) {
  if (password.empty()) return false;
  return check_proof(answer, salted_hash(password, salt), challenge);
}

}  // namespace vexo_common::password_proof
