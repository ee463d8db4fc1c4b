// libFuzzer target over the host's side of the opening handshake, on what a
// peer sends before it has logged in: the host signs its ephemeral key, reads
// the peer's `PublicKey` (its box key and the sealed session key) and keys
// the stream. The first input byte picks the size of the pieces reads hand
// out (its low four bits) and whether the target seals a key itself (bit 4);
// the rest is a list of records (each a 16-bit big-endian length and its
// bytes). Unsealed, each record is one frame to the host. Sealed, the first
// record is the session key that the target seals to the host's ephemeral key
// with a peer key pair of its own, the second a `PublicKey` whose other
// fields (the version) stay as given, and the rest frames sent after it; the
// stream is capped as before login, as the door caps it.
//
// Besides crashes and sanitizer reports it stops when the stream is keyed
// without a sealed key of the right length, or stays unsealed after an
// exchange that succeeded.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/unknown_field_set.h>

#include "base/protos/messages.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "message.pb.h"
#include "scripted_peer_stream.h"
#include "server/connection/admission.h"
#include "server/connection/handshake.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/password_security.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;

namespace {

// The box key the host signed in its SignedId; empty when it signed none.
std::string box_key_of(std::span<const std::uint8_t> frame) {
  auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!msg || !msg->has_signed_id() || msg->signed_id().id().size() < crypto_sign_BYTES) return {};
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(msg->signed_id().id().substr(crypto_sign_BYTES))) return {};
  for (int i = 0; i < fields.field_count(); ++i)
    if (fields.field(i).number() == 2 && fields.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
      return fields.field(i).length_delimited();
  return {};
}

struct Peer {
  bool seal = false;
  std::vector<std::vector<std::uint8_t>> records;
  std::string host_box_key;
  std::size_t next = 0;

  // The next frame the peer sends, framed as on the link; nothing at the end.
  std::vector<std::uint8_t> say() {
    if (next >= records.size()) return {};
    std::string payload(records[next].begin(), records[next].end());
    if (seal && next == 0) {
      payload = sealed_key();
      next = 2;
    } else {
      ++next;
    }
    vc::bytes_codec::BytesCodec codec;
    vc::bytes_codec::ByteBuffer out;
    if (!codec.encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), out))
      std::abort();
    return {out.data(), out.data() + out.size()};
  }

  std::string sealed_key() {
    jqb::PublicKey pk;
    if (records.size() > 1) (void)pk.ParseFromArray(records[1].data(), static_cast<int>(records[1].size()));
    unsigned char peer_pk[crypto_box_PUBLICKEYBYTES], peer_sk[crypto_box_SECRETKEYBYTES];
    const unsigned char seed[crypto_box_SEEDBYTES] = {7};
    crypto_box_seed_keypair(peer_pk, peer_sk, seed);
    pk.set_asymmetric_value(std::string(reinterpret_cast<const char*>(peer_pk), sizeof peer_pk));
    if (host_box_key.size() == crypto_box_PUBLICKEYBYTES) {
      const auto& key = records[0];
      std::string box(key.size() + crypto_box_MACBYTES, '\0');
      const unsigned char zero_nonce[crypto_box_NONCEBYTES] = {};
      if (crypto_box_easy(reinterpret_cast<unsigned char*>(box.data()), key.data(), key.size(), zero_nonce,
                          reinterpret_cast<const unsigned char*>(host_box_key.data()), peer_sk) != 0)
        std::abort();
      pk.set_symmetric_value(std::move(box));
    }
    jqb::Message m;
    *m.mutable_public_key() = std::move(pk);
    return m.SerializeAsString();
  }
};

vc::Task<void> exchange(std::shared_ptr<Peer> peer, std::size_t piece) {
  vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
      std::make_unique<norvalis_test::ScriptedPeerStream>(
          [peer](std::span<const std::uint8_t> frame) {
            if (peer->host_box_key.empty()) peer->host_box_key = box_key_of(frame);
          },
          [peer] { return peer->say(); }, piece),
      vc::SocketAddr::v4({127, 0, 0, 1}, 1)));
  stream.set_max_frame_size(server::MAX_UNAUTHENTICATED_MESSAGE);
  auto st = co_await server::signed_key_exchange(stream, true);
  if (!st) co_return;
  if (!stream.is_secured()) std::abort();
  if (!peer->seal || peer->records[0].size() != vc::secure::kKeyBytes) std::abort();
  for (int i = 0; i < 4; ++i) {
    auto m = co_await stream.next();
    if (!m || !*m) break;
  }
  stream.close();
}

}  // namespace

// The host's key pair and ID live in a configuration of the fuzzer's own,
// made on the first exchange.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  const std::string& home = norvalis_test::own_home("host_handshake_fuzz");
  vc::password_security::set_machine_id_files_for_tests({home + "/machine-id"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto peer = std::make_shared<Peer>();
  const std::size_t piece = std::size_t(1) << (data[0] & 0x0f);
  peer->seal = data[0] & 0x10;
  for (auto r : norvalis_test::length_prefixed(data + 1, size - 1, 8)) peer->records.emplace_back(r.begin(), r.end());
  if (peer->seal && peer->records.empty()) return 0;
  boost::asio::io_context ctx;
  vc::async_util::block_on(ctx, exchange(peer, piece));
  return 0;
}
