// Many small uploads against the real programs: the host server run by a user
// of its own, with the connection-manager window (`norvalis --cm` and the UI
// application) that writes what a peer uploads, and the core's client session
// in this process sending a folder of 20,000 tiny files. The window holds a
// bounded amount of memory while the files arrive and is back near where it
// started once the transfer is over.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_home.h"
#include "peak_memory.h"
#include "session_window.h"
#include "test_support.h"
#include "user_host.h"

namespace {

namespace fs = std::filesystem;
using testsupport::rss_mib;
using testsupport::settled_rss;
using namespace std::chrono_literals;

constexpr const char* kUploadPassword = "Upload-Pass-3";
constexpr int kTinyFiles = 20000;

// The job's end: "job_done" or "job_error" with this id.
std::optional<nlohmann::json> job_end(const e2etest::SessionWindow& w, int id) {
  const std::string want = std::to_string(id);
  for (const auto& e : w.st->events) {
    const auto name = e.value("name", "");
    if ((name == "job_done" || name == "job_error") && e.value("id", "") == want) return e;
  }
  return std::nullopt;
}

TEST(CmUploadMemory, TwentyThousandTinyFilesLeaveTheWindowBoundedAndAreGivenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
  if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
    GTEST_SKIP() << "the UI application is not built";
  e2etest::UserHost host("1280x800x24");
  ASSERT_TRUE(host.x_ok());
  host.set_permanent_password(kUploadPassword);
  auto st = host.start({{"approve-mode", "password"}});
  ASSERT_TRUE(st) << st.error();

  e2etest::ClientHome client;
  const fs::path src = client.path() / "tiny";
  fs::create_directories(src);
  for (int i = 0; i < kTinyFiles; ++i) {
    const fs::path p = src / ("note-" + std::to_string(i) + ".txt");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    const std::string text = "tiny file " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  const fs::path dst = host.home() / "uploads";

  e2etest::SessionWindow w;
  client::Session s = client::Session::add(client::make_client_context(),
                                           {host.address(), client::FILE_TRANSFER, kUploadPassword, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  s.start();
  struct Closer {
    client::Session& s;
    ~Closer() { s.close_and_join(); }
  } closer{s};
  ASSERT_TRUE(w.wait([](const e2etest::SessionWindow& w) { return w.has("peer_info") || w.has("msgbox"); }, 60s))
      << w.dump() << host.logs();
  ASSERT_TRUE(w.last("peer_info")) << w.dump() << host.logs();
  // The window is up with the peer's card before the figures are taken.
  ASSERT_TRUE(testsupport::wait_until([&] { return host.cm_pid() != 0; }, 60s)) << host.logs();
  const pid_t cm = host.cm_pid();
  const pid_t server = host.pid();
  const std::size_t cm_start = settled_rss(cm);
  const std::size_t host_start = settled_rss(server);
  ASSERT_GT(cm_start, 0u);
  ASSERT_GT(host_start, 0u);

  s.send(client::cmd::SendFiles{src.string(), dst.string(), 0, 1, 0, false, false});
  std::size_t cm_peak = cm_start, host_peak = host_start;
  std::optional<nlohmann::json> end;
  testsupport::wait_until(
      [&] {
        cm_peak = std::max(cm_peak, rss_mib(cm));
        host_peak = std::max(host_peak, rss_mib(server));
        std::lock_guard lk(w.st->mu);
        return (end = job_end(w, 1)).has_value();
      },
      std::chrono::seconds(600), 200ms);
  ASSERT_TRUE(end) << "the upload did not end\n" << host.logs();
  ASSERT_EQ(end->value("name", ""), "job_done") << end->dump() << host.logs();
  ASSERT_EQ(::kill(cm, 0), 0) << "the window ended in the upload\n" << host.logs();
  std::size_t landed = 0;
  for (const auto& e : fs::directory_iterator(dst)) landed += e.is_regular_file();
  EXPECT_EQ(landed, static_cast<std::size_t>(kTinyFiles));

  // What one finished file leaves behind is a few bytes of the job's list:
  // the peaks of the window and of the host that hands it the files, and
  // what the window keeps after, are bounded whatever the count.
  const std::size_t bound = testsupport::with_sanitizer_heap(40);
  const std::size_t back = testsupport::with_sanitizer_heap(15);
  EXPECT_LE(cm_peak, cm_start + bound) << "window from " << cm_start << " MiB";
  EXPECT_LE(host_peak, host_start + bound) << "host from " << host_start << " MiB";
  std::size_t cm_now = 0;
  testsupport::wait_until(
      [&] {
        cm_now = rss_mib(cm);
        return cm_now <= cm_start + back;
      },
      std::chrono::seconds(20), 250ms);
  EXPECT_LE(cm_now, cm_start + back) << "window from " << cm_start << " MiB, peak " << cm_peak;
  std::printf("upload of %d tiny files: window %zu -> peak %zu -> %zu MiB, host %zu -> peak %zu MiB\n", kTinyFiles,
              cm_start, cm_peak, cm_now, host_start, host_peak);
}

}  // namespace
