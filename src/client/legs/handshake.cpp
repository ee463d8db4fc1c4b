#include "client/legs/handshake.h"

#include <sodium.h>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/core/address.h"
#include "client/core/login_context.h"
#include "common/secure_tcp.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/secure.h"

namespace client {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;
namespace au = vexo_common::async_util;
namespace secure = vexo_common::secure;

namespace {

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  out.push_back(tag);
  put_varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool get_varint(std::span<const std::uint8_t>& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    std::uint8_t b = in.front();
    in = in.subspan(1);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Failure texts of the host's half, by transport.
struct Wording {
  const char* malformed;
  const char* unexpected;
  const char* key_mismatch;
  const char* id_mismatch;
};
constexpr Wording kTcpWording{"Secure connection failed: malformed handshake message",
                              "Secure connection failed: unexpected handshake message",
                              "Secure connection failed: peer key mismatch (possible MITM)",
                              "Secure connection failed: peer id mismatch in signed key"};
constexpr Wording kWebRtcWording{"WebRTC handshake received a malformed message",
                                 "WebRTC handshake received an unexpected message type",
                                 "WebRTC peer identity could not be verified (refusing unbound channel)",
                                 "WebRTC handshake id mismatch (possible MITM)"};

// Reads the host's SignedId and hands out its signed bytes.
Task<Result<Bytes>> read_signed_id(Stream& stream, const Wording& w, std::uint64_t timeout_ms) {
  auto frame = co_await au::run_with_timeout(timeout_ms, stream.next());
  if (!frame) co_return frame.err();
  if (!*frame) co_return Err("Reset by the peer");
  const Bytes& bytes = **frame;
  auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg) co_return Err(w.malformed);
  if (msg->union_case() != jqb::Message::kSignedId) co_return Err(w.unexpected);
  const std::string& id = msg->signed_id().id();
  co_return Bytes(id.begin(), id.end());
}

// One message sent, as a result that run_with_timeout can bound.
Task<Result<bool>> send_message(Stream& stream, jqb::Message msg) {
  auto st = co_await vexo_common::stream::send(stream, msg);
  if (!st) co_return st.err();
  co_return true;
}

}  // namespace

Bytes encode_id_pk(const IdPk& rec) {
  Bytes out;
  put_bytes(out, 0x0A, as_span(rec.id));
  put_bytes(out, 0x12, rec.pk);
  put_bytes(out, 0x1A, as_span(rec.dtls_fingerprint));
  if (rec.max_kx_version) {
    out.push_back(0x20);
    put_varint(out, rec.max_kx_version);
  }
  put_bytes(out, 0x2A, rec.sign_pk);
  return out;
}

Result<IdPk> parse_id_pk(std::span<const std::uint8_t> in) {
  IdPk rec;
  while (!in.empty()) {
    std::uint64_t tag = 0;
    if (!get_varint(in, tag) || (tag >> 3) == 0) return Err("Invalid identity record");
    const std::uint64_t field = tag >> 3;
    switch (tag & 7) {
      case 0: {
        std::uint64_t v = 0;
        if (!get_varint(in, v)) return Err("Invalid identity record");
        if (field == 4) rec.max_kx_version = static_cast<std::uint32_t>(v);
        break;
      }
      case 1:
        if (in.size() < 8) return Err("Invalid identity record");
        in = in.subspan(8);
        break;
      case 5:
        if (in.size() < 4) return Err("Invalid identity record");
        in = in.subspan(4);
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!get_varint(in, len) || len > in.size()) return Err("Invalid identity record");
        auto value = in.subspan(0, len);
        in = in.subspan(len);
        if (field == 1) rec.id.assign(value.begin(), value.end());
        if (field == 2) rec.pk.assign(value.begin(), value.end());
        if (field == 3) rec.dtls_fingerprint.assign(value.begin(), value.end());
        if (field == 5) rec.sign_pk.assign(value.begin(), value.end());
        break;
      }
      default:
        return Err("Invalid identity record");
    }
  }
  return rec;
}

Result<IdPk> decode_id_pk(std::span<const std::uint8_t> signed_record, std::span<const std::uint8_t> key) {
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signed_record.size() < crypto_sign_BYTES)
    return Err("Signature mismatch");
  Bytes msg(signed_record.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(msg.data(), &len, signed_record.data(), signed_record.size(), key.data()) != 0)
    return Err("Signature mismatch");
  msg.resize(len);
  auto rec = parse_id_pk(msg);
  if (!rec) return rec;
  if (rec->pk.size() != 32) return Err("Wrong their public length");
  return rec;
}

const std::string& default_rendezvous_key() { return common::builtin_rendezvous_key(); }

