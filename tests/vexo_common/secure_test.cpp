/*
 * Pins the seal format and the key derivation by recomputing expected results with direct
 * libsodium calls, and checks what failures leave behind. The sealing tests pass one SessionKey
 * through successive encrypt or decrypt calls; its counters advance from call to call and give
 * each frame its nonce, so the order of calls matters. The derivation tests run a random shared
 * key and a transcript through both roles and compare the keys that come out.
 */
#include "vexo_common/secure.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

using namespace vexo_common::secure;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes secure_random_bytes(std::size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

KeyExchangeTranscript transcript() {
  KeyExchangeTranscript t;
  t.initiator_public_key = secure_random_bytes(32);
  t.acceptor_public_key = secure_random_bytes(32);
  t.offered_version = 1;
  t.chosen_version = 1;
  return t;
}

bool all_zero(const SecretKey& k) {
  for (auto b : k.bytes())
    if (b) return false;
  return true;
}

class Secure : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, as it is from the second test
  // on, so only a negative result is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

}  // namespace

TEST_F(Secure, SealsWithCounterNoncesFromOne) {
  SessionKey key;
  key.send_key = SecretKey::random();
  // A new key has send_seq 0 and encrypt steps it before building the nonce, so the first frame
  // uses 1.
  for (std::uint64_t seq = 1; seq <= 2; ++seq) {
    auto plain = bytes_of("frame " + std::to_string(seq));
    auto sealed = encrypt(key, plain);
    ASSERT_EQ(sealed.size(), plain.size() + kSealOverhead);
    EXPECT_EQ(key.send_seq, seq);
    // The nonce is the counter, little-endian, then 16 zero bytes.
    std::array<std::uint8_t, kNonceBytes> nonce{};
    // One byte is enough for counters 1 and 2; from 256 on the value would reach nonce[1] as well.
    nonce[0] = static_cast<std::uint8_t>(seq);
    EXPECT_EQ(nonce_for(seq), nonce);
    Bytes opened(plain.size());
    ASSERT_EQ(crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce.data(),
                                         key.send_key.data()),
              0);
    EXPECT_EQ(opened, plain);
  }
  auto empty = encrypt(key, {});
  EXPECT_EQ(empty.size(), kSealOverhead);
}

TEST_F(Secure, OpensInOrderAndRefusesShortOrForgedFrames) {
  SessionKey tx, rx;
  tx.send_key = SecretKey::random();
  // rx.recv_key stays unset, so decrypt opens with send_key, while recv_seq still counts
  // separately from send_seq.
  rx.send_key = tx.send_key;

  auto a = encrypt(tx, bytes_of("one"));
  // Sealing nothing still gives a frame of kSealOverhead bytes that takes counter 2, unlike the
  // zero-length keep-alive below.
  auto empty_sealed = encrypt(tx, {});
  auto b = encrypt(tx, bytes_of("three"));
  auto c = encrypt(tx, bytes_of("four"));

  ASSERT_TRUE(decrypt(rx, a).ok());
  EXPECT_EQ(a, bytes_of("one"));
  ASSERT_TRUE(decrypt(rx, empty_sealed).ok());
  EXPECT_TRUE(empty_sealed.empty());

  // An empty frame is a keep-alive: handed out as it is, no counter used.
  Bytes keep_alive;
  ASSERT_TRUE(decrypt(rx, keep_alive).ok());
  EXPECT_EQ(rx.recv_seq, 2u);

  // Anything shorter than the seal cannot be authentic: refused (a single
  // byte included), and its counter value is used up.
  for (std::size_t n : {1u, 2u, 15u}) {
    // Each length works on a copy: a refused frame uses up a counter value, and rx itself must
    // stay at 2 for the frames sealed with 3 and 4.
    SessionKey probe = rx;
    Bytes frame(n, 0x42);
    auto st = decrypt(probe, frame);
    ASSERT_FALSE(st.ok()) << n;
    EXPECT_EQ(st.error(), "decryption error");
    EXPECT_EQ(probe.recv_seq, rx.recv_seq + 1);
    EXPECT_EQ(frame, Bytes(n, 0x42));
  }

  // A forged frame fails and keeps its bytes; the next genuine frame still
  // opens because the counter moved on with it.
  Bytes forged = b;
  // "three" seals to 5 + 16 = 21 bytes with the tag in front, so index 20 is the last ciphertext
  // byte.
  forged[20] ^= 0x80;
  const Bytes before = forged;
  auto st = decrypt(rx, forged);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "decryption error");
  EXPECT_EQ(forged, before);
  // The forged frame used up counter 3, so rx now expects 4, the value c was sealed with.
  ASSERT_TRUE(decrypt(rx, c).ok());
  EXPECT_EQ(c, bytes_of("four"));
}

