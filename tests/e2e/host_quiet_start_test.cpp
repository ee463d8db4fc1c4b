// What a host server started by hand writes on a machine without a GPU: on
// its standard error nothing about the GPU probe, which only found no driver
// (its log has that at debug level), and no error; in its logs no error for
// the probe nor for a second viewer joining a session. The viewers print
// nothing on their standard output, which carries command results.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "real_host.h"
#include "test_support.h"
#include "ui_program.h"

namespace {

using namespace std::chrono_literals;

bool has_nvidia_driver() {
  void* cuda = ::dlopen("libcuda.so.1", RTLD_LAZY);
  if (cuda) ::dlclose(cuda);
  return cuda != nullptr;
}

// The records of `log` written at `level` ("ERROR", "WARN").
std::vector<std::string> records_at(const std::string& log, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("] " + level + " [") != std::string::npos) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(HostQuietStart, AGpuProbeThatFindsNoDriverLeavesStandardErrorQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  if (has_nvidia_driver()) GTEST_SKIP() << "this machine has an NVIDIA driver";
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Quiet-Start-3");
  ASSERT_TRUE(st) << st.error();
  // The hardware codec check has probed the NVIDIA libraries (and said so
  // in one place or the other).
  const std::string said = "Cannot load libcuda.so.1";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return host.logs().find(said) != std::string::npos || host.error_output().find(said) != std::string::npos;
      },
      120s, 200ms))
      << host.logs();
  const std::string err = host.error_output();
  EXPECT_EQ(err.find("libcuda"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  const std::string logs = host.logs();
  const auto at = logs.find(said);
  ASSERT_NE(at, std::string::npos) << "the log has it\n" << err;
  const auto from = logs.rfind('\n', at);
  const std::size_t start = from == std::string::npos ? 0 : from + 1;
  EXPECT_NE(logs.substr(start, at - start).find(" DEBUG "), std::string::npos) << "at debug level";
  EXPECT_TRUE(host.running()) << err;
}

// Two session windows of the real program watch the host one after the
// other: the second one's arrival restarts the display list and the video
// for both, an ordinary event that the host logs as such, and the probe of
// a machine without a GPU (no NVIDIA driver, no device node) logs no error.
TEST(HostQuietStart, ASecondViewerAndAProbeWithoutAGpuLogNoError) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  if (has_nvidia_driver() || std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a GPU";
  constexpr const char* kPassword = "Quiet-Viewers-5";
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start(kPassword);
  ASSERT_TRUE(st) << st.error();

  testsupport::Xvfb local({"800x600x24"});
  ASSERT_TRUE(local.ok());
  testsupport::TempDir homes("nv-quiet-viewers");
  std::vector<std::unique_ptr<testsupport::Child>> viewers;
  const auto start_viewer = [&] {
    const auto home = homes.path() / std::to_string(viewers.size());
    std::filesystem::create_directories(home);
    viewers.push_back(std::make_unique<testsupport::Child>(
        std::vector<std::string>{host.program().string(), "--connect", host.address(), "--password", kPassword},
        e2etest::ui_process_options(home, local.display())));
  };
  const auto count = [&](const std::string& text) {
    const std::string logs = host.logs();
    std::size_t n = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  };
  start_viewer();
  ASSERT_TRUE(testsupport::wait_until([&] { return count("Call snapshot of monitor0 service") >= 1; }, 90s, 200ms))
      << "the first viewer does not watch\n" << viewers[0]->stderr_so_far() << host.logs();
  start_viewer();
  // The display service starts over for the newcomer, next to the first.
  ASSERT_TRUE(testsupport::wait_until([&] { return count("Error of display service: new subscriber") >= 1; }, 90s,
                                      200ms))
      << "the second viewer did not join\n" << viewers[1]->stderr_so_far() << host.logs();
  ASSERT_TRUE(testsupport::wait_until([&] { return count("Call snapshot of monitor0 service") >= 2; }, 60s, 200ms))
      << "the second viewer does not watch\n" << host.logs();
  ASSERT_TRUE(testsupport::wait_until([&] { return count("Check hwcodec config, exit with") >= 1; }, 60s, 200ms))
      << "the GPU probe did not end\n" << host.logs();

  const std::string logs = host.logs();
  std::vector<std::string> service_errors;
  for (const auto& r : records_at(logs, "ERROR"))
    if (r.find("Error of ") != std::string::npos) service_errors.push_back(r);
  EXPECT_TRUE(service_errors.empty()) << joined(service_errors);
  std::string probe_log;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           host.home() / ".local/share/logs/NorValis/check-hwcodec-config", ec))
    if (e.is_regular_file()) probe_log += testsupport::read_file(e.path());
  EXPECT_NE(probe_log.find("send ok"), std::string::npos) << "the probe's log\n" << logs;
  EXPECT_TRUE(records_at(probe_log, "ERROR").empty()) << probe_log;
  EXPECT_TRUE(records_at(probe_log, "WARN").empty()) << probe_log;
  for (auto& v : viewers) {
    EXPECT_TRUE(v->running()) << v->stderr_so_far();
    EXPECT_EQ(v->stdout_so_far(), "");
  }
  EXPECT_TRUE(host.running()) << host.error_output();
}

}  // namespace

namespace {

// A host whose ID server cannot be found (a machine with direct access only
// and no name server for it): the rendezvous link and the NAT test try again
// and again, and each says so once, at warning level, not an error a try.
TEST(HostQuietStart, AnIdServerOutOfReachIsOneWarningNotAnErrorEachTry) {
  if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
  e2etest::RealHost host("640x480x24");
  ASSERT_TRUE(host.x_ok());
  auto st = host.start("Quiet-Unreached-7", {{"custom-rendezvous-server", "nv-unreachable.invalid"}});
  ASSERT_TRUE(st) << st.error();
  // The host server starts with the built-in server and is then given the
  // one out of reach: what counts is what it logs from then on.
  const std::string marker = "start rendezvous mediator of nv-unreachable.invalid";
  const auto since = [&] {
    const std::string logs = host.logs();
    const auto at = logs.find(marker);
    return at == std::string::npos ? std::string() : logs.substr(logs.rfind('\n', at) + 1);
  };
  const auto count = [](const std::string& logs, const std::string& text) {
    std::size_t n = 0;
    for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  };
  // Three runs of the rendezvous link, each ended by the name not found,
  // and more than one try of the NAT test.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string logs = since();
        return count(logs, marker) >= 3 && count(logs, "rendezvous mediator error: ") >= 2 &&
               count(logs, "Testing nat ...") >= 2;
      },
      180s, 500ms))
      << host.logs();
  const std::string logs = since();
  const auto with = [](const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  };
  const auto errors = records_at(logs, "ERROR");
  EXPECT_TRUE(with(errors, "rendezvous mediator error").empty()) << joined(errors);
  EXPECT_TRUE(with(errors, "test nat: ").empty()) << joined(errors);
  const auto warnings = records_at(logs, "WARN");
  EXPECT_EQ(with(warnings, "rendezvous mediator error: could not resolve to any address").size(), 1u)
      << joined(warnings);
  EXPECT_EQ(with(with(warnings, "test nat: "), "nv-unreachable.invalid").size(), 1u) << joined(warnings);
  EXPECT_TRUE(host.running()) << host.error_output();
}

}  // namespace
