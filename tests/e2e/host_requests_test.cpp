// Requests a real host server (`norvalis --server`) answers on its main
// channel from its own state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "common/secure_tcp.h"
#include "dbus_fixture.h"
#include "host_session_test.h"
#include "ipc/channel.h"
#include "real_host.h"
#include "session_window.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

TEST(HostRequests, RemoteModifyIsNullWithoutControllers) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  e2etest::RealHost host("320x240x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Requests-Pass-5");
  ASSERT_TRUE(st) << st.error();
  boost::asio::io_context io;
  auto answer = vexo_common::async_util::block_on(io, []() -> vexo_common::Task<vexo_common::Result<std::optional<ipc::Data>>> {
    auto conn = co_await ipc::connect(1000, "");
    if (!conn) co_return conn.err();
    if (auto sent = co_await conn->send(ipc::Data(ipc::data::ControlPermissionsRemoteModify{})); !sent)
      co_return sent.err();
    co_return co_await conn->next_timeout(5000);
  }());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  // No connection carries control permissions: none decides, which is not a
  // refusal.
  EXPECT_EQ(**answer, ipc::Data(ipc::data::ControlPermissionsRemoteModify{std::nullopt})) << (*answer)->debug_text();
}

// The host server's own modules behind its main channel, with a rendezvous
// server of the test's: the NAT test of its start-up and the one a WebSocket
// change starts, the key fingerprint, the local options as the UI reads
// them, the hardware-codec record and the count of remote-desktop sessions.
namespace {

using ipc::Data;
namespace d = ipc::data;

class HostWiring : public e2etest::HostSessionTest {
 protected:
  HostWiring() : HostSessionTest("320x240x24") {}

  std::optional<Data> ask(Data request) {
    boost::asio::io_context io;
    auto answer = vexo_common::async_util::block_on(
        io, [](Data request) -> vexo_common::Task<vexo_common::Result<std::optional<Data>>> {
          auto conn = co_await ipc::connect(1000, "");
          if (!conn) co_return conn.err();
          if (auto sent = co_await conn->send(request); !sent) co_return sent.err();
          co_return co_await conn->next_timeout(5000);
        }(std::move(request)));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::nullopt;
  }
  template <class T>
  std::optional<T> ask_for(Data request) {
    auto answer = ask(std::move(request));
    if (!answer) return std::nullopt;
    auto* got = std::get_if<T>(&*answer);
    EXPECT_TRUE(got) << answer->debug_text();
    return got ? std::optional<T>(*got) : std::nullopt;
  }
  std::int32_t nat_type() {
    auto t = ask_for<d::NatType>(Data(d::NatType{}));
    return t && t->value ? *t->value : -1;
  }

  testsupport::TestRendezvousServer rendezvous_;
  static constexpr const char* kPassword = "Wiring-Pass-3";
};

}  // namespace

