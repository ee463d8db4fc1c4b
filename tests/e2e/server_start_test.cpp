// How a host server ("norvalis --server") starts beside what is there: a
// host server already serving the user, one that no longer answers, and no
// display at all. The real program in a /run, home and network of the test
// program's own; what the person who started it reads is its standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "real_host.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(host_.x_ok());
    auto st = host_.start("Second-Server-Pass-4");
    ASSERT_TRUE(st) << st.error();
  }
  // The host server answers on its channel and serves its port.
  bool host_serves() const {
    return host_.command({"--option", "direct-server"}).out == "Y\n" && testsupport::tcp_port_open(host_.port());
  }
  e2etest::RealHost host_{"640x480x24"};
};

// While the first one answers, a second one leaves it running, says why and
// ends with status 1; the first one still serves.
TEST_F(ServerStart, SecondServerLeavesTheRunningOneAndSaysWhy) {
  auto second = host_.start_another_server();
  const auto r = second->wait(60s);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("A host server is already running for this user"), std::string::npos) << r.err;
  EXPECT_TRUE(host_.running()) << host_.error_output();
  EXPECT_TRUE(host_serves()) << host_.logs();
}

// A host server that holds the channel but does not answer (stopped) is
// asked to close; the second one says so, waits, and takes its place once
// it has gone: then exactly one serves.
TEST_F(ServerStart, SecondServerTakesThePlaceOfOneThatDoesNotAnswer) {
  host_.signal(SIGSTOP);
  auto second = host_.start_another_server();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return second->stderr_so_far().find("does not answer") != std::string::npos || !second->running(); },
      60s, 100ms))
      << second->stderr_so_far();
  ASSERT_TRUE(second->running()) << second->wait(1s).err;
  host_.signal(SIGCONT);
  // Woken, the first one finds the request to close and ends.
  EXPECT_TRUE(testsupport::wait_until([&] { return !host_.running(); }, 60s, 100ms)) << host_.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return host_serves(); }, 60s, 200ms)) << second->stderr_so_far();
  EXPECT_TRUE(second->running()) << second->stderr_so_far();
  second->signal(SIGINT);
  second->wait(20s);
}

// A host server with no X display says so on standard error, in a sentence
// that names what is missing and what to do, and keeps running: for a
// display that DISPLAY names but that is not there it says that it waits.
TEST_F(ServerStart, ServerWithoutADisplaySaysSo) {
  host_.stop(SIGINT);
  struct Case {
    std::optional<std::string> display;
    const char* said;
  } cases[] = {
      {std::nullopt, "No display to share: DISPLAY is not set"},
      {":4097", "Cannot open the X display :4097 (DISPLAY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    auto server = host_.start_another_server({{"DISPLAY", c.display}});
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return server->stderr_so_far().find(c.said) != std::string::npos || !server->running(); }, 60s,
        100ms))
        << server->stderr_so_far();
    EXPECT_TRUE(server->running()) << server->wait(1s).err;
    if (c.display) {
      EXPECT_NE(server->stderr_so_far().find("waits for it"), std::string::npos);
    }
    server->signal(SIGINT);
    server->wait(20s);
  }
}

}  // namespace
