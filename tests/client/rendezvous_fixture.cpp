#include "rendezvous_fixture.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "vexo_common/async_util.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace clienttest {

namespace asio = boost::asio;
using vexo_common::Task;
using vexo_common::stream::Stream;

struct ScriptedServer::Acceptor {
  asio::ip::tcp::acceptor a;
};

namespace {

std::string str(const client::Bytes& b) { return std::string(b.begin(), b.end()); }

// The server's half: a signed box key out, the client's sealed session key in.
Task<bool> server_key_exchange(Stream& s, const client::Bytes& sign_sk) {
  client::Bytes box_pk(crypto_box_PUBLICKEYBYTES), box_sk(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(box_pk.data(), box_sk.data());
  client::Bytes signed_pk(crypto_sign_BYTES + box_pk.size());
  crypto_sign(signed_pk.data(), nullptr, box_pk.data(), box_pk.size(), sign_sk.data());
  jqb::RendezvousMessage kx;
  kx.mutable_key_exchange()->add_keys(str(signed_pk));
  kx.mutable_key_exchange()->set_version(1);
  if (!co_await vexo_common::stream::send_rendezvous(s, kx)) co_return false;
  auto answer = co_await read_message(s);
  if (!answer || !answer->has_key_exchange() || answer->key_exchange().keys_size() != 2) co_return false;
  const std::string& their_pk = answer->key_exchange().keys(0);
  const std::string& sealed = answer->key_exchange().keys(1);
  if (their_pk.size() != 32 || sealed.size() != 48) co_return false;
  vexo_common::secure::SecretKey key;
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  if (crypto_box_open_easy(key.data(), reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size(), nonce,
                           reinterpret_cast<const std::uint8_t*>(their_pk.data()), box_sk.data()) != 0)
    co_return false;
  vexo_common::secure::KeyExchangeTranscript t{client::Bytes(their_pk.begin(), their_pk.end()), box_pk, 1,
                                               answer->key_exchange().version()};
  co_return static_cast<bool>(s.set_key(std::move(key), false, t));
}

}  // namespace

Task<std::optional<jqb::RendezvousMessage>> read_message(Stream& s) {
  auto frame = co_await s.next();
  if (!frame || !*frame) co_return std::nullopt;
  auto msg = base::protos::decode_rendezvous_message(
      std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

ScriptedServer::ScriptedServer(Script script, bool key_exchange)
    : script_(std::move(script)), key_exchange_(key_exchange), sign_pk_(crypto_sign_PUBLICKEYBYTES),
      sign_sk_(crypto_sign_SECRETKEYBYTES) {
  crypto_sign_keypair(sign_pk_.data(), sign_sk_.data());
  acceptor_ = std::make_unique<Acceptor>(
      Acceptor{asio::ip::tcp::acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))});
  port_ = acceptor_->a.local_endpoint().port();
  asio::co_spawn(io_, serve(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedServer::~ScriptedServer() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::key() const { return vexo_common::password_security::base64_encode(sign_pk_); }

client::Bytes ScriptedServer::vouch(const std::string& id, const client::Bytes& peer_sign_pk) const {
  client::IdPk rec;
  rec.id = id;
  rec.pk = peer_sign_pk;
  const client::Bytes body = client::encode_id_pk(rec);
  client::Bytes out(crypto_sign_BYTES + body.size());
  crypto_sign(out.data(), nullptr, body.data(), body.size(), sign_sk_.data());
  return out;
}

Task<void> ScriptedServer::serve() {
  for (;;) {
    auto sock = co_await acceptor_->a.async_accept(asio::use_awaitable);
    ++connections_;
    asio::co_spawn(
        io_,
        [this, s = vexo_common::tcp::wrap(std::move(sock))]() mutable -> Task<void> {
          if (key_exchange_ && !co_await server_key_exchange(s, sign_sk_)) co_return;
          co_await script_(s);
        },
        asio::detached);
  }
}

}  // namespace clienttest
