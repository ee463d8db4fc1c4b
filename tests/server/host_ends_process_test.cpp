// The built host server (`norvalis --server`) ended from outside: each end
// leaves a line in its log that says why, and the end is the one the signal
// has always given (an orderly one for SIGTERM, as for Ctrl-C, death by the
// signal for the others).
#include <csignal>
#include <cstring>

#include "host_process_fixture.h"

namespace servertest {
namespace {

// The line of `log` that holds `text`, or nothing.
std::string line_with(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return {};
  const auto start = log.rfind('\n', at);
  const auto end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST_F(HostProcessTest, EverySignalThatEndsTheHostServerIsSaidInItsLog) {
  struct Case {
    int sig;
    const char* level;
    bool orderly;
  };
  const Case cases[] = {
      {SIGTERM, "INFO", true},
      {SIGHUP, "ERROR", false},
      {SIGUSR1, "ERROR", false},
      {SIGABRT, "ERROR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    prepare_home(std::nullopt);
    auto child = start();
    ASSERT_TRUE(exchange_with_host(*child).ok()) << logs();
    child->signal(c.sig);
    auto done = child->wait(std::chrono::seconds(10));
    EXPECT_FALSE(done.timed_out);
    if (c.orderly) {
      EXPECT_EQ(done.signal, 0);
      EXPECT_EQ(done.exit_code, 0) << done.err;
    } else {
      EXPECT_EQ(done.signal, c.sig) << done.err;
    }
    const std::string line =
        line_with(logs(), "] The host server ends: signal " + std::to_string(c.sig) + " (SIG" + sigabbrev_np(c.sig) + ")");
    EXPECT_NE(line.find(std::string("] ") + c.level + " ["), std::string::npos) << logs();
    stdfs::remove_all(home_.path() / ".local");
  }
}

}  // namespace
}  // namespace servertest
