// Configuration sync against a stand-in root service: a real "_service"
// channel served by this test process (which runs as root, as the root
// service does), answering as the test scripts it.
#include <sodium.h>

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "ipc/channel.h"
#include "ipc/data.h"
#include "server/startup/config_sync.h"
#include "ipc/server.h"  // ipc::config_pair_from_store / config_pair_to_store
#include "server_test_util.h"

namespace servertest {
namespace {

namespace asio = boost::asio;
using Pair = std::pair<cfg::Config, cfg::Config2>;

class StandInRoot {
 public:
  // Answers one received message (none: no answer).
  using Script = std::function<std::optional<ipc::Data>(const ipc::Data&)>;
  explicit StandInRoot(Script script) : script_(std::move(script)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInRoot() {
    io_.stop();
    thread_.join();
  }
  bool listening() const { return listening_.load(); }

 private:
  Task<void> serve() {
    auto l = co_await ipc::new_listener("_service");
    if (!l) co_return;
    listening_ = true;
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      asio::co_spawn(io_, answer(std::move(*c)), asio::detached);
    }
  }
  Task<void> answer(ipc::IpcConnection c) {
    for (;;) {
      auto m = co_await c.next();
      if (!m) co_return;
      if (!*m) continue;
      if (auto reply = script_(**m)) (void)co_await c.send(*reply);
    }
  }
  Script script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

ipc::Data sync_with(const Pair& p) {
  ipc::data::SyncConfig m;
  m.value = ipc::Boxed<ipc::ConfigPair>(ipc::config_pair_from_store(p.first, p.second));
  return m;
}

bool is_request(const ipc::Data& d) {
  auto* s = std::get_if<ipc::data::SyncConfig>(&d);
  return s && !s->value;
}

std::optional<Pair> pushed(const ipc::Data& d) {
  auto* s = std::get_if<ipc::data::SyncConfig>(&d);
  if (!s || !s->value) return std::nullopt;
  return ipc::config_pair_to_store(**s->value);
}

class ConfigSyncTest : public ServerEnvTest {
 protected:
  void TearDown() override {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    cfg::set_throttle_clock_for_tests({});
    ServerEnvTest::TearDown();
  }
  // Starts the sync task with short timings; `tries` as for a "--server" process.
  void start_sync(std::uint32_t tries = 3) {
    server::ConfigSyncTiming t;
    t.try_step_ms = 10;
    t.watch_ms = 20;
    t.io_timeout_ms = 500;
    asio::co_spawn(io_, server::sync_config_from_root(signal_, tries, t), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  static Pair root_pair() {
    Pair p;
    p.first.id = "rootid123";
    p.first.key_pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    p.first.key_pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(p.first.key_pair.public_key.data(), p.first.key_pair.secret_key.data());
    p.second.options["from-root"] = "1";
    return p;
  }

  server::ConfigSyncSignal signal_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::mutex mu_;
  std::vector<Pair> pushes_;
};

TEST_F(ConfigSyncTest, TakesOverTheRootRecordsThenPushesLocalChangesUntilConfirmed) {
  const Pair root = root_pair();
  StandInRoot stand_in([&](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (is_request(d)) return sync_with(root);
    if (auto p = pushed(d)) {
      std::lock_guard lk(mu_);
      pushes_.push_back(*p);
      return ipc::Data(ipc::data::SyncConfig{});
    }
    return std::nullopt;
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return stand_in.listening(); }));
  start_sync();
  ASSERT_TRUE(testsupport::wait_until([&] { return signal_.sent(); }));
  ASSERT_TRUE(wait_logged("sync config from root"));
  EXPECT_EQ(cfg::Config::get().id, "rootid123");
  EXPECT_EQ(cfg::Config::get_option("from-root"), "1");

  cfg::Config::set_option("changed-here", "Y");
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lk(mu_);
    return !pushes_.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several watch ticks
  std::lock_guard lk(mu_);
  EXPECT_EQ(pushes_.size(), 1u) << "a confirmed push is not repeated";
  EXPECT_EQ(pushes_[0].second.options.at("changed-here"), "Y");
  EXPECT_EQ(pushes_[0].first.id, "rootid123");
}

// Two answers to a push that leave it unconfirmed: a refusal with its reason,
// and records instead of the bare confirmation (taking any SyncConfig as the
// confirmation would stop the retries and lose the change on the root).
struct UnconfirmedPush {
  const char* name;
  bool refusal;
  const char* logged;
};

void PrintTo(const UnconfirmedPush& c, std::ostream* os) { *os << c.name; }

class ConfigSyncUnconfirmedTest : public ConfigSyncTest, public ::testing::WithParamInterface<UnconfirmedPush> {};

TEST_P(ConfigSyncUnconfirmedTest, PushIsRetriedAndLoggedOncePerThrottleInterval) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  cfg::set_throttle_clock_for_tests(clock);
  server::CONFIG_SYNC_REJECT_THROTTLE().reset();
  const Pair root = root_pair();
  const UnconfirmedPush c = GetParam();
  std::atomic<int> refusals{0};
  StandInRoot stand_in([&](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (is_request(d)) return sync_with(root);
    ++refusals;
    if (c.refusal) return ipc::Data(ipc::data::SecurityConfigError{"password policy forbids it"});
    return sync_with(root);
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return stand_in.listening(); }));
  start_sync();
  ASSERT_TRUE(testsupport::wait_until([&] { return signal_.sent(); }));
  cfg::Config::set_option("changed-here", "Y");
  ASSERT_TRUE(testsupport::wait_until([&] { return refusals.load() >= 5; }));
  EXPECT_EQ(count_logged(c.logged), 1);
  clock->advance(std::chrono::seconds(31));
  const int before = refusals.load();
  ASSERT_TRUE(testsupport::wait_until([&] { return refusals.load() > before + 1; }));
  ASSERT_TRUE(wait_logged(" (x"));
  EXPECT_EQ(count_logged(c.logged), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConfigSyncUnconfirmedTest,
    ::testing::Values(UnconfirmedPush{"Refused", true, "Configuration sync rejected: password policy forbids it"},
                      UnconfirmedPush{"RecordsInsteadOfConfirmation", false,
                                      "Configuration sync rejected: Host did not confirm configuration sync"}),
    [](const ::testing::TestParamInfo<UnconfirmedPush>& i) { return std::string(i.param.name); });

TEST_F(ConfigSyncTest, EmptyRootRecordKeepsOursAndPushesIt) {
  cfg::Config::set_id("hostid777");
  (void)cfg::Config::get_key_pair();
  std::atomic<bool> got_ours{false};
  StandInRoot stand_in([&](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (is_request(d)) return sync_with(Pair{});
    if (auto p = pushed(d); p && p->first.id == "hostid777") got_ours = true;
    return ipc::Data(ipc::data::SyncConfig{});
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return stand_in.listening(); }));
  start_sync();
  ASSERT_TRUE(testsupport::wait_until([&] { return got_ours.load(); }));
  EXPECT_TRUE(signal_.sent());
  EXPECT_TRUE(logged("root config is empty, sync our config to root"));
  EXPECT_EQ(cfg::Config::get_id(), "hostid777");
}

TEST_F(ConfigSyncTest, NoRootServiceGivesUpAfterItsTriesAndStillSignals) {
  start_sync(3);
  ASSERT_TRUE(wait_logged("skipped config sync"));
  EXPECT_TRUE(signal_.sent());
  EXPECT_EQ(count_logged("try: failed to connect to ipc_service"), 3);
  EXPECT_EQ(server::config_sync_tries(true), 30u);
  EXPECT_EQ(server::config_sync_tries(false), 3u);
}

TEST_F(ConfigSyncTest, ARootWithoutGrantFieldsLeavesOursAlone) {
  cfg::Config2 grants;
  grants.trusted_devices = "legacy-devices";
  grants.trusted_devices_v2 = cfg::TomlValue::from_string("sealed-grants");
  ASSERT_TRUE(cfg::Config2::set_trusted_devices(grants).ok());
  const Pair root = root_pair();  // a root that never kept grant fields
  StandInRoot stand_in([&](const ipc::Data& d) -> std::optional<ipc::Data> {
    if (is_request(d)) return sync_with(root);
    return ipc::Data(ipc::data::SyncConfig{});
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return stand_in.listening(); }));
  start_sync();
  ASSERT_TRUE(wait_logged("sync config from root"));
  EXPECT_EQ(cfg::Config::get().id, "rootid123");
  auto disk = cfg::Config2::load_trusted_devices_from_disk();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(*disk, std::make_pair(std::string("sealed-grants"), std::string("legacy-devices")));
}

// The root service's side: the generic "_service" server as the "--service"
// process runs it, without the host server's trusted-device hooks.
class ServiceSyncTest : public ServerEnvTest {
 protected:
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ServerEnvTest::TearDown();
  }
  void start_root_service() {
    ipc::set_host_services(nullptr);  // the root service has no host server
    asio::co_spawn(io_, []() -> Task<void> { (void)co_await ipc::start("_service"); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(ServiceSyncTest, KeepsAndHandsBackTheGrantFieldsAHostPushed) {
  start_root_service();
  asio::io_context io;
  std::optional<ipc::IpcConnection> conn;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto c = vexo_common::async_util::block_on(io, ipc::connect_service_root(500));
    if (c) conn.emplace(std::move(*c));
    return c.ok();
  }));
  auto exchange = [&](const ipc::Data& d) -> std::optional<ipc::Data> {
    return vexo_common::async_util::block_on(io, [&]() -> Task<std::optional<ipc::Data>> {
      if (!co_await conn->send(d)) co_return std::nullopt;
      auto answer = co_await conn->next_timeout(30000);
      if (!answer || !*answer) co_return std::nullopt;
      co_return std::move(**answer);
    }());
  };

  Pair host;
  host.first.id = "hostid42";
  host.first.key_pair.secret_key.assign(crypto_sign_SECRETKEYBYTES, 1);
  host.first.key_pair.public_key.assign(crypto_sign_PUBLICKEYBYTES, 2);
  host.second.trusted_devices = "legacy-devices";
  host.second.trusted_devices_v2 = cfg::TomlValue::from_string("sealed-grants");
  auto stored = exchange(sync_with(host));
  ASSERT_TRUE(stored && is_request(*stored)) << "the push is confirmed";
  auto disk = cfg::Config2::load_trusted_devices_from_disk();
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(*disk, std::make_pair(std::string("sealed-grants"), std::string("legacy-devices")));

  // What the host gets back at its next start.
  auto answer = exchange(ipc::data::SyncConfig{});
  ASSERT_TRUE(answer);
  auto back = pushed(*answer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.id, "hostid42");
  EXPECT_EQ(back->second.trusted_devices, "legacy-devices");
  ASSERT_TRUE(back->second.trusted_devices_v2);
  EXPECT_EQ(back->second.trusted_devices_v2->string_value, "sealed-grants");
}

}  // namespace
}  // namespace servertest
