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

TEST_F(HostProcessTest, SecondServerFindsTheMainChannelTakenAndExitsWithMinusOne) {
  prepare_home(std::nullopt);
  auto first = start();
  ASSERT_TRUE(exchange_with_host(*first).ok()) << logs();
  auto second = start();
  auto done = second->wait(std::chrono::seconds(15));
  EXPECT_EQ(done.exit_code, 255) << done.err;
  const std::string text = logs();
  EXPECT_NE(text.find("Failed to start ipc: "), std::string::npos) << text;
  EXPECT_NE(text.find("ipc is occupied by another process, try kill it"), std::string::npos);
  // The occupant was asked to close, and did.
  auto first_done = first->wait(std::chrono::seconds(10));
  EXPECT_FALSE(first_done.timed_out);
  EXPECT_EQ(first_done.signal, 0);
}

}  // namespace
}  // namespace servertest
