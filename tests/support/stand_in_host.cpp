#include "stand_in_host.h"

#include <sodium.h>

#include <boost/asio.hpp>
#include <optional>
#include <vector>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/legs/handshake.h"
#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"
#include "vexo_common/tcp.h"

namespace testsupport {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using vexo_common::Err;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

constexpr std::uint64_t kStepMs = 20'000;

std::optional<jqb::Message> decode(const Bytes& b) {
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!m) return std::nullopt;
  return std::move(*m);
}

// The host's half of the exchange with an identity record that names no
// signing key (signed all the same, by a key of the moment).
Task<Status> exchange(Stream& stream) {
  std::uint8_t box_pk[crypto_box_PUBLICKEYBYTES], box_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(box_pk, box_sk);
  client::IdPk rec;
  rec.id = "stand-in";
  rec.pk.assign(box_pk, box_pk + sizeof box_pk);
  rec.max_kx_version = 1;
  const Bytes plain = client::encode_id_pk(rec);
  std::uint8_t sign_pk[crypto_sign_PUBLICKEYBYTES], sign_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(sign_pk, sign_sk);
  Bytes signed_rec(plain.size() + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(signed_rec.data(), &len, plain.data(), plain.size(), sign_sk);
  signed_rec.resize(len);
  jqb::Message hello;
  hello.mutable_signed_id()->set_id(std::string(signed_rec.begin(), signed_rec.end()));
  if (auto st = co_await vexo_common::stream::send(stream, hello); !st) co_return st;
  // The client answers only once its user has chosen to go on.
  auto frame = co_await vexo_common::async_util::run_with_timeout(kStepMs, stream.next());
  if (!frame) co_return frame.err();
  if (!*frame) co_return Err("the client left");
  auto msg = decode(**frame);
  if (!msg || !msg->has_public_key()) co_return Err("no public key");
  const auto& pk = msg->public_key();
  const std::string& sealed = pk.symmetric_value();
  if (pk.asymmetric_value().size() != 32 || sealed.size() != crypto_box_MACBYTES + 32) co_return Err("bad key");
  Bytes key(32);
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  if (crypto_box_open_easy(key.data(), reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size(), nonce,
                           reinterpret_cast<const std::uint8_t*>(pk.asymmetric_value().data()), box_sk) != 0)
    co_return Err("box decryption failure");
  auto secret = vexo_common::secure::SecretKey::from_bytes(key);
  if (!secret) co_return Err("bad key");
  vexo_common::secure::KeyExchangeTranscript t{Bytes(pk.asymmetric_value().begin(), pk.asymmetric_value().end()),
                                               rec.pk, 1, pk.kx_version()};
  co_return stream.set_key(std::move(*secret), false, t);
}

}  // namespace

struct StandInHost::Io {
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> acceptor;

  Task<void> serve(StandInHost& host) {
    for (;;) {
      auto s = co_await vexo_common::tcp::accept(*acceptor);
      if (!s) co_return;
      asio::co_spawn(io, serve_one(host, std::move(*s)), asio::detached);
    }
  }

  static Task<void> serve_one(StandInHost& host, Stream stream) {
    if (!co_await exchange(stream)) {
      ++host.ended_;
      co_return;
    }
    ++host.exchanges_;
    jqb::Message hash;
    hash.mutable_hash()->set_salt("stand-in-salt");
    hash.mutable_hash()->set_challenge("stand-in-challenge");
    (void)co_await vexo_common::stream::send(stream, hash);
    for (;;) {
      auto f = co_await stream.next();
      if (!f || !*f) break;
      auto msg = decode(**f);
      if (msg && msg->has_login_request()) ++host.logins_;
    }
    ++host.ended_;
  }
};

StandInHost::StandInHost() : io_(std::make_unique<Io>()) {
  io_->acceptor.emplace(io_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = io_->acceptor->local_endpoint().port();
  asio::co_spawn(io_->io, io_->serve(*this), asio::detached);
  thread_ = std::thread([this] { io_->io.run(); });
}

StandInHost::~StandInHost() {
  io_->io.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
