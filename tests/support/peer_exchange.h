// The test peer's side of a host connection's signed key exchange, with
// knobs for the ways a peer can get it wrong, and the proof a peer gives of
// the host's password: for tests that talk to a host server themselves.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/result.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"

namespace testsupport {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;

// What the host signed.
struct IdAndKey {
  std::string id;
  std::string box_public_key;
  std::string fingerprint;
  std::uint64_t version = 0;
  std::string sign_public_key;  // the host's long-term signing key
};

inline std::optional<IdAndKey> parse_id_and_key(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return std::nullopt;
  IdAndKey out;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    switch (f.number()) {
      case 1: out.id = f.length_delimited(); break;
      case 2: out.box_public_key = f.length_delimited(); break;
      case 3: out.fingerprint = f.length_delimited(); break;
      case 4: out.version = f.varint(); break;
      case 5: out.sign_public_key = f.length_delimited(); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// How the test peer answers the host's SignedId.
struct ClientPlan {
  enum class Reply {
    Normal,         // a correct PublicKey
    Garbage,        // bytes that are no Message
    WrongType,      // a Message of another kind
    EmptyKey,       // asymmetric_value empty (signature not accepted)
    ShortKey,       // asymmetric_value of 31 bytes
    BadBox,         // 48 bytes that do not open
    TinyBox,        // 10 bytes
    EmptyPlaintext, // a box of 16 bytes that opens to nothing
    Close,          // closes the stream instead of answering
    Silent,         // reads the SignedId and then waits
  };
  Reply reply = Reply::Normal;
  std::uint32_t version = 1;  // kx_version sent
  // The host's signing public key; when set the signature must verify.
  std::vector<std::uint8_t> host_public_key;
};

struct ClientResult {
  IdAndKey signed_fields;
  bool keyed = false;  // the client installed its key
};

inline Task<Result<ClientResult>> client_exchange(Stream& s, ClientPlan plan) {
  auto frame = co_await s.next();
  if (!frame) co_return frame.err();
  if (!*frame) co_return Err("host closed before SignedId");
  auto msg = base::protos::decode_message(std::string(frame->value().begin(), frame->value().end()));
  if (!msg || !msg->has_signed_id()) co_return Err("first message is not SignedId");
  const std::string& sm = msg->signed_id().id();
  if (sm.size() < crypto_sign_BYTES) co_return Err("signed id too short");
  std::string inner(sm.size() - crypto_sign_BYTES, '\0');
  if (!plan.host_public_key.empty()) {
    unsigned long long n = 0;
    if (crypto_sign_open(reinterpret_cast<unsigned char*>(inner.data()), &n,
                         reinterpret_cast<const unsigned char*>(sm.data()), sm.size(),
                         plan.host_public_key.data()) != 0) {
      co_return Err("signature does not verify");
    }
  } else {
    inner = sm.substr(crypto_sign_BYTES);
  }
  auto fields = parse_id_and_key(inner);
  if (!fields || fields->box_public_key.size() != crypto_box_PUBLICKEYBYTES) co_return Err("bad IdAndKey");
  ClientResult result;
  result.signed_fields = *fields;

  using R = ClientPlan::Reply;
  if (plan.reply == R::Close) {
    s.close();
    co_return result;
  }
  if (plan.reply == R::Silent) {
    (void)co_await s.next();
    co_return result;
  }
  if (plan.reply == R::Garbage) {
    std::vector<std::uint8_t> garbage(3, 0xFF);
    (void)co_await s.send_bytes(std::move(garbage));
    (void)co_await s.next();
    co_return result;
  }
  jqb::Message answer;
  if (plan.reply == R::WrongType) {
    answer.mutable_misc()->set_stop_service(true);
    (void)co_await vexo_common::stream::send(s, answer);
    (void)co_await s.next();
    co_return result;
  }

  std::vector<std::uint8_t> my_pk(crypto_box_PUBLICKEYBYTES), my_sk(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(my_pk.data(), my_sk.data());
  // (A Result, not the key itself: g++ 12 cannot place a class holding an
  // array in a coroutine frame from a returned prvalue.)
  std::vector<std::uint8_t> raw_key(32);
  randombytes_buf(raw_key.data(), raw_key.size());
  auto key = vexo_common::secure::SecretKey::from_bytes(raw_key);
  const std::vector<std::uint8_t> nonce(crypto_box_NONCEBYTES, 0);
  const auto* host_eph = reinterpret_cast<const unsigned char*>(fields->box_public_key.data());
  std::string sealed;
  if (plan.reply == R::EmptyPlaintext) {
    sealed.resize(crypto_box_MACBYTES);
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()), nullptr, 0, nonce.data(), host_eph,
                        my_sk.data()) != 0) {
      co_return Err("crypto_box_easy failed");
    }
  } else if (plan.reply == R::BadBox) {
    sealed.assign(48, '\x5a');
  } else if (plan.reply == R::TinyBox) {
    sealed.assign(10, '\x5a');
  } else {
    sealed.resize(crypto_box_MACBYTES + 32);
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()), key->data(), 32, nonce.data(), host_eph,
                        my_sk.data()) != 0) {
      co_return Err("crypto_box_easy failed");
    }
  }
  auto* pk = answer.mutable_public_key();
  if (plan.reply == R::ShortKey) {
    pk->set_asymmetric_value(std::string(31, '\x01'));
  } else if (plan.reply != R::EmptyKey) {
    pk->set_asymmetric_value(std::string(my_pk.begin(), my_pk.end()));
  }
  pk->set_symmetric_value(sealed);
  pk->set_kx_version(plan.version);
  if (auto st = co_await vexo_common::stream::send(s, answer); !st) co_return st.err();
  if (plan.reply != R::Normal) {
    (void)co_await s.next();  // the host refuses and closes
    co_return result;
  }
  vexo_common::secure::KeyExchangeTranscript t;
  t.initiator_public_key.assign(my_pk.begin(), my_pk.end());
  t.acceptor_public_key.assign(fields->box_public_key.begin(), fields->box_public_key.end());
  t.offered_version = static_cast<std::uint32_t>(fields->version);
  t.chosen_version = plan.version;
  if (auto st = s.set_key(std::move(*key), true, t); !st) co_return st.err();
  result.keyed = true;
  co_return result;
}

