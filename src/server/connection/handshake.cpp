#include "server/connection/handshake.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "message.pb.h"
#include "server/connection/handoff.h"
#include "server/services/host_context.h"
#include "server/services/registry.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"

namespace server {

namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::SocketAddr;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

// Zeroes a buffer of key material when the scope ends, on every path
// (including a cancelled coroutine's frame being destroyed).
struct WipeOnExit {
  void* p;
  std::size_t n;
  ~WipeOnExit() { sodium_memzero(p, n); }
};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes_field(std::string& out, std::uint8_t tag, const void* data, std::size_t n) {
  if (n == 0) return;
  out.push_back(static_cast<char>(tag));
  put_varint(out, n);
  out.append(static_cast<const char*>(data), n);
}

}  // namespace

// ---- signed key exchange -------------------------------------------------------------

std::string encode_id_and_key(const std::string& id, const std::vector<std::uint8_t>& box_public_key,
                              const std::string& fingerprint, std::uint32_t version,
                              const std::vector<std::uint8_t>& sign_public_key) {
  std::string out;
  put_bytes_field(out, 0x0A, id.data(), id.size());
  put_bytes_field(out, 0x12, box_public_key.data(), box_public_key.size());
  put_bytes_field(out, 0x1A, fingerprint.data(), fingerprint.size());
  if (version != 0) {
    out.push_back(static_cast<char>(0x20));
    put_varint(out, version);
  }
  // The host's long-term signing key, so that a client that reaches this
  // host by address (without a rendezvous voucher) can check the signature
  // and pin the key. Readers that do not know the field skip it.
  put_bytes_field(out, 0x2A, sign_public_key.data(), sign_public_key.size());
  return out;
}

Task<Status> signed_key_exchange(Stream& stream, bool secure, std::uint64_t step_timeout_ms) {
  namespace au = vexo_common::async_util;
  if (!secure) co_return Ok();

  cfg::KeyPair pair = cfg::Config::get_key_pair();
  WipeOnExit wipe_sign_secret{pair.secret_key.data(), pair.secret_key.size()};
  if (pair.secret_key.size() != crypto_sign_SECRETKEYBYTES || pair.public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    // Going on would leave the session unencrypted.
    co_return Err("Handshake failed: invalid signing key pair, refusing unencrypted session");
  }

  std::vector<std::uint8_t> box_pk(crypto_box_PUBLICKEYBYTES);
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_sk{};
  WipeOnExit wipe_box_secret{box_sk.data(), box_sk.size()};
  crypto_box_keypair(box_pk.data(), box_sk.data());

  const bool webrtc = stream.kind() == vexo_common::stream::TransportKind::WebRTC;
  std::string fingerprint;
  if (auto fp = co_await stream.local_fingerprint(true); fp) fingerprint = std::move(*fp);
  if (webrtc && fingerprint.empty()) co_return Err("WebRTC local DTLS fingerprint unavailable");
  const std::uint32_t offered = webrtc ? 0 : 1;

  const std::string id_and_key = encode_id_and_key(cfg::Config::get_id(), box_pk, fingerprint, offered, pair.public_key);
  std::string signed_bytes(crypto_sign_BYTES + id_and_key.size(), '\0');
  unsigned long long signed_len = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(signed_bytes.data()), &signed_len,
              reinterpret_cast<const unsigned char*>(id_and_key.data()), id_and_key.size(), pair.secret_key.data());
  signed_bytes.resize(signed_len);
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());

  jqb::Message hello;
  hello.mutable_signed_id()->set_id(std::move(signed_bytes));
  if (auto st = co_await au::run_with_timeout(step_timeout_ms, vexo_common::stream::send(stream, hello)); !st) {
    co_return st.err();
  }

  auto received = co_await au::run_with_timeout(step_timeout_ms, stream.next());
  if (!received) co_return received.err();
  if (!*received) co_return Err("Failed to receive public key");
  const auto& bytes = **received;
  auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg) co_return Err("Handshake failed: invalid message format");
  if (!msg->has_public_key()) co_return Err("Handshake failed: invalid message type");
  const jqb::PublicKey& pk = msg->public_key();

  const std::string& peer_pk = pk.asymmetric_value();
  if (peer_pk.empty()) {
    // The peer could not verify our signature with the key it knows: have the
    // rendezvous server take our key again.
    cfg::Config::set_key_confirmed(false);
    co_return Err("Handshake failed: peer did not accept our signed key, refusing unencrypted session");
  }
  if (peer_pk.size() != crypto_box_PUBLICKEYBYTES) {
    co_return Err("Handshake failed: invalid public sign key length from peer");
  }

  const std::string& sealed = pk.symmetric_value();
  if (sealed.size() < crypto_box_MACBYTES) co_return Err("Handshake failed: box decryption failure");
  std::vector<std::uint8_t> opened(sealed.size() - crypto_box_MACBYTES);
  WipeOnExit wipe_opened{opened.data(), opened.size()};
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  if (crypto_box_open_easy(opened.data(), reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                           zero_nonce.data(), reinterpret_cast<const unsigned char*>(peer_pk.data()),
                           box_sk.data()) != 0) {
    co_return Err("Handshake failed: box decryption failure");
  }
  sodium_memzero(box_sk.data(), box_sk.size());
  if (opened.size() != vexo_common::secure::kKeyBytes) {
    co_return Err("Handshake failed: invalid secret key length from peer");
  }
  if (pk.kx_version() > offered) {
    co_return Err("Handshake failed: key exchange version " + std::to_string(pk.kx_version()) + " not offered, " +
                  std::to_string(offered) + " was");
  }

  auto key = vexo_common::secure::SecretKey::from_bytes(opened);
  sodium_memzero(opened.data(), opened.size());
  if (!key) co_return key.err();
  vexo_common::secure::KeyExchangeTranscript transcript;
  transcript.initiator_public_key.assign(peer_pk.begin(), peer_pk.end());
  transcript.acceptor_public_key = box_pk;
  transcript.offered_version = offered;
  transcript.chosen_version = pk.kx_version();
  co_return stream.set_key(std::move(*key), false, transcript);
}