TEST_F(HostWiring, MainChannelReachesTheHostServersModules) {
  if (!start_host(kPassword, {{"custom-rendezvous-server", rendezvous_.address()}, {"key", rendezvous_.key()}}))
    return;

  // Start-up measured the NAT against the rendezvous server's two ports, one
  // local port for both: one mapping, ASYMMETRIC.
  ASSERT_TRUE(rendezvous_.wait_for([](const auto& seen) {
    bool main = false, test = false;
    for (const auto& s : seen) {
      if (s.msg.union_case() != jqb::RendezvousMessage::kTestNatRequest) continue;
      (s.via == testsupport::TestRendezvousServer::Via::NatPort ? test : main) = true;
    }
    return main && test;
  })) << host_.logs();
  ASSERT_TRUE(testsupport::wait_until([&] { return nat_type() == jqb::ASYMMETRIC; })) << host_.logs();

  // Once the server confirmed the key, its fingerprint is the host's key in
  // groups of four hex digits.
  std::optional<std::string> fingerprint;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto c = ask_for<d::Config>(Data(d::Config{"fingerprint", std::nullopt}));
    fingerprint = c ? c->value : std::nullopt;
    return fingerprint.has_value();
  })) << host_.logs();
  const auto pk = host_.signing_public_key();
  ASSERT_TRUE(pk);
  EXPECT_EQ(*fingerprint, common::format_key_fingerprint(*pk));
  EXPECT_EQ(fingerprint->size(), 32u * 2 + 15);

  // Local options are read as the UI reads them: with a rendezvous server of
  // the user's own, UDP punching is off unless set. A clear answers empty.
  auto token = ask_for<d::WaylandScreencastRestoreToken>(Data(d::WaylandScreencastRestoreToken{"enable-udp-punch", "get"}));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value, "N");
  token = ask_for<d::WaylandScreencastRestoreToken>(Data(d::WaylandScreencastRestoreToken{"wayland-restore-token", "clear"}));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (d::WaylandScreencastRestoreToken{"wayland-restore-token", ""}));

  // The hardware-codec record a probe hands over is what the host gives out:
  // first its own probe's (started with the host server), then a later one.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto h = ask_for<d::HwCodecConfig>(Data(d::HwCodecConfig{}));
    return h && h->value.has_value();
  }, std::chrono::seconds(60))) << host_.logs();
  ASSERT_TRUE(ask_for<d::Options>(Data(d::Options{})));  // the connection stays usable
  {
    boost::asio::io_context io;
    auto sent = vexo_common::async_util::block_on(io, []() -> vexo_common::Task<vexo_common::Status> {
      auto conn = co_await ipc::connect(1000, "");
      if (!conn) co_return conn.err();
      // Named: GCC 12 destroys a braced temporary inside co_await twice.
      const Data record = d::HwCodecConfig{std::string(R"({"signature":7,"ram_encode":[],"ram_decode":[]})")};
      co_return co_await conn->send(record);
    }());
    ASSERT_TRUE(sent) << sent.error();
  }
  std::optional<std::string> record;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto h = ask_for<d::HwCodecConfig>(Data(d::HwCodecConfig{}));
    record = h ? h->value : std::nullopt;
    return record && record->find("\"signature\":7") != std::string::npos;
  }));
  EXPECT_EQ(nlohmann::json::parse(*record).at("signature"), 7) << *record;

  // A logged-in viewer is one remote-desktop session.
  auto count = ask_for<d::VideoConnCount>(Data(d::VideoConnCount{}));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value, 0u);
  e2etest::SessionWindow w;
  client::Session s = open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, w.handler());
  ASSERT_TRUE(w.wait([](const e2etest::SessionWindow& w) { return w.has("peer_info") || w.has("msgbox"); }))
      << w.dump() << host_.logs();
  ASSERT_TRUE(w.has("peer_info")) << w.dump();
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto c = ask_for<d::VideoConnCount>(Data(d::VideoConnCount{}));
    return c && c->value == 1u;
  })) << host_.logs();

  // Allowing WebSocket leaves no direct TCP to the server: the NAT test
  // started by the change stores SYMMETRIC without measuring.
  auto options = ask_for<d::Options>(Data(d::Options{}));
  ASSERT_TRUE(options && options->value);
  auto changed = *options->value;
  changed["allow-websocket"] = "Y";
  ASSERT_TRUE(ask_for<d::Options>(Data(d::Options{changed})));
  ASSERT_TRUE(testsupport::wait_until([&] { return nat_type() == jqb::SYMMETRIC; })) << host_.logs();

  EXPECT_EQ(host_.logs().find("not available in this"), std::string::npos) << host_.logs();
}

// A host server started by hand replaces its user's tray: the tray that ran
// before ends, and a new one beside the server shows its icon (it registers
// with the desktop's status-notifier watcher, a stand-in on the test's bus).
TEST(HostRequests, AServerEndsItsUsersTrayAndStartsItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  dbustest::FakeService watcher(bus.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher",
                                [](const std::string&, const std::string&) { return dbustest::Answer::values(""); });
  ASSERT_TRUE(watcher.ok());
  e2etest::RealHost host("320x240x24");
  ASSERT_TRUE(host.x_ok());
  host.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  testsupport::ProcessOptions o;
  o.env["HOME"] = host.home().string();
  o.env["DISPLAY"] = host.display();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.timeout = std::chrono::minutes(10);
  testsupport::Child old({host.program().string(), "--tray"}, o);
  ASSERT_TRUE(watcher.wait_calls(1, std::chrono::seconds(60))) << "the first tray never showed its icon\n"
                                                                 << old.stderr_so_far();
  auto st = host.start("Tray-Pass-5");
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(testsupport::wait_until([&] { return !old.running(); }, std::chrono::seconds(30)))
      << "the tray from before the server still runs";
  EXPECT_TRUE(watcher.wait_calls(2, std::chrono::seconds(60)))
      << "no new tray showed its icon\n" << host.logs();
}
