/*
 * Seals and opens stream frames with libsodium's secret box and builds the keys they use. A stream
 * gets its SessionKey from session_key_for, then encrypt or encrypt_into and decrypt or
 * decrypt_from step its counters and pass the value on to seal_at and open_at. Both ends have to
 * seal and open in the same order, because the counter is not sent with the frame. SecretKey owns
 * its bytes and zeroes them at the end of its life.
 */
#include "vexo_common/secure.h"

#include <sodium.h>

#include <cstring>

namespace vexo_common::secure {

namespace {

struct SecureSodiumInit {
  SecureSodiumInit() {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) std::abort();  // no safe way on without a working RNG
  }
};

// The function-local static runs the initialisation once, even when several threads arrive
// together; later calls cost little, so each user of libsodium's random, box and hash calls here
// makes one first.
void secure_ensure_sodium() { static SecureSodiumInit init; }

// An array without a terminating zero, so sizeof kLabel feeds exactly these 8 bytes to the hash.
// Both ends must use the same bytes or their derived keys differ.
constexpr char kLabel[8] = {'z', 'o', 'l', 't', '-', 's', 'p', 'l'};

// Writes the low byte first whatever the host's byte order, so both ends hash the same bytes: 1
// becomes 01 00 00 00.
void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyBytes> bytes) {
  std::memcpy(b_.data(), bytes.data(), kKeyBytes);
}

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyBytes) return Err("key must be 32 bytes, got " + std::to_string(bytes.size()));
  return SecretKey(std::span<const std::uint8_t, kKeyBytes>(bytes.data(), kKeyBytes));
}

SecretKey SecretKey::random() {
  secure_ensure_sodium();
  SecretKey k;
  randombytes_buf(k.b_.data(), kKeyBytes);
  return k;
}

SecretKey::SecretKey(const SecretKey& o) : b_(o.b_) {}
SecretKey& SecretKey::operator=(const SecretKey& o) {
  if (this != &o) b_ = o.b_;
  return *this;
}
// Moving an array only copies it, so the source has to be wiped explicitly or a second copy of the
// key would stay in memory.
SecretKey::SecretKey(SecretKey&& o) noexcept : b_(o.b_) { o.wipe(); }
SecretKey& SecretKey::operator=(SecretKey&& o) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &o) {
    b_ = o.b_;
    o.wipe();
  }
  return *this;
}
SecretKey::~SecretKey() { wipe(); }

// sodium_memzero is not optimised away, as a plain memset just before destruction could be.
void SecretKey::wipe() { sodium_memzero(b_.data(), b_.size()); }

bool SecretKey::operator==(const SecretKey& o) const {
  // Compares in constant time, so the duration does not tell how many leading bytes match.
  return sodium_memcmp(b_.data(), o.b_.data(), kKeyBytes) == 0;
}

// Any non-zero offer yields this build's own version: an offer of 3 still gives 1.
std::uint32_t choose_key_exchange_version(std::uint32_t offered, bool webrtc) {
  if (webrtc) return 0;
  return offered != 0 ? kKeyExchangeVersion : 0;
}

// Bytes 8 to 23 stay zero from the initialiser. Counter 258 (0x0102) gives 02 01 followed by 22
// zero bytes.
std::array<std::uint8_t, kNonceBytes> nonce_for(std::uint64_t seq) {
  std::array<std::uint8_t, kNonceBytes> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

void seal_at(const SecretKey& key, std::uint64_t seq, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  secure_ensure_sodium();
  const auto nonce = nonce_for(seq);
  crypto_secretbox_easy(out, plain.data(), plain.size(), nonce.data(), key.data());
}

void encrypt_into(SessionKey& key, std::span<const std::uint8_t> plain, std::uint8_t* out) {
  // Counting comes before sealing, so the first frame uses counter 1, as the first frame does on
  // the receiving side. Two calls on one SessionKey must not run at once, or they could share a
  // nonce.
  key.send_seq += 1;
  seal_at(key.send_key, key.send_seq, plain, out);
}

Bytes encrypt(SessionKey& key, std::span<const std::uint8_t> plain) {
  Bytes out(plain.size() + kSealOverhead);
  encrypt_into(key, plain, out.data());
  return out;
}

const SecretKey& opening_key(const SessionKey& key) { return key.recv_key ? *key.recv_key : key.send_key; }

Status open_at(const SecretKey& key, std::uint64_t seq, std::span<const std::uint8_t> sealed, Bytes& out) {
  secure_ensure_sodium();
  // Checked first because the subtraction below would wrap around for a shorter frame. A frame of
  // exactly 16 bytes passes and opens to an empty message.
  if (sealed.size() < kSealOverhead) return Err(kDecryptionError);
  const auto nonce = nonce_for(seq);
  out.resize(sealed.size() - kSealOverhead);
  if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0) {
    // The buffer was already resized for the plaintext, so it is emptied rather than handed back
    // with bytes that did not verify.
    out.clear();
    return Err(kDecryptionError);
  }
  return Ok();
}

