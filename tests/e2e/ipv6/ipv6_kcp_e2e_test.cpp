// The "IPv6" KCP leg end to end: the test rendezvous server, a real host
// server and the client's session all run in a network namespace of this
// program's own, whose loopback carries the documentation address
// 2001:db8::1 as its only public IPv6 address (and the route the address
// probe asks for). With the IPv6 punch on and the UDP and TCP legs off, the
// client's request carries its IPv6 punch address, the host answers with the
// address of its IPv6 KCP listener, and the session logs in and shows the
// picture over KCP on IPv6.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "private_run.h"
#include "real_host.h"
#include "session_window.h"
#include "test_rendezvous_server.h"
#include "test_support.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"

namespace {

namespace cfg = vexo_common::config;
using client::Session;
using Srv = testsupport::TestRendezvousServer;
using RM = jqb::RendezvousMessage;

constexpr std::uint32_t kWidth = 640, kHeight = 480;
constexpr const char* kAddress = "2001:db8::1";

// Why the namespace could not be made; empty when it was.
std::string& netns_failure() {
  static std::string why = "not tried";
  return why;
}

// The program's network is its own (PRIVATE_RUN): its loopback gets the
// test's IPv6 address and the route to the whole IPv6 internet.
void prepare_own_network() {
  if (const std::string& why = testsupport::private_run_failure(); !why.empty()) {
    netns_failure() = why;
    return;
  }
  const std::string cmd = std::string("ip -6 addr add ") + kAddress + "/64 dev lo nodad && ip -6 route add 2000::/3 dev lo";
  if (std::system(cmd.c_str()) != 0) {
    netns_failure() = "could not set up the loopback: " + cmd;
    return;
  }
  netns_failure().clear();
}

using Window = e2etest::SessionWindow;

class Ipv6Kcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_failure().empty()) GTEST_SKIP() << netns_failure();
  }

  // The server, the host and the client's settings; the client has only the
  // IPv6 punch on.
  void start(const std::function<void(Srv::Script&)>& script = {}, std::string relay_server = {}) {
    srv_.emplace();
    if (script) srv_->script(script);
    host_.emplace("640x480x24");
    auto st = host_->start(kPassword, {{"key", srv_->key()},
                                       {"custom-rendezvous-server", srv_->address()},
                                       {"relay-server", relay_server.empty() ? srv_->relay_address() : relay_server}});
    ASSERT_TRUE(st) << st.error();
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
    cfg::Config::set_option("custom-rendezvous-server", srv_->address());
    cfg::Config::set_option("key", srv_->key());
    ASSERT_TRUE(srv_->wait_for([&](const std::vector<Srv::Seen>& seen) {
      for (const auto& s : seen)
        if (s.msg.has_register_pk() && srv_->registration(s.msg.register_pk().id())) {
          id_ = s.msg.register_pk().id();
          return true;
        }
      return false;
    })) << host_->logs();
    cfg::LocalConfig::set_option("enable-ipv6-punch", "Y");
    cfg::LocalConfig::set_option("enable-udp-punch", "N");
    cfg::LocalConfig::set_option("enable-tcp-punch", "N");
  }

  // The session's connection, once it logged in or showed a message box.
  std::optional<nlohmann::json> logged_in(const Window& w) {
    if (!w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }, std::chrono::seconds(60)))
      return std::nullopt;
    if (!w.last("peer_info")) return std::nullopt;
    return w.last("connection_ready");
  }

  static bool on_test_address(const std::string& wire) {
    const auto a = vexo_common::decode_socket_addr({wire.begin(), wire.end()});
    return a.port() != 0 && a.to_string().starts_with(std::string("[") + kAddress + "]:");
  }

  void TearDown() override {
    for (const auto& s : sessions_) s.close_and_join();
    sessions_.clear();
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  Session connect(const Window& w) {
    Session s = Session::add(client::make_client_context(), {id_, client::DEFAULT_CONN, kPassword, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    sessions_.push_back(s);
    s.start();
    return s;
  }

  static constexpr const char* kPassword = "Ipv6-Kcp-Pass-5";
  std::optional<Srv> srv_;
  std::optional<e2etest::RealHost> host_;
  testsupport::TempDir client_home_{"nv-e2e-ipv6-kcp"};
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::vector<Session> sessions_;
  std::string id_;
};

TEST_F(Ipv6Kcp, WithOnlyTheIpv6LegTheSessionLogsInAndShowsThePictureOverKcp) {
  ASSERT_NO_FATAL_FAILURE(start());
  Window w;
  Session s = connect(w);
  auto ready = logged_in(w);
  ASSERT_TRUE(ready) << w.dump() << host_->logs();
  EXPECT_EQ(ready->at("stream_type"), "IPv6");
  EXPECT_EQ(ready->at("direct"), "true");
  EXPECT_EQ(srv_->relays_joined(), 0);
  // The request carried the client's punch address on the test address, the
  // host's answer the address of its listener there.
  const auto asked = srv_->seen(RM::kPunchHoleRequest);
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(on_test_address(asked.back().msg.punch_hole_request().socket_addr_v6()));
  const auto sent = srv_->seen(RM::kPunchHoleSent);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(on_test_address(sent.back().msg.punch_hole_sent().socket_addr_v6()));

  ASSERT_TRUE(e2etest::ask_until_picture(s, w, 30)) << "no picture of display 0\n" << host_->logs();
  std::optional<client::RgbaSlot> pic;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, kWidth);
  EXPECT_EQ(pic->height, kHeight);
  s.close_and_join();
}

// On the intranet way (the server finds both on one network) the host's
// IPv6 listener starts too, and its address goes out with the host's local
// address: the session logs in over whichever way the client takes.
TEST_F(Ipv6Kcp, OnTheIntranetWayTheHostsLocalAddressCarriesItsIpv6Listener) {
  ASSERT_NO_FATAL_FAILURE(start([](Srv::Script& sc) { sc.intranet = true; }));
  Window w;
  connect(w);
  auto ready = logged_in(w);
  ASSERT_TRUE(ready) << w.dump() << host_->logs();
  const auto local = srv_->seen(RM::kLocalAddr);
  ASSERT_FALSE(local.empty()) << "the host took another way\n" << host_->logs();
  EXPECT_TRUE(on_test_address(local.back().msg.local_addr().socket_addr_v6())) << host_->logs();
}

// A symmetric NAT sends the host the relay way; its
// IPv6 listener still starts, and the IPv6 leg races the relay. With a relay
// server nobody listens on, the IPv6 leg carries the session.
TEST_F(Ipv6Kcp, OnTheRelayWayTheIpv6LegRacesTheRelayAndWinsWhenTheRelayFails) {
  ASSERT_NO_FATAL_FAILURE(start(
      [](Srv::Script& sc) {
        sc.relay_server = "127.0.0.1:1";
        // The host's own NAT test at start-up sees two mappings: symmetric.
        sc.nat_port_main = 40001;
        sc.nat_port_test = 40002;
      },
      "127.0.0.1:1"));
  // The host's NAT type stored as symmetric (which the client also learns
  // from the host server), written while the host is stopped, so the client
  // finds it whether or not the host's test has answered yet.
  const std::size_t registered = srv_->seen(RM::kRegisterPeer).size();
  host_->stop(SIGTERM);
  std::optional<std::filesystem::path> second;
  for (const auto& e : std::filesystem::recursive_directory_iterator(host_->home()))
    if (e.path().filename() == "NorValis2.toml") second = e.path();
  ASSERT_TRUE(second) << "no second configuration file under " << host_->home();
  {
    std::ifstream in(*second);
    std::string text, line;
    while (std::getline(in, line))
      if (!line.starts_with("nat_type")) text += line + "\n";
    std::ofstream(*second, std::ios::trunc) << "nat_type = 2\n" << text;
  }
  ASSERT_TRUE(host_->restart()) << host_->logs();
  ASSERT_TRUE(srv_->wait_for_count(RM::kRegisterPeer, registered + 1)) << host_->logs();
  Window w;
  connect(w);
  auto ready = logged_in(w);
  ASSERT_TRUE(ready) << w.dump() << host_->logs();
  EXPECT_EQ(ready->at("stream_type"), "IPv6");
  EXPECT_EQ(ready->at("direct"), "true");
  const auto answered = srv_->seen(RM::kRelayResponse);
  ASSERT_FALSE(answered.empty()) << "the host took another way";
  EXPECT_TRUE(on_test_address(answered.back().msg.relay_response().socket_addr_v6()));
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests needs no namespace.
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing) prepare_own_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
