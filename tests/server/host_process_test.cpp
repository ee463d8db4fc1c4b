// The built program as the root service runs it: `norvalis --server` with a
// private home, reached by a test client on its direct-access port. These
// tests share the user's real main channel (/run/NorValis-0 for root), so ctest
// runs them one at a time (RESOURCE_LOCK in CMakeLists.txt).
#include <csignal>
#include <thread>

#include "host_process_fixture.h"

namespace servertest {
namespace {

TEST_F(HostProcessTest, RunsAsRootServesSignedSessionsAndEndsWithStatusZeroOnSigint) {
  prepare_home(std::nullopt);
  auto child = start();
  auto r = exchange_with_host(*child);
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << logs();
  EXPECT_TRUE(r->keyed);
  EXPECT_EQ(r->signed_fields.version, 1u);
  child->signal(SIGINT);
  auto done = child->wait(std::chrono::seconds(10));
  EXPECT_EQ(done.exit_code, 0) << done.err << logs();
  EXPECT_EQ(logs().find("sync config from root"), std::string::npos) << "root runs no configuration sync";
}

// The root service, systemd and sudo end a host server with SIGTERM: it ends
// as on Ctrl-C, letting go of the keys peers hold (the hook logs its line)
// and with status 0, rather than dying by the signal.
TEST_F(HostProcessTest, EndsInOrderOnSigtermAsOnSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    prepare_home(std::nullopt);
    auto child = start();
    ASSERT_TRUE(exchange_with_host(*child).ok()) << logs();
    child->signal(sig);
    auto done = child->wait(std::chrono::seconds(10));
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.exit_code, 0) << done.err << logs();
    EXPECT_NE(logs().find("fix_key_down_timeout_at_exit"), std::string::npos) << logs();
    stdfs::remove_all(home_.path() / ".local");
  }
}

TEST_F(HostProcessTest, RunsAsNormalUser) {
  constexpr uid_t kNobody = 65534;
  prepare_home(kNobody);
  auto child = start(kNobody);
  auto r = exchange_with_host(*child);
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << logs();
  EXPECT_TRUE(r->keyed);
  // Without a root service the first sync is given up on after 3 s.
  EXPECT_NE(logs().find("timed out waiting 3s for initial config sync"), std::string::npos) << logs();
  child->signal(SIGINT);
  auto done = child->wait(std::chrono::seconds(10));
  EXPECT_EQ(done.exit_code, 0) << done.err << logs();
}

// A second host server finds the channel held by one that answers: it
// leaves that one serving and ends with status 1.
TEST_F(HostProcessTest, SecondServerFindsTheMainChannelTakenAndLeavesItsHolderRunning) {
  prepare_home(std::nullopt);
  auto first = start();
  ASSERT_TRUE(exchange_with_host(*first).ok()) << logs();
  auto second = start();
  auto done = second->wait(std::chrono::seconds(15));
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.exit_code, 1) << done.err;
  EXPECT_NE(done.err.find("A host server is already running for this user"), std::string::npos) << done.err;
  EXPECT_NE(logs().find("Failed to start ipc: "), std::string::npos) << logs();
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(exchange_with_host(*first).ok()) << logs();
}

}  // namespace
}  // namespace servertest
