// A process with the program's file log that logs wire messages holding
// credentials the way the program does: a login request with a password and a
// trusted-device token, and (through a real lookup by ID) a rendezvous
// message with a token and a licence key that the lookup did not expect. The
// log-masking test reads the files it leaves under its home directory.
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/protos/log_text.h"
#include "base/stream_messages.h"
#include "client/core/client_context.h"
#include "client/io_loop/session_runner.h"
#include "client/legs/connect.h"
#include "client/core/session.h"
#include "log_masking_probe.h"
#include "message.pb.h"
#include "rendezvous_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace cfg = vexo_common::config;
using vexo_common::Task;
using vexo_common::stream::Stream;
namespace probe = clienttest::log_masking_probe;

int main() {
  if (sodium_init() < 0) return 2;
  {
    // No host server of this machine answers questions meant for this one.
    auto& app = cfg::APP_NAME();
    std::unique_lock lk(app.lock);
    app.value = "NvLogMask" + std::to_string(::getpid());
  }
  auto logger = vexo_common::init_log(false, "probe");
  if (!logger) return 3;

  jqb::LoginRequest login;
  login.set_username("555000111");
  login.set_password(probe::kPassword);
  login.set_trusted_device_v2_token(probe::kTrustedDeviceToken);
  NV_INFO("libnorvalis::client", "login request: {}", base::protos::dbg(login));

  // The server's first answer to the punch-hole request is a relay request
  // carrying credentials, which the lookup logs as unexpected; then the peer
  // is offline and the lookup ends.
  clienttest::ScriptedServer server([](Stream& s) -> Task<void> {
    auto req = co_await clienttest::read_message(s);
    if (!req || !req->has_punch_hole_request()) co_return;
    jqb::RendezvousMessage unexpected;
    auto* relay = unexpected.mutable_request_relay();
    relay->set_id("555000111");
    relay->set_token(probe::kRendezvousToken);
    relay->set_licence_key(probe::kLicenceKey);
    (void)co_await vexo_common::stream::send_rendezvous(s, unexpected);
    jqb::RendezvousMessage offline;
    offline.mutable_punch_hole_response()->set_failure(jqb::PunchHoleResponse::OFFLINE);
    (void)co_await vexo_common::stream::send_rendezvous(s, offline);
  });
  cfg::Config::set_option("custom-rendezvous-server", server.address());
  cfg::Config::set_option("key", server.key());
  client::Session session = client::Session::add(client::make_client_context(), {"555000111", client::DEFAULT_CONN, "", false, {}, {}, ""});
  boost::asio::io_context io;
  auto outcome = vexo_common::async_util::block_on(
      io, client::connect_peer("555000111", server.key(), "account-token", session, client::DEFAULT_CONN));
  std::printf("%s\n", outcome ? "connected" : outcome.error().c_str());
  logger->flush();
  return 0;
}