Status decrypt(SessionKey& key, Bytes& frame) {
  if (frame.empty()) return Ok();
  // Advances even if opening then fails, so a caller cannot retry the same frame: the next call
  // expects the next counter.
  key.recv_seq += 1;
  // Opened into a scratch buffer so that a frame that fails keeps its bytes.
  Bytes plain;
  auto st = open_at(opening_key(key), key.recv_seq, frame, plain);
  if (st) frame = std::move(plain);
  return st;
}

Status decrypt_from(SessionKey& key, std::span<const std::uint8_t> sealed, Bytes& out) {
  if (sealed.empty()) {
    out.clear();
    return Ok();
  }
  key.recv_seq += 1;
  return open_at(opening_key(key), key.recv_seq, sealed, out);
}

Result<SecretKey> derive_direction_key(const SecretKey& shared, std::uint8_t direction,
                                       const KeyExchangeTranscript& t) {
  if (t.initiator_public_key.size() != 32 || t.acceptor_public_key.size() != 32) {
    return Err("key exchange transcript has a public key of the wrong length");
  }
  secure_ensure_sodium();
  std::uint8_t versions[8];
  put_u32le(versions, t.offered_version);
  put_u32le(versions + 4, t.chosen_version);
  crypto_generichash_state st;
  SecretKey out;
  // The shared key is the hash key; the direction byte is what makes the two results differ. Each
  // later field has a fixed length, so the fields need no separators, but their order is part of
  // the protocol.
  bool ok = crypto_generichash_init(&st, shared.data(), kKeyBytes, kKeyBytes) == 0 &&
            crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel) == 0 &&
            crypto_generichash_update(&st, &direction, 1) == 0 &&
            crypto_generichash_update(&st, versions, 4) == 0 &&
            crypto_generichash_update(&st, versions + 4, 4) == 0 &&
            crypto_generichash_update(&st, t.initiator_public_key.data(), 32) == 0 &&
            crypto_generichash_update(&st, t.acceptor_public_key.data(), 32) == 0 &&
            crypto_generichash_final(&st, out.data(), kKeyBytes) == 0;
  // The hash state depends on the shared key, so it is cleared on success and on failure alike,
  // before the result is looked at.
  sodium_memzero(&st, sizeof st);
  if (!ok) return Err("key derivation failed");
  return out;
}

Result<SessionKey> derive_session_keys(SecretKey shared, bool initiator, const KeyExchangeTranscript& t) {
  auto k1 = derive_direction_key(shared, 1, t);
  if (!k1) return k1.err();
  auto k2 = derive_direction_key(shared, 2, t);
  if (!k2) return k2.err();  // k1 and the shared key are wiped by their destructors
  shared.wipe();
  SessionKey key;
  // Key 1 carries initiator to acceptor, so it is the initiator's send key and the acceptor's
  // receive key. If both ends passed the same role, neither could open the other's frames.
  if (initiator) {
    key.send_key = std::move(*k1);
    key.recv_key = std::move(*k2);
  } else {
    key.send_key = std::move(*k2);
    key.recv_key = std::move(*k1);
  }
  return key;
}

Result<SessionKey> session_key_for(SecretKey shared, bool initiator, const KeyExchangeTranscript& t) {
  switch (t.chosen_version) {
    case 0: {
      SessionKey key;
      // recv_key stays empty, which makes opening_key fall back to send_key for received frames.
      key.send_key = std::move(shared);
      return key;
    }
    case 1:
      return derive_session_keys(std::move(shared), initiator, t);
    default:
      return Err("unsupported key exchange version " + std::to_string(t.chosen_version));
  }
}

}  // namespace vexo_common::secure
