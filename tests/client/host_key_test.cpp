// Host-key pinning against the host server's own half of the signed key
// exchange (server::signed_key_exchange, in this process, on loopback): the
// client session pins the key the host signs with on the first connection,
// and a host that signs with another key later gets the "Host Key Changed"
// warning and no login.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/core/connection_error.h"
#include "client_fixture.h"
#include "server/connection/handshake.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace ps = vexo_common::password_security;
using client::Bytes;
using client::Session;
using clienttest::Window;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

// Accepts connections and runs the host's key exchange on each; the stream
// is then held open until the client leaves. Records what each exchange
// returned and whether anything came after it.
class ExchangeHost {
 public:
  ExchangeHost() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ExchangeHost() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> results() const {
    std::lock_guard lk(mu_);
    return results_;
  }
  // Frames that followed the exchange on the n-th connection (0 first).
  int frames_after_exchange(std::size_t n) const {
    std::lock_guard lk(mu_);
    return n < frames_.size() ? frames_[n] : 0;
  }

 private:
  Task<void> serve() {
    for (;;) {
      auto s = co_await vexo_common::tcp::accept(acceptor_);
      if (!s) co_return;
      asio::co_spawn(io_, serve_one(std::move(*s)), asio::detached);
    }
  }
  Task<void> serve_one(Stream stream) {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      n = frames_.size();
      frames_.push_back(0);
    }
    auto st = co_await server::signed_key_exchange(stream, true, 5000);
    {
      std::lock_guard lk(mu_);
      results_.push_back(st ? "ok" : st.error());
    }
    if (!st) co_return;
    for (;;) {
      auto f = co_await stream.next();
      if (!f || !*f) co_return;
      std::lock_guard lk(mu_);
      ++frames_[n];
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> results_;
  std::vector<int> frames_;
  std::thread thread_;
};

class HostKeyTest : public clienttest::ClientTest {
 protected:
  Session start(const std::string& address, Window& w) {
    Session s = Session::add(client::make_client_context(), {address, client::DEFAULT_CONN, "any-password", false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    s.start();
    return s;
  }
  static std::string pinned(const std::string& id) {
    return cfg::PeerConfig::load(id).options[client::HOST_KEY_OPTION];
  }
  // Gives this process's host a new long-term signing key pair, as a
  // reinstalled host (or an impostor at its address) would have.
  static Bytes replace_host_key() {
    cfg::KeyPair fresh;
    fresh.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    fresh.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(fresh.public_key.data(), fresh.secret_key.data());
    auto& kp = cfg::KEY_PAIR();
    std::lock_guard lk(kp.lock);
    kp.value = fresh;
    return fresh.public_key;
  }
};

}  // namespace

TEST_F(HostKeyTest, HostServerKeyIsPinnedThenAChangeIsWarnedAbout) {
  const Bytes first_key = cfg::Config::get_key_pair().public_key;
  ASSERT_EQ(first_key.size(), 32u);
  ExchangeHost host;

  // First connection: the link is secured and the host's key is pinned.
  Window w;
  Session s = start(host.address(), w);
  ASSERT_TRUE(w.wait_event("connection_ready"));
  EXPECT_EQ(w.last("connection_ready")->at("secure"), "true");
  EXPECT_EQ(pinned(host.address()), ps::base64_encode(first_key));
  // The fingerprint is announced just after the link.
  ASSERT_TRUE(w.wait_event("fingerprint"));
  EXPECT_EQ(w.last("fingerprint")->at("fingerprint"), client::pk_fingerprint(first_key));
  EXPECT_FALSE(w.last("msgbox")) << "no warning at first use";
  s.close_and_join();

  // The same key again: no question.
  Window same;
  Session s_same = start(host.address(), same);
  ASSERT_TRUE(same.wait_event("connection_ready"));
  EXPECT_FALSE(same.last("msgbox"));
  s_same.close_and_join();

  // The host now signs with another key: the user is warned with both
  // fingerprints, and refusing ends the session with the old pin kept.
  const Bytes second_key = replace_host_key();
  Window w2;
  Session s2 = start(host.address(), w2);
  ASSERT_TRUE(w2.wait_event("msgbox"));
  auto box = w2.last("msgbox");
  EXPECT_EQ(box->at("title"), "Host Key Changed");
  const std::string text = box->at("text");
  EXPECT_NE(text.find(client::pk_fingerprint(first_key)), std::string::npos) << text;
  EXPECT_NE(text.find(client::pk_fingerprint(second_key)), std::string::npos) << text;
  EXPECT_FALSE(w2.last("connection_ready")) << "the link is not announced before the user answers";
  s2.send(client::cmd::CancelInsecureConnection{});
  ASSERT_TRUE(testsupport::wait_until([&] { return s2.connection_round().get().state == client::RoundState::Disconnected; }));
  s2.close_and_join();
  EXPECT_EQ(pinned(host.address()), ps::base64_encode(first_key));

  // The host records an exchange once the client's answer is in, which can
  // be after the client has already shown its question.
  ASSERT_TRUE(testsupport::wait_until([&] { return host.results().size() >= 3; }));
  for (const auto& r : host.results()) EXPECT_EQ(r, "ok");
  EXPECT_EQ(host.results().size(), 3u);
  // Only the close note followed the exchange: no login went to the host.
  EXPECT_LE(host.frames_after_exchange(2), 1);
}
