// The client's half of the signed key exchange against the host's half, over
// loopback TCP.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "client/legs/handshake.h"
#include "client_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
using client::Bytes;
using client::HostKeyState;
using client::SecureResult;
using clienttest::HostOptions;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;

namespace {

class HandshakeTest : public clienttest::ClientTest {
 protected:
  asio::io_context io;

  // Runs the client's half against the host's half; the host's result is
  // stored in host_status.
  Result<SecureResult> exchange(const std::string& peer_id, Bytes voucher, const std::string& server_key,
                                const HostOptions& host, Bytes pinned = {}, bool host_runs = true) {
    auto pair = clienttest::connected_pair(io);
    client_ = std::make_unique<Stream>(std::move(pair.client));
    host_ = std::make_unique<Stream>(std::move(pair.host));
    auto run = [&]() -> Task<Result<SecureResult>> {
      using namespace au::operators;
      auto host_side = [&]() -> Task<vexo_common::Status> {
        if (!host_runs) co_return vexo_common::Ok();
        co_return co_await clienttest::host_key_exchange(*host_, host);
      };
      auto client_side = [&]() -> Task<Result<SecureResult>> {
        auto r = co_await client::secure_connection(peer_id, voucher, server_key, *client_, pinned, step_ms);
        if (!r) client_->close();  // the host side then ends at once
        co_return r;
      };
      auto [c, h] = co_await (client_side() && host_side());
      host_status = h;
      co_return c;
    };
    return au::block_on(io, run());
  }

  // One message each way over the keyed streams.
  void expect_sealed_round_trip() {
    jqb::Message ping;
    ping.mutable_misc()->set_close_reason("ping");
    auto got = au::block_on(io, [&]() -> Task<std::string> {
      (void)co_await vexo_common::stream::send(*client_, ping);
      auto f = co_await host_->next();
      if (!f || !*f) co_return "";
      auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()));
      co_return m ? m->misc().close_reason() : "";
    }());
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(client_->is_secured());
  }

  // A rendezvous server's voucher for `id` and the peer's signing key.
  static Bytes voucher(const clienttest::SignKeys& server, const std::string& id, const Bytes& peer_pk) {
    client::IdPk rec;
    rec.id = id;
    rec.pk = peer_pk;
    return server.sign(client::encode_id_pk(rec));
  }

  std::unique_ptr<Stream> client_, host_;
  vexo_common::Status host_status;
  std::uint64_t step_ms = 2000;
};

}  // namespace

TEST_F(HandshakeTest, VoucherFromTheRendezvousServerAuthenticatesTheHost) {
  auto server = clienttest::SignKeys::make();
  const std::string server_key = vexo_common::password_security::base64_encode(server.pk);
  HostOptions host;
  host.device_id = "123456789";
  host.present_sign_key = false;
  auto r = exchange("123456789", voucher(server, "123456789", host.keys.pk), server_key, host);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(host_status) << host_status.error();
  EXPECT_EQ(r->verified_peer_key, host.keys.pk);
  EXPECT_EQ(r->host_key, HostKeyState::NotApplicable);
  expect_sealed_round_trip();

  // A host that offers only version 0 still gets a sealed session.
  host.offered_version = 0;
  r = exchange("123456789", voucher(server, "123456789", host.keys.pk), server_key, host);
  ASSERT_TRUE(r && host_status) << r.error() << host_status.error();
  expect_sealed_round_trip();
}

