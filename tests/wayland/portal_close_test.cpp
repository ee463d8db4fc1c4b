// The screen cast ends with the last remote-desktop session: the release of
// the authorized connections against the scripted portal on a private bus,
// whose session object hears the Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "scrap/wayland/display.h"
#include "scrap/wayland/portal.h"
#include "scrap/wayland/positions.h"
#include "scrap/wayland/server_process.h"
#include "scrap/wayland/session_info.h"
#include "scripted_portal.h"
#include "server/connection/connection_registry.h"
#include "server/startup/portal_session_close.h"
#include "test_support.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace sw = scrap::wayland;
namespace conn = server::connection;
using server::features::ConnType;

// Holds a portal session in the process-wide RDP_SESSION_INFO slot and adds connections whose
// release may end it. A test calls hold_session first: it makes the scripted portal whose call log
// closed() reads, while held() looks only at the slot.
class PortalSessionEnd : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(sw::portal::init_media_framework().ok());
    conn::clear_registries_for_tests();
    // The first test relies on this hook: after its last release it makes no further call and just
    // waits for the Close.
    server::watch_for_last_remote_session();
  }
  void TearDown() override {
    records_.clear();
    // The slot outlives the fixture, so a session left in it would read as held in the next test.
    sw::reset_portal_session();
    conn::clear_registries_for_tests();
    sw::SERVER_PROCESS_PROBE() = 0;
    ConfigTest::TearDown();
    vexo_common::config::reset_local_config_for_tests();
  }
  // A held portal session of a portal whose ScreenCast has `version`.
  void hold_session(int version, bool host_server) {
    // 1 stands for a running host server and 2 for none. It is set before the request, which picks
    // the kind of session by it.
    sw::SERVER_PROCESS_PROBE() = host_server ? 1 : 2;
    testsupport::PortalScript script;
    script.version = version;
    script.streams = "[(uint32 42, {'size': <(320, 240)>, 'position': <(0, 0)>})]";
    portal_.reset();  // the bus name is free for the next one
    portal_ = std::make_unique<testsupport::ScriptedPortal>(bus_.address(), script);
    ASSERT_TRUE(portal_->ok());
    auto s = sw::portal::request_portal_session(false);
    ASSERT_TRUE(s.ok()) << s.error();
    auto& slot = sw::RDP_SESSION_INFO();
    std::lock_guard lock(slot.mu);
    slot.info = sw::RdpSessionInfo{std::move(*s), std::nullopt};
  }
  bool held() {
    auto& slot = sw::RDP_SESSION_INFO();
    std::lock_guard lock(slot.mu);
    // An entry whose session is null counts as not held.
    return slot.info && slot.info->session;
  }
  bool closed() const {
    const auto calls = portal_->calls();
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& c) { return c.rfind("org.freedesktop.portal.Session.Close", 0) == 0; });
  }
  // A connection authorized with `kind`, as its login leaves it.
  conn::ConnectionRecords& authorize(std::int32_t id, ConnType kind) {
    // Each record sits behind a unique_ptr, so the returned reference stays valid when the vector
    // grows: the first test still uses `remote` and `second` after a third record is added.
    auto& r = *records_.emplace_back(std::make_unique<conn::ConnectionRecords>(id));
    conn::AuthorizedConnection entry;
    entry.conn_id = id;
    entry.conn_type = kind;
    r.authorize(std::move(entry), nullptr);
    return r;
  }

  dbustest::PrivateBus bus_;
  // Declared after bus_, whose address its initializer reads.
  testsupport::ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  std::unique_ptr<testsupport::ScriptedPortal> portal_;
  std::vector<std::unique_ptr<conn::ConnectionRecords>> records_;
};

TEST_F(PortalSessionEnd, TheLastRemoteDesktopSessionClosesTheCastThoughAFileTransferStays) {
  ASSERT_NO_FATAL_FAILURE(hold_session(4, true));
  auto& remote = authorize(1, ConnType::Remote);
  auto& second = authorize(2, ConnType::Remote);
  authorize(3, ConnType::FileTransfer);

  // Another viewer is still there: the cast stays.
  second.release_authorized();
  // Called directly while connection 1 is still authorized: the function itself has to refuse.
  server::close_portal_session();
  EXPECT_TRUE(held());

  remote.release_authorized();
  ASSERT_TRUE(testsupport::wait_until([&] { return closed(); })) << "the portal session was not closed";
  // Checked without a wait: the slot must be empty by the time the portal has logged the Close.
  EXPECT_FALSE(held());
  // The script's stream carries a position, which raised this flag; the close has to lower it.
  EXPECT_FALSE(sw::portal::STREAM_POSITIONS_SEEN().load());
}

// No connection is authorized here, so only the portal version or the absent host server can be
// what keeps the session.
TEST_F(PortalSessionEnd, ASessionTheUserWouldHaveToGrantAgainIsKept) {
  struct Case {
    const char* what;
    int version;       // below 4: no restore token
    bool host_server;  // a "--server" process runs
  } cases[] = {
      {"a portal without restore tokens", 3, true},
      {"no host server process", 4, false},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(hold_session(c.version, c.host_server));
    server::close_portal_session();
    EXPECT_TRUE(held()) << c.what;
    EXPECT_FALSE(closed()) << c.what;
    sw::reset_portal_session();
  }
}

}  // namespace
