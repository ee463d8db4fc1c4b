// Pieces of the host server's start-up that run inside a process: the
// trusted-device upkeep (against a stand-in for the grant storage, whose
// format belongs to the trusted-device layer) and the UI link to a host
// server over a real main channel.
#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "ipc/channel.h"
#include "ipc/server.h"
#include "server/startup/start_server.h"
#include "server/startup/trusted_device_upkeep.h"
#include "server_test_util.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'700'000'000'000;

class FakeGrants final : public server::TrustedDeviceGrantSet {
 public:
  std::optional<std::vector<std::uint8_t>> binding() const override { return bind; }
  std::size_t size() const override { return expiries.size(); }
  std::optional<std::int64_t> expiry(std::size_t i) const override { return expiries[i]; }
  void set_expiry(std::size_t i, std::int64_t v) override { expiries[i] = v; }
  std::optional<std::vector<std::uint8_t>> bind;
  std::vector<std::optional<std::int64_t>> expiries;
};

TEST(TrustedDeviceUpkeep, MaximumAgeLimitsEveryGrantThatHasAnExpiry) {
  FakeGrants g;
  g.expiries = {0, kNow + 10 * kDay, kNow + 1 * kDay, std::nullopt};
  EXPECT_TRUE(server::apply_max_grant_age(g, 3, kNow));
  EXPECT_EQ(g.expiries, (std::vector<std::optional<std::int64_t>>{kNow + 3 * kDay, kNow + 3 * kDay,
                                                                   kNow + 1 * kDay, std::nullopt}));
  EXPECT_FALSE(server::apply_max_grant_age(g, 3, kNow));  // nothing left to change
  EXPECT_TRUE(server::apply_max_grant_age(g, 0, kNow));   // no limit: every limit lifted
  EXPECT_EQ(g.expiries[0], 0);
  EXPECT_EQ(g.expiries[2], 0);
  // A huge age saturates instead of overflowing.
  g.expiries = {0};
  EXPECT_TRUE(server::apply_max_grant_age(g, 0xFFFFFFFFu, INT64_MAX - 5));
  EXPECT_EQ(g.expiries[0], INT64_MAX);
}

class UpkeepTest : public ServerEnvTest {
 protected:
  // A storage whose every step is recorded.
  server::TrustedDeviceStorage storage(std::vector<std::uint8_t> settings_binding) {
    server::TrustedDeviceStorage s;
    s.lock = [this]() -> Result<std::shared_ptr<void>> {
      steps.push_back("lock");
      return std::shared_ptr<void>(nullptr, [this](void*) { steps.push_back("unlock"); });
    };
    s.load_grants = [this]() -> Result<std::unique_ptr<server::TrustedDeviceGrantSet>> {
      steps.push_back("load");
      auto g = std::make_unique<FakeGrants>();
      g->bind = std::vector<std::uint8_t>(32, 1);
      g->expiries = {0};
      return std::unique_ptr<server::TrustedDeviceGrantSet>(std::move(g));
    };
    s.read_settings = [this, settings_binding]() -> Result<server::TrustedDeviceSettings> {
      steps.push_back("settings");
      return server::TrustedDeviceSettings{settings_binding, 0};
    };
    s.rebind = [this](server::TrustedDeviceGrantSet&) {
      steps.push_back("rebind");
      return vexo_common::Ok();
    };
    s.prune = [this](server::TrustedDeviceGrantSet&, std::int64_t) {
      steps.push_back("prune");
      return false;
    };
    s.save = [this](const server::TrustedDeviceGrantSet&) {
      steps.push_back("save");
      return vexo_common::Ok();
    };
    return s;
  }
  void write_second_file(const std::string& grants) {
    const auto path = cfg::Config::file_with_suffix("2");
    stdfs::create_directories(path.parent_path());
    testsupport::write_file(path, "trusted_devices_v2 = '" + grants + "'\n");
  }
  std::vector<std::string> steps;
};

TEST_F(UpkeepTest, RebindsGrantsBoundToAnotherValueAndSavesUnderTheLock) {
  EXPECT_TRUE(server::trusted_device_upkeep(storage(std::vector<std::uint8_t>(32, 2)), kNow, true).ok());
  EXPECT_TRUE(steps.empty()) << "no second configuration file: nothing to look after";

  write_second_file("sealed-grants");
  EXPECT_TRUE(server::trusted_device_upkeep(storage(std::vector<std::uint8_t>(32, 2)), kNow, false).ok());
  EXPECT_TRUE(steps.empty()) << "a user's host server leaves the grants to the root's";

  EXPECT_TRUE(server::trusted_device_upkeep(storage(std::vector<std::uint8_t>(32, 2)), kNow, true).ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"lock", "load", "settings", "rebind", "prune", "save", "unlock"}));

  steps.clear();
  EXPECT_TRUE(server::trusted_device_upkeep(storage(std::vector<std::uint8_t>(32, 1)), kNow, true).ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"lock", "load", "settings", "prune", "unlock"}));

  steps.clear();
  write_second_file("");
  EXPECT_TRUE(server::trusted_device_upkeep(storage(std::vector<std::uint8_t>(32, 1)), kNow, true).ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"lock", "unlock"})) << "no grants stored";
}

// The UI side of the main channel, against this process's own main-channel
// server (same user, same configuration).
TEST_F(UpkeepTest, UiLinkTakesTheHostConfigurationOrReportsWhatToDoWithoutOne) {
  EXPECT_EQ(server::link_to_host_server(true), server::UiLinkOutcome::RetryLater);
  EXPECT_EQ(server::link_to_host_server(false), server::UiLinkOutcome::StartServer);
  EXPECT_EQ(count_logged("server not started: "), 2);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> ended{false};
  asio::co_spawn(io, [&]() -> Task<void> {
    (void)co_await ipc::start("");
    ended = true;
  }, asio::detached);
  std::thread t([&] { io.run(); });
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return server::link_to_host_server(true) == server::UiLinkOutcome::Linked || ended.load(); }));
  EXPECT_FALSE(ended.load());
  // The host answers with this process's own records: nothing changes.
  EXPECT_FALSE(logged("config synced"));
  EXPECT_FALSE(logged("config2 synced"));
  io.stop();
  t.join();
}

// A host server inside a UI process takes the main channel only while no
// other host server holds it. One that took it after the UI's link attempt
// (a "--server" starting at the same moment) is linked to: the UI process
// goes on rather than ending.
TEST_F(UpkeepTest, AUiProcessGivesWayToAHostServerThatTookTheMainChannel) {
  {
    const auto free = server::take_main_channel();
    EXPECT_TRUE(free.channel) << free.error;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, [&]() -> Task<void> { (void)co_await ipc::start(""); }, asio::detached);
  std::thread t([&] { io.run(); });
  ASSERT_TRUE(testsupport::wait_until([] { return server::link_to_host_server(true) == server::UiLinkOutcome::Linked; }));
  const auto held = server::take_main_channel();
  EXPECT_FALSE(held.channel);
  EXPECT_TRUE(held.held_by_another) << held.error;

  server::start_server(true, false);  // returns: this process is a UI again
  EXPECT_TRUE(logged("another host server took the main channel: linking to it"));
  io.stop();
  t.join();
}

}  // namespace
}  // namespace servertest
