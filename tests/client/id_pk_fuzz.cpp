// libFuzzer target over the signed identity record a peer or the rendezvous
// server sends: the input is read as a record, and, signed with a fixed key,
// as a signed record checked with that key, and unsigned against it. A record
// read must write back to bytes that read as the same record, the signed
// reading must agree with the plain one (and demand a 32-byte `pk`), and no
// input may pass the check of a key that did not sign it.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/legs/handshake.h"

namespace {

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

const Keys& keys() {
  static const Keys k = [] {
    if (sodium_init() < 0) std::abort();
    Keys out;
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(out.pk, out.sk, seed);
    return out;
  }();
  return k;
}

bool same(const client::IdPk& a, const client::IdPk& b) {
  return a.id == b.id && a.pk == b.pk && a.dtls_fingerprint == b.dtls_fingerprint &&
         a.max_kx_version == b.max_kx_version && a.sign_pk == b.sign_pk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Keys& k = keys();
  auto plain = client::parse_id_pk(in);
  if (plain) {
    const auto again = client::parse_id_pk(client::encode_id_pk(*plain));
    if (!again || !same(*plain, *again)) std::abort();
  }
  // Unsigned bytes never pass the key's check.
  if (client::decode_id_pk(in, std::span<const std::uint8_t>(k.pk, sizeof k.pk))) std::abort();

  std::vector<std::uint8_t> signed_record(crypto_sign_BYTES + size);
  unsigned long long n = 0;
  crypto_sign(signed_record.data(), &n, data, size, k.sk);
  signed_record.resize(n);
  auto checked = client::decode_id_pk(signed_record, std::span<const std::uint8_t>(k.pk, sizeof k.pk));
  const bool expect = plain && plain->pk.size() == 32;
  if (bool(checked) != expect) std::abort();
  if (checked && !same(*checked, *plain)) std::abort();
  // A key of the wrong length is refused, not read past.
  if (client::decode_id_pk(signed_record, std::span<const std::uint8_t>(k.pk, sizeof k.pk - 1))) std::abort();
  return 0;
}