// ---- the door ----------------------------------------------------------------------

Task<Status> accept_peer_connection(ServerPtr server, Stream stream, SocketAddr addr, bool secure,
                                    std::optional<jqb::ControlPermissions> control_permissions,
                                    std::optional<jqb::ControlledContext> controlled_context) {
  using namespace vexo_common::async_util::operators;
  addr = normalize_peer_addr(addr);
  std::int32_t conn_id;
  {
    std::unique_lock lk(server->lock);
    conn_id = server->value.next_connection_id();
  }
  // A connection that a logged-in peer's tunnel made into this listener is
  // that peer's: counted as coming from the loopback address, a peer's
  // tunnels would lock the host's own users out.
  // (The registry's context is set before it is shared and never after: read
  // without its lock.)
  std::optional<std::string> tunnel_owner;
  if (const auto& host = server->value.host) tunnel_owner = host->tunnels.owner_of(addr);
  auto admitted = admit_unauthenticated(conn_id, addr, tunnel_owner);
  if (!admitted) co_return admitted.err();
  UnauthenticatedGuard guard = std::move(*admitted);

  stream.set_max_frame_size(MAX_UNAUTHENTICATED_MESSAGE);

  // The exchange runs against the eviction signal; the wait is registered
  // before the flag is tested so that an eviction in between is not missed.
  Status exchanged = Ok();
  {
    const auto signal = guard.signal();  // outlives the waiter registered on it
    auto waiter = signal->notify.register_waiter(co_await boost::asio::this_coro::executor);
    if (signal->evicted.load()) {
      exchanged = Err("evicted to make room for a newer unauthenticated connection");
    } else {
      auto which = co_await (signed_key_exchange(stream, secure) || waiter.wait());
      if (which.index() == 0) {
        exchanged = std::move(std::get<0>(which));
      } else {
        exchanged = Err("evicted to make room for a newer unauthenticated connection");
      }
    }
  }
  if (!exchanged) {
    guard.release();
    stream.close();
    co_return exchanged;
  }

  WeakServer weak = server;
  server.reset();
  std::optional<std::string> audit_ref;
  if (controlled_context && !controlled_context->conn_audit_ref().empty()) {
    audit_ref = controlled_context->conn_audit_ref();
  }
  co_await connection_starter()(std::move(stream), addr, std::move(weak), conn_id, std::move(control_permissions),
                                std::move(audit_ref), std::optional<UnauthenticatedGuard>(std::move(guard)));
  co_return Ok();
}

}  // namespace server