// The login's answer to the host's challenge for `password`.
inline std::string password_proof(const std::string& password, const jqb::Hash& hash) {
  namespace pp = vexo_common::password_proof;
  return std::string(pp::as_view(pp::proof(pp::salted_hash(password, hash.salt()), hash.challenge())));
}

// Logs in with `password` on a keyed stream: waits for the host's challenge,
// sends a login request that `fill` gives its kind (a desktop session when it
// adds nothing) and returns the host's answer with its peer information; an
// error text when there is no challenge or answer, or the login is refused.
template <class Fill>
Task<Result<jqb::LoginResponse>> password_login(Stream& s, const std::string& address, const std::string& password,
                                               Fill fill) {
  std::optional<jqb::Hash> hash;
  for (int i = 0; i < 50 && !hash; ++i) {
    auto f = co_await s.next_timeout(10000);
    if (!f || !*f) co_return Err("no challenge from the host");
    auto m = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
    if (m && m->has_hash()) hash = m->hash();
  }
  if (!hash) co_return Err("no challenge from the host");
  jqb::Message m;
  auto* lr = m.mutable_login_request();
  lr->set_username(address);
  lr->set_my_id("424242424");
  lr->set_my_name("test-peer");
  lr->set_my_platform("Linux");
  lr->set_session_id(9);
  lr->set_version("1.3.9");
  lr->set_password(password_proof(password, *hash));
  fill(*lr);
  if (auto st = co_await vexo_common::stream::send(s, m); !st) co_return st.err();
  for (int i = 0; i < 200; ++i) {
    auto f = co_await s.next_timeout(20000);
    if (!f || !*f) co_return Err("no login answer from the host");
    auto a = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
    if (!a || !a->has_login_response()) continue;
    if (!a->login_response().has_peer_info()) co_return Err(a->login_response().error());
    co_return a->login_response();
  }
  co_return Err("no login answer from the host");
}

}  // namespace testsupport
