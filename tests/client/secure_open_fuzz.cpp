// libFuzzer target over the opening of the secure channel on what the far
// end sends: the input after a one-byte prelude is a list of messages (each
// a 16-bit big-endian length and its bytes), framed as on a TCP link and
// read in pieces whose size the prelude picks. The prelude also picks the
// side: the client's exchange with a host it found through the rendezvous
// server (whose voucher names a fixed host key), with a host reached by
// address (with or without a key pinned for it), or the exchange with a
// rendezvous server, whose signed parameters are also read on their own.
// After an opening that succeeds, the next messages are read as sealed.
//
// Besides crashes and sanitizer reports it stops when an opening succeeds
// without a key installed, or trusts a host key other than the vouched one.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/legs/handshake.h"
#include "common/secure_tcp.h"
#include "fuzz_records.h"
#include "memory_byte_stream.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;

namespace {

constexpr std::uint64_t kStepMs = 2000;
const std::string kPeerId = "123456789";

struct Keys {
  client::Bytes server_pk, server_sk, host_pk, host_sk, voucher;
  std::string server_key_text;
};

client::Bytes seeded(std::uint8_t s, client::Bytes& sk) {
  client::Bytes pk(crypto_sign_PUBLICKEYBYTES);
  sk.resize(crypto_sign_SECRETKEYBYTES);
  unsigned char seed[crypto_sign_SEEDBYTES] = {s};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed);
  return pk;
}

// The server and host keys are fixed, so that committed inputs may carry
// what they signed.
const Keys& keys() {
  static const Keys k = [] {
    if (sodium_init() < 0) std::abort();
    Keys out;
    out.server_pk = seeded(1, out.server_sk);
    out.host_pk = seeded(2, out.host_sk);
    client::IdPk rec;
    rec.id = kPeerId;
    rec.pk = out.host_pk;
    const client::Bytes body = client::encode_id_pk(rec);
    out.voucher.resize(crypto_sign_BYTES + body.size());
    unsigned long long n = 0;
    crypto_sign(out.voucher.data(), &n, body.data(), body.size(), out.server_sk.data());
    out.server_key_text = vc::password_security::base64_encode(out.server_pk);
    return out;
  }();
  return k;
}

vc::Task<void> open(std::vector<std::uint8_t> wire, std::size_t piece, int side, bool pinned) {
  const Keys& k = keys();
  vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
      std::make_unique<norvalis_test::MemoryByteStream>(std::move(wire), piece), vc::SocketAddr::v4({127, 0, 0, 1}, 1)));
  bool opened = false;
  if (side == 2) {
    auto r = co_await common::secure_tcp(stream, k.server_key_text, false, kStepMs);
    opened = r && *r;
  } else {
    const bool vouched = side == 0;
    // Plain locals: temporaries of a conditional inside the awaited call are
    // destroyed twice by GCC 12's coroutines.
    std::string peer = vouched ? kPeerId : "127.0.0.1:21118";
    client::Bytes voucher, pin;
    if (vouched) voucher = k.voucher;
    if (pinned) pin = k.host_pk;
    auto r = co_await client::secure_connection(std::move(peer), std::move(voucher), k.server_key_text, stream,
                                                std::move(pin), kStepMs);
    if (r) {
      opened = true;
      if (vouched && r->verified_peer_key != k.host_pk) std::abort();
      if (!vouched && r->host_key == client::HostKeyState::Matches && r->verified_peer_key != k.host_pk) std::abort();
    }
  }
  if (!opened) co_return;
  if (!stream.is_secured()) std::abort();
  for (int i = 0; i < 4; ++i) {
    auto m = co_await stream.next();
    if (!m || !*m) break;
  }
  stream.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int side = (data[0] & 3) % 3;
  const bool pinned = data[0] & 0x80;
  const std::size_t piece = std::size_t(1) << ((data[0] >> 2) & 0x0f);
  vc::bytes_codec::BytesCodec codec;
  vc::bytes_codec::ByteBuffer wire;
  for (auto m : norvalis_test::length_prefixed(data + 1, size - 1, 16))
    if (!codec.encode(m, wire)) std::abort();
  if (side == 2)
    (void)common::parse_signed_key_exchange_params(client::Bytes(data + 1, data + size));
  boost::asio::io_context ctx;
  vc::async_util::block_on(
      ctx, open(std::vector<std::uint8_t>(wire.data(), wire.data() + wire.size()), piece, side, pinned));
  return 0;
}