TEST_F(HandshakeTest, WrongSignaturesAndIdsAreRefused) {
  auto server = clienttest::SignKeys::make();
  const std::string server_key = vexo_common::password_security::base64_encode(server.pk);
  HostOptions host;
  host.sign_with_other_key = true;
  auto r = exchange("123456789", voucher(server, "123456789", host.keys.pk), server_key, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secure connection failed: peer key mismatch (possible MITM)");

  host.sign_with_other_key = false;
  host.device_id = "987654321";
  r = exchange("123456789", voucher(server, "123456789", host.keys.pk), server_key, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secure connection failed: peer id mismatch in signed key");
}

TEST_F(HandshakeTest, PeerIdWithoutVoucherFailsBeforeAnyTraffic) {
  HostOptions host;
  // A voucher for another ID counts as none (with the error logged).
  auto server = clienttest::SignKeys::make();
  auto r = exchange("123456789", voucher(server, "555", host.keys.pk),
                    vexo_common::password_security::base64_encode(server.pk), host, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secure connection failed: the peer key could not be verified with the server key");
  EXPECT_EQ(count_logs("Handshake failed: invalid public key from rendezvous server"), 1);
  // Nothing was written to the host.
  auto f = au::block_on(io, host_->next_timeout(100));
  EXPECT_TRUE(f && !*f) << "no frame expected";
}

TEST_F(HandshakeTest, HostReachedByAddressIsPinnedOnFirstUse) {
  HostOptions host;
  const std::string addr = "127.0.0.1:21118";
  auto first = exchange(addr, {}, "", host);
  ASSERT_TRUE(first && host_status) << first.error() << host_status.error();
  EXPECT_EQ(first->host_key, HostKeyState::FirstUse);
  EXPECT_EQ(first->verified_peer_key, host.keys.pk);
  EXPECT_EQ(first->host_device_id, "123456789");
  expect_sealed_round_trip();

  auto again = exchange(addr, {}, "", host, host.keys.pk);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host_key, HostKeyState::Matches);

  HostOptions other;  // a new key pair at the same address
  auto changed = exchange(addr, {}, "", other, host.keys.pk);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->host_key, HostKeyState::Changed);
  EXPECT_EQ(changed->verified_peer_key, other.keys.pk);

  // A record signed by another key than the one it presents is forged.
  HostOptions forged;
  forged.sign_with_other_key = true;
  auto bad = exchange(addr, {}, "", forged, host.keys.pk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Secure connection failed: peer key mismatch (possible MITM)");
}

TEST_F(HandshakeTest, HostReachedByAddressMustRunTheExchange) {
  // Without its signing key the host is not authenticated, but the link is
  // still sealed.
  HostOptions anonymous;
  anonymous.present_sign_key = false;
  auto r = exchange("[fe80::1]:21118", {}, "", anonymous);
  ASSERT_TRUE(r && host_status) << r.error() << host_status.error();
  EXPECT_EQ(r->host_key, HostKeyState::Unverifiable);
  EXPECT_FALSE(r->verified_peer_key);
  expect_sealed_round_trip();

  // Presenting no key where one was pinned counts as a changed key.
  auto dropped = exchange("[fe80::1]:21118", {}, "", anonymous, Bytes(32, 5));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->host_key, HostKeyState::Changed);
  EXPECT_FALSE(dropped->verified_peer_key);

  // A host that goes straight to the login is refused: the session never
  // continues in the clear.
  auto pair = clienttest::connected_pair(io);
  auto res = au::block_on(io, [&]() -> Task<Result<SecureResult>> {
    jqb::Message hash;
    hash.mutable_hash()->set_salt("s");
    (void)co_await vexo_common::stream::send(pair.host, hash);
    co_return co_await client::secure_connection("host.example:21118", {}, "", pair.client, {}, 2000);
  }());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Secure connection failed: unexpected handshake message");

  // A silent host runs into the time-out.
  step_ms = 100;
  auto silent = exchange("10.0.0.1", {}, "", anonymous, {}, false);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "deadline has elapsed");
}

TEST_F(HandshakeTest, IdentityRecordEncoding) {
  client::IdPk rec;
  rec.id = "42";
  rec.pk = Bytes(32, 7);
  rec.max_kx_version = 1;
  Bytes enc = client::encode_id_pk(rec);
  // Fields 1, 2 and 4; the empty fingerprint and signing key are left out.
  ASSERT_EQ(enc.size(), 2u + 2 + 2 + 32 + 2);
  EXPECT_EQ(enc[0], 0x0A);
  EXPECT_EQ(enc[4], 0x12);
  EXPECT_EQ(enc[38], 0x20);
  // Unknown fields (here 7, varint and 9, fixed32) are skipped.
  enc.insert(enc.end(), {0x38, 0x05, 0x4D, 1, 2, 3, 4});
  auto back = client::parse_id_pk(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "42");
  EXPECT_EQ(back->max_kx_version, 1u);
  enc.push_back(0x12);  // a field cut short
  EXPECT_FALSE(client::parse_id_pk(enc));

  auto keys = clienttest::SignKeys::make();
  rec.pk.resize(31);
  auto short_pk = client::decode_id_pk(keys.sign(client::encode_id_pk(rec)), keys.pk);
  ASSERT_FALSE(short_pk);
  EXPECT_EQ(short_pk.error(), "Wrong their public length");
  EXPECT_EQ(client::decode_id_pk(Bytes(10, 0), keys.pk).error(), "Signature mismatch");
}
