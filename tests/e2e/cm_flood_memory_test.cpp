// A peer's flood against the real programs: the host server run by a user of
// its own, with the connection-manager window (`norvalis --cm` and the UI
// application) that it starts on its X server, and a peer in this test that
// logs in with the password and then sends chat lines of 512 bytes, pointer
// moves and clipboard texts as fast as the host reads them. The host and the
// window hold a bounded amount of memory while it lasts and give it back
// soon after it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "message.pb.h"
#include "peak_memory.h"
#include "peer_exchange.h"
#include "test_support.h"
#include "user_host.h"
#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"

namespace {

namespace fs = std::filesystem;
using testsupport::rss_mib;
using testsupport::settled_rss;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;
using namespace std::chrono_literals;

constexpr const char* kFloodPassword = "Flood-Pass-7";
// Long enough for the queues of an unbounded path to show: at the rate a
// loopback peer reaches, each second of it is some hundred thousand items.
constexpr auto kFloodTime = 20s;

std::vector<std::uint8_t> encoded(const jqb::Message& m) {
  std::string bytes;
  m.SerializeToString(&bytes);
  return {bytes.begin(), bytes.end()};
}

// The peer: its stream and the loop that drives it on a thread of its own.
class FloodPeer {
 public:
  // Connects, runs the key exchange and logs in with the password; an error
  // text when a step fails.
  std::string login(const std::string& address) {
    auto r = vexo_common::async_util::block_on(io_, [&]() -> Task<Result<bool>> {
      auto c = co_await vexo_common::tcp::connect_direct(address, std::nullopt, 5000);
      if (!c) co_return c.err();
      auto ex = co_await testsupport::client_exchange(*c, testsupport::ClientPlan{});
      if (!ex) co_return ex.err();
      if (!ex->keyed) co_return vexo_common::Err("the key exchange did not end keyed");
      stream_.emplace(std::move(*c));
      auto login = co_await testsupport::password_login(*stream_, address, kFloodPassword, [](jqb::LoginRequest&) {});
      if (!login) co_return login.err();
      co_return true;
    }());
    return r ? std::string() : r.error();
  }

  // On the peer's thread: the first chat line alone, then the flood until
  // `stop_flood`, then reads until `stop`. Everything the host sends is read
  // and dropped throughout, so that nothing of the host waits for the peer.
  void start() {
    thread_ = std::thread([this] {
      vexo_common::async_util::block_on(io_, run());
    });
  }
  void stop_flood() { flooding_ = false; }
  std::uint64_t sent() const { return sent_.load(); }
  ~FloodPeer() {
    stop_ = true;
    flooding_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  Task<void> run() {
    jqb::Message chat;
    chat.mutable_misc()->mutable_chat_message()->set_text(std::string(512, 'f'));
    if (!co_await vexo_common::stream::send(*stream_, chat)) co_return;
    while (!started_flood_) {
      if (stop_) co_return;
      (void)co_await stream_->next_timeout(100);
    }
    std::uint32_t round = 0;
    while (flooding_) {
      std::vector<std::vector<std::uint8_t>> batch;
      for (int i = 0; i < 64; ++i, ++round) {
        jqb::Message mouse;
        auto* e = mouse.mutable_mouse_event();
        e->set_mask(0);
        e->set_x(static_cast<std::int32_t>(round % 1200));
        e->set_y(static_cast<std::int32_t>((round / 7) % 780));
        batch.push_back(encoded(chat));
        batch.push_back(encoded(mouse));
        if (round % 64 == 0) {
          jqb::Message clip;
          auto* c = clip.mutable_clipboard();
          c->set_format(jqb::ClipboardFormat::Text);
          c->set_content(std::string(512, static_cast<char>('a' + round % 26)));
          batch.push_back(encoded(clip));
        }
      }
      const auto n = batch.size();
      if (!co_await stream_->send_many(std::move(batch))) co_return;
      sent_ += n;
      while (auto f = stream_->try_next()) {
        if (!*f || !**f) co_return;
      }
    }
    while (!stop_) {
      auto f = co_await stream_->next_timeout(100);
      if (!f) co_return;
    }
  }

 public:
  void begin_flood() { started_flood_ = true; }

 private:
  boost::asio::io_context io_;
  std::optional<Stream> stream_;
  std::thread thread_;
  std::atomic<bool> started_flood_{false};
  std::atomic<bool> flooding_{true};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
};

TEST(CmFloodMemory, AFloodOfChatPointerAndClipboardKeepsTheHostBoundedAndIsGivenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
  if (!fs::exists(testsupport::build_path("runner/lib/libnorvalis_app.so")))
    GTEST_SKIP() << "the UI application is not built";
  e2etest::UserHost host("1280x800x24");
  ASSERT_TRUE(host.x_ok());
  host.set_permanent_password(kFloodPassword);
  auto st = host.start({{"approve-mode", "password"}});
  ASSERT_TRUE(st) << st.error();

  FloodPeer peer;
  const std::string failed = peer.login(host.address());
  ASSERT_TRUE(failed.empty()) << failed << host.logs();
  peer.start();
  // The window is up with the peer's card and its chat page open (the first
  // line did that) before the figures are taken.
  ASSERT_TRUE(testsupport::wait_until([&] { return host.cm_pid() != 0; }, std::chrono::seconds(60))) << host.logs();
  const pid_t cm = host.cm_pid();
  const pid_t server = host.pid();
  const std::size_t cm_start = settled_rss(cm);
  const std::size_t host_start = settled_rss(server);
  ASSERT_GT(cm_start, 0u);
  ASSERT_GT(host_start, 0u);

  // A sanitizer build holds up to 256 MiB of what was freed (its quarantine)
  // in each process, and a shadow of its heap.
  const std::size_t bound = testsupport::with_sanitizer_heap(300);
  const std::size_t back = testsupport::with_sanitizer_heap(50);
  std::size_t cm_peak = 0, host_peak = 0;
  peer.begin_flood();
  const auto flood_end = std::chrono::steady_clock::now() + kFloodTime;
  while (std::chrono::steady_clock::now() < flood_end) {
    cm_peak = std::max(cm_peak, rss_mib(cm));
    host_peak = std::max(host_peak, rss_mib(server));
    if (host_peak > host_start + bound || cm_peak > cm_start + bound) break;  // failed already
    std::this_thread::sleep_for(200ms);
  }
  peer.stop_flood();
  const std::uint64_t sent = peer.sent();
  ASSERT_TRUE(host.running()) << host.program_state();
  ASSERT_EQ(::kill(cm, 0), 0) << "the window ended in the flood\n" << host.logs();
  EXPECT_LE(host_peak, host_start + bound) << "host from " << host_start << " MiB; " << sent << " items sent";
  EXPECT_LE(cm_peak, cm_start + bound) << "window from " << cm_start << " MiB; " << sent << " items sent";

  // Soon after the flood both are back near where they started.
  std::size_t cm_now = 0, host_now = 0;
  testsupport::wait_until(
      [&] {
        cm_now = rss_mib(cm);
        host_now = rss_mib(server);
        return host_now <= host_start + back && cm_now <= cm_start + back;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(250));
  EXPECT_LE(host_now, host_start + back) << "host from " << host_start << " MiB, peak " << host_peak;
  EXPECT_LE(cm_now, cm_start + back) << "window from " << cm_start << " MiB, peak " << cm_peak;
  std::printf("flood of %llu items: window %zu -> peak %zu -> %zu MiB, host %zu -> peak %zu -> %zu MiB\n",
              static_cast<unsigned long long>(sent), cm_start, cm_peak, cm_now, host_start, host_peak, host_now);
}

}  // namespace