Task<Result<SecureResult>> secure_connection(std::string peer_id, Bytes signed_id_pk, std::string rendezvous_key,
                                             Stream& stream, Bytes pinned_host_key, std::uint64_t step_timeout_ms) {
  namespace ps = vexo_common::password_security;
  SecureResult result;
  // 1. The server key that vouches for the peer.
  const std::string& key_text = rendezvous_key.empty() ? default_rendezvous_key() : rendezvous_key;
  std::optional<Bytes> server_key = ps::base64_decode(key_text);
  if (server_key && server_key->size() != 32) server_key.reset();
  // 2. Transport.
  const bool webrtc = stream.kind() == vexo_common::stream::TransportKind::WebRTC;
  const Wording& w = webrtc ? kWebRtcWording : kTcpWording;
  // 3. The rendezvous voucher.
  std::optional<Bytes> peer_sign_key;
  if (!signed_id_pk.empty()) {
    if (server_key) {
      auto voucher = decode_id_pk(signed_id_pk, *server_key);
      if (voucher && voucher->id == peer_id) peer_sign_key = voucher->pk;
    }
    if (!peer_sign_key) NV_ERROR(LOG_TARGET, "Handshake failed: invalid public key from rendezvous server");
  }
  // 4. Without a voucher only a host reached by address may prove itself,
  //    with the signing key it presents.
  const bool address_route = !peer_sign_key && is_ip_or_domain_port(peer_id);
  if (!peer_sign_key && !address_route)
    co_return Err("Secure connection failed: the peer key could not be verified with the server key");

  // 5, 6. The host's signed identity.
  auto signed_id = co_await read_signed_id(stream, w, step_timeout_ms);
  if (!signed_id) co_return signed_id.err();

  // 7, 8. Its signature and ID.
  IdPk host;
  if (peer_sign_key) {
    auto rec = decode_id_pk(*signed_id, *peer_sign_key);
    if (!rec) co_return Err(w.key_mismatch);
    if (rec->id != peer_id) co_return Err(w.id_mismatch);
    host = std::move(*rec);
    result.verified_peer_key = std::move(*peer_sign_key);
  } else {
    if (signed_id->size() < crypto_sign_BYTES) co_return Err(w.malformed);
    auto unverified = parse_id_pk(std::span<const std::uint8_t>(*signed_id).subspan(crypto_sign_BYTES));
    if (!unverified) co_return Err(w.malformed);
    if (unverified->sign_pk.size() == 32) {
      auto rec = decode_id_pk(*signed_id, unverified->sign_pk);
      if (!rec) co_return Err(w.key_mismatch);
      host = std::move(*rec);
      result.verified_peer_key = host.sign_pk;
      if (pinned_host_key.empty())
        result.host_key = HostKeyState::FirstUse;
      else if (pinned_host_key == host.sign_pk)
        result.host_key = HostKeyState::Matches;
      else
        result.host_key = HostKeyState::Changed;
    } else {
      if (unverified->pk.size() != 32) co_return Err(w.malformed);
      host = std::move(*unverified);
      // A host that proved a key before and now presents none is treated as
      // a changed key: dropping the key must not silence the warning.
      result.host_key = pinned_host_key.empty() ? HostKeyState::Unverifiable : HostKeyState::Changed;
    }
    result.host_device_id = host.id;
  }

  // 9. A WebRTC channel must be bound to the signed identity.
  if (webrtc) {
    auto remote = co_await stream.local_fingerprint(false);
    if (!remote) co_return Err("WebRTC DTLS fingerprint unavailable");
    if (host.dtls_fingerprint.empty() || host.dtls_fingerprint != *remote)
      co_return Err("WebRTC DTLS fingerprint not bound to peer identity (possible MITM)");
  }

  // 10. Fresh box key pair and session key; the key sealed to the host.
  std::uint8_t our_pk[crypto_box_PUBLICKEYBYTES];
  std::uint8_t our_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(our_pk, our_sk);
  secure::SecretKey session_key = secure::SecretKey::random();
  Bytes sealed(crypto_box_MACBYTES + secure::kKeyBytes);
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  int rc = crypto_box_easy(sealed.data(), session_key.data(), secure::kKeyBytes, nonce, host.pk.data(), our_sk);
  sodium_memzero(our_sk, sizeof our_sk);
  if (rc != 0) co_return Err("Secure connection failed: could not seal the session key");

  // 11, 12. Version and answer.
  const std::uint32_t kx_version = secure::choose_key_exchange_version(host.max_kx_version, webrtc);
  jqb::Message answer;
  auto* pk = answer.mutable_public_key();
  pk->set_asymmetric_value(std::string(reinterpret_cast<const char*>(our_pk), sizeof our_pk));
  pk->set_symmetric_value(std::string(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  pk->set_kx_version(kx_version);
  auto sent = co_await au::run_with_timeout(step_timeout_ms, send_message(stream, std::move(answer)));
  if (!sent) co_return sent.err();

  // 13. Install the key.
  secure::KeyExchangeTranscript transcript{Bytes(our_pk, our_pk + sizeof our_pk), host.pk, host.max_kx_version,
                                           kx_version};
  if (auto st = stream.set_key(std::move(session_key), true, transcript); !st) co_return st.err();
  co_return result;
}

}  // namespace client