TEST_F(Secure, DirectionKeysMatchAcrossRolesAndBindTheTranscript) {
  auto t = transcript();
  const SecretKey shared = SecretKey::random();

  auto init = derive_session_keys(shared, true, t);
  auto acc = derive_session_keys(shared, false, t);
  ASSERT_TRUE(init.ok() && acc.ok());
  ASSERT_TRUE(init->recv_key && acc->recv_key);
  // The roles mirror each other: what one side sends with, the other receives with, while the two
  // directions use different keys.
  EXPECT_TRUE(init->send_key == *acc->recv_key);
  EXPECT_TRUE(*init->recv_key == acc->send_key);
  EXPECT_FALSE(init->send_key == init->recv_key.value());
  EXPECT_EQ(init->send_seq, 0u);
  EXPECT_EQ(init->recv_seq, 0u);

  // The digest is keyed BLAKE2b-256 over label, direction, both versions
  // (little-endian) and both public keys, 81 bytes in all.
  Bytes msg = bytes_of("zolt-spl");
  // Direction 1 is the one the initiator sends in, which is why the digest is compared with
  // init->send_key.
  msg.push_back(1);
  for (std::uint32_t v : {t.offered_version, t.chosen_version})
    for (int i = 0; i < 4; ++i) msg.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  msg.insert(msg.end(), t.initiator_public_key.begin(), t.initiator_public_key.end());
  msg.insert(msg.end(), t.acceptor_public_key.begin(), t.acceptor_public_key.end());
  // 8 label bytes + 1 direction byte + 2 * 4 version bytes + 2 * 32 key bytes = 81.
  ASSERT_EQ(msg.size(), 81u);
  std::array<std::uint8_t, 32> expect{};
  crypto_generichash(expect.data(), 32, msg.data(), msg.size(), shared.data(), 32);
  EXPECT_TRUE(init->send_key == SecretKey(expect));

  // Every input changes the key.
  auto k1 = derive_direction_key(shared, 1, t);
  ASSERT_TRUE(k1.ok());
  std::vector<KeyExchangeTranscript> variants(4, t);
  // Swapping the keys leaves the same bytes in another order, so this shows that each key is bound
  // to its role.
  std::swap(variants[0].initiator_public_key, variants[0].acceptor_public_key);
  variants[1].offered_version = 2;
  variants[2].chosen_version = 0;
  variants[3].acceptor_public_key[31] ^= 1;
  for (const auto& v : variants) {
    auto k = derive_direction_key(shared, 1, v);
    ASSERT_TRUE(k.ok());
    EXPECT_FALSE(*k == *k1);
  }
  auto k2 = derive_direction_key(shared, 2, t);
  ASSERT_TRUE(k2.ok());
  EXPECT_FALSE(*k2 == *k1);
}

TEST_F(Secure, BadTranscriptFailsAndTheSharedKeyIsWiped) {
  // One byte either side of the required 32, so both a short and a long key are refused.
  for (std::size_t len : {31u, 33u}) {
    auto t = transcript();
    t.acceptor_public_key = secure_random_bytes(len);
    SecretKey shared = SecretKey::random();
    auto r = derive_session_keys(std::move(shared), true, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "key exchange transcript has a public key of the wrong length");
    // Reading shared after the move is deliberate: the caller's object must hold only zeros even
    // though the derivation failed.
    EXPECT_TRUE(all_zero(shared));
  }
}

TEST_F(Secure, SessionKeyPerVersion) {
  auto t = transcript();
  const SecretKey shared = SecretKey::random();

  t.chosen_version = 0;
  auto v0 = session_key_for(shared, true, t);
  ASSERT_TRUE(v0.ok());
  // Version 0 uses the shared key itself, and the missing recv_key means one key serves both
  // directions.
  EXPECT_TRUE(v0->send_key == shared);
  EXPECT_FALSE(v0->recv_key.has_value());

  t.chosen_version = 1;
  auto v1 = session_key_for(shared, true, t);
  ASSERT_TRUE(v1.ok());
  EXPECT_TRUE(v1->recv_key.has_value());
  EXPECT_FALSE(v1->send_key == shared);

  t.chosen_version = 2;
  auto v2 = session_key_for(shared, true, t);
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error(), "unsupported key exchange version 2");
}

TEST_F(Secure, PrefersVersionOne) {
  struct Case {
    std::uint32_t offered;
    bool webrtc;
    std::uint32_t chosen;
  };
  // An offer above 1 is capped, so 7 gives 1, and webrtc forces 0 even when 1 is offered.
  for (auto c : {Case{1, false, 1}, Case{7, false, 1}, Case{0, false, 0}, Case{1, true, 0}}) {
    EXPECT_EQ(choose_key_exchange_version(c.offered, c.webrtc), c.chosen) << c.offered << " " << c.webrtc;
  }
}
