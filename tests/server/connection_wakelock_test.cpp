// The wakelock seen from a whole session: a peer logs in over loopback
// through the real admission and key exchange, and the desktop's session
// manager is asked to keep the screen awake until the option turns it off or
// the peer leaves. A private dbus-daemon is the session bus; the session
// manager on it is a service of this test standing in for the desktop's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "connection_test_util.h"
#include "dbus_fixture.h"
#include "server/connection/login_failure_check.h"

namespace servertest {
namespace {

namespace lfc = server::login_failure_check;
namespace ps = vexo_common::password_security;

// The program's session bus, and the variables that point the wake lock at it
// and at no logind, set once before the first test and kept to the program's
// end: the wake lock's thread lives for the whole process and reads the
// environment. Made only when a case of this file is to run, so that the
// program's other cases start no bus.
class WakelockBus : public ::testing::Environment {
 public:
  static const dbustest::PrivateBus* bus() { return bus_.get(); }
  void SetUp() override {
    if (!selected()) return;
    bus_ = std::make_unique<dbustest::PrivateBus>();
    if (!bus_->ok()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // No logind: its bus is a socket nobody listens on.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (ServerHome::path() / "no-system-bus").string()).c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  static bool selected() {
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const auto* suite = unit.GetTestSuite(i);
      if (std::string_view(suite->name()) == "ConnectionWakelock" && suite->should_run()) return true;
    }
    return false;
  }
  static inline std::unique_ptr<dbustest::PrivateBus> bus_;
};
[[maybe_unused]] ::testing::Environment* const kWakelockBus = ::testing::AddGlobalTestEnvironment(new WakelockBus);

class ConnectionWakelock : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    lfc::clear_for_tests();
    cn::clear_registries_for_tests();
    ps::reset_temporary_password_for_tests();
    ASSERT_TRUE(WakelockBus::bus() && WakelockBus::bus()->ok());
    session_manager_ = std::make_unique<dbustest::FakeService>(
        WakelockBus::bus()->address(), "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
        [](const std::string& method, const std::string&) {
          return method == "Inhibit" ? dbustest::Answer::values("(uint32 77,)") : dbustest::Answer{};
        });
    ASSERT_TRUE(session_manager_->ok());
    ASSERT_TRUE(cfg::Config::set_permanent_password("Secret-1"));
  }
  void TearDown() override {
    host_.reset();
    lfc::clear_for_tests();
    cn::clear_registries_for_tests();
    session_manager_.reset();
    ServerEnvTest::TearDown();
  }

  TestHost& host() {
    if (!host_) {
      host_ = std::make_unique<TestHost>();
      host_->set_desktop_displays([] {
        // Stands in for the capture layer: this test has no X server.
        cn::DesktopDisplays d;
        jqb::DisplayInfo info;
        info.set_name("DP-1");
        info.set_width(1280);
        info.set_height(800);
        d.displays = {info};
        return vexo_common::Result<cn::DesktopDisplays>(d);
      });
    }
    return *host_;
  }

  std::unique_ptr<dbustest::FakeService> session_manager_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(ConnectionWakelock, ALoggedInPeerKeepsTheScreenAwakeUntilTheOptionSaysNoOrItLeaves) {
  const std::string inhibit = "Inhibit ('" + cfg::app_name() + "', 0, 'incoming session', 8)";
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
  ASSERT_TRUE(session_manager_->wait_calls(1));
  EXPECT_EQ(session_manager_->calls(), std::vector<std::string>{inhibit});

  // The connection's one-second tick sees the option differ from what the
  // wakelock applied, and the wakelock lets go.
  cfg::Config::set_option("keep-awake-during-incoming-sessions", "N");
  host().clock->advance(1s);
  ASSERT_TRUE(peer.round_trip(1));
  ASSERT_TRUE(session_manager_->wait_calls(2));
  EXPECT_EQ(session_manager_->calls(), (std::vector<std::string>{inhibit, "Uninhibit (77,)"}));

  // On again: the next tick takes a new inhibit, and the peer's leaving
  // releases it.
  cfg::Config::set_option("keep-awake-during-incoming-sessions", "");
  host().clock->advance(1s);
  ASSERT_TRUE(peer.round_trip(2));
  ASSERT_TRUE(session_manager_->wait_calls(3));
  peer.kill();
  ASSERT_TRUE(session_manager_->wait_calls(4));
  EXPECT_EQ(session_manager_->calls(),
            (std::vector<std::string>{inhibit, "Uninhibit (77,)", inhibit, "Uninhibit (77,)"}));
}

}  // namespace
}  // namespace servertest
