// Sealing of stream frames after a key exchange: XSalsa20-Poly1305 secret box
// per frame, nonce = per-direction frame counter (8 bytes little-endian, then
// 16 zero bytes), combined form on the wire (16-byte tag, then ciphertext).
// Nothing but the counters ties a frame to its nonce, so both sides count
// frames; a receiver that fails to open one frame is out of step for good and
// its stream must be closed.
//
// Key schedules:
//  - version 1: one key per direction, a keyed BLAKE2b-256 over the shared key
//    bound to both public keys and both version numbers;
//  - version 0: the shared key seals both directions, and both sides count
//    from 1, so the two directions reuse nonces under one key. It is kept only
//    for peers and servers that offer nothing newer (see
//    choose_key_exchange_version).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::secure {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
// A sealed frame is this much longer than the message it carries.
inline constexpr std::size_t kSealOverhead = 16;

inline constexpr const char* kDecryptionError = "decryption error";

// 32 bytes of key material, overwritten with zeros when destroyed, replaced or
// moved from.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kKeyBytes> bytes);
  // Fails unless exactly 32 bytes are given.
  static Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
  static SecretKey random();
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  SecretKey(SecretKey&& o) noexcept;
  SecretKey& operator=(SecretKey&& o) noexcept;
  ~SecretKey();

  const std::uint8_t* data() const { return b_.data(); }
  std::uint8_t* data() { return b_.data(); }
  std::span<const std::uint8_t, kKeyBytes> bytes() const { return b_; }
  void wipe();
  bool operator==(const SecretKey& o) const;

 private:
  std::array<std::uint8_t, kKeyBytes> b_{};
};

// The sealing state of one stream.
struct SessionKey {
  SecretKey send_key;               // seals; also opens when recv_key is absent
  std::uint64_t send_seq = 0;       // frames sealed so far
  std::uint64_t recv_seq = 0;       // frames opened or tried so far
  std::optional<SecretKey> recv_key;  // version 1 only
};

// What both ends of one key exchange agree on besides the shared key.
struct KeyExchangeTranscript {
  Bytes initiator_public_key;  // box public key of the side that connected
  Bytes acceptor_public_key;   // box public key of the side that accepted
  std::uint32_t offered_version = 0;
  std::uint32_t chosen_version = 0;
};

// The newest key-exchange version this build speaks.
inline constexpr std::uint32_t kKeyExchangeVersion = 1;

// The version the connecting side picks from what the accepting side offered:
// version 1 whenever it is offered; 0 only for a peer or server that offers
// nothing newer, and on WebRTC legs, which the data channel's DTLS protects
// and which this layer never seals.
std::uint32_t choose_key_exchange_version(std::uint32_t offered, bool webrtc);

// The 24-byte nonce of a frame counter.
std::array<std::uint8_t, kNonceBytes> nonce_for(std::uint64_t seq);

// Seals one outgoing message: advances send_seq and returns tag + ciphertext
// (plain.size() + 16 bytes).
Bytes encrypt(SessionKey& key, std::span<const std::uint8_t> plain);
// The same, writing the sealed bytes to `out`, which must hold
// plain.size() + 16 bytes (may not overlap `plain`).
void encrypt_into(SessionKey& key, std::span<const std::uint8_t> plain, std::uint8_t* out);

// Opens one received frame in place. An empty frame is a keep-alive that
// carries nothing: it is left as it is and does not use a counter value. Any
// other frame advances recv_seq before it is checked; a frame shorter than
// the seal, or one whose tag does not verify, fails with "decryption error"
// and keeps its bytes.
Status decrypt(SessionKey& key, Bytes& frame);
// The same for a frame that is still in a receive buffer: on success `out`
// holds the plaintext.
Status decrypt_from(SessionKey& key, std::span<const std::uint8_t> sealed, Bytes& out);

// The key that opens received frames: the receive key of version 1, the
// shared key of version 0.
const SecretKey& opening_key(const SessionKey& key);
// Sealing and opening under a counter value already taken from the stream's
// counters (for frames sealed or opened away from the stream's own thread):
// the same bytes as encrypt_into and decrypt_from with that value. `sealed`
// must be at least kSealOverhead bytes long.
void seal_at(const SecretKey& key, std::uint64_t seq, std::span<const std::uint8_t> plain, std::uint8_t* out);
Status open_at(const SecretKey& key, std::uint64_t seq, std::span<const std::uint8_t> sealed, Bytes& out);

// One direction key of version 1 (direction 1: initiator to acceptor,
// 2: acceptor to initiator).
Result<SecretKey> derive_direction_key(const SecretKey& shared, std::uint8_t direction,
                                       const KeyExchangeTranscript& transcript);
// Both direction keys, arranged for this side's role. The shared key is wiped
// whether or not this succeeds.
Result<SessionKey> derive_session_keys(SecretKey shared, bool initiator,
                                       const KeyExchangeTranscript& transcript);

// The sealing state that a framed or WebSocket stream installs for the
// transcript's chosen version: 0 the shared key alone, 1 the derived
// per-direction keys; any other version fails with
// "unsupported key exchange version N". The shared key is wiped on every path.
Result<SessionKey> session_key_for(SecretKey shared, bool initiator,
                                   const KeyExchangeTranscript& transcript);

}  // namespace vexo_common::secure
