// The host's sync with its API server, tick by tick on a manual clock against
// the stand-in API server: when the record is uploaded and retried, how
// heartbeats are paced and what they carry, how their answers act, the
// throttled failure line; the disconnect broadcast's slots; the device record
// read from fixture files.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "config_test_fixture.h"
#include "server_api/sync.h"
#include "test_api_server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace cfg = vexo_common::config;
namespace sy = server_api::sync;
using nlohmann::json;
using testsupport::TestApiServer;
using namespace std::chrono_literals;

class FakeHost : public sy::SyncHost {
 public:
  sy::ConnIds conns;
  std::string username;
  std::vector<json> strategies;
  sy::SysinfoSources sources;
  sy::ConnIds live_conn_ids() override { return conns; }
  vexo_common::Task<void> apply_strategy(const json& value) override {
    strategies.push_back(value);
    co_return;
  }
  std::string active_username() override { return username; }
  sy::SysinfoSources sysinfo_sources() override { return sources; }
};

class SyncTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_EQ(api_.error(), "");
    trust_ = std::make_unique<testsupport::ScopedEnv>("SSL_CERT_FILE", api_.cert_file());
    clock_ = std::make_shared<vexo_common::ManualClock>();
    cfg::set_throttle_clock_for_tests(clock_);
    sy::HEARTBEAT_FAILURE_LOG().reset();
    sy::SYSINFO_ACCEPTED().set(false);
    cfg::Config::set_option("api-server", api_.url());
    // The tunnel fallback of a failed request meets a closed port at once.
    cfg::Config::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(testsupport::free_tcp_port()));
    host_ = std::make_shared<FakeHost>();
    sync_ = std::make_unique<sy::ApiSync>(host_, clock_);
  }
  void TearDown() override {
    cfg::set_throttle_clock_for_tests({});
    trust_.reset();
    ConfigTest::TearDown();
  }
  void tick(std::chrono::milliseconds after = 0ms) {
    clock_->advance(after);
    boost::asio::io_context io;
    vexo_common::async_util::block_on(io, sync_->tick());
  }
  std::size_t uploads() { return api_.requests("POST", "/api/sysinfo").size(); }
  std::size_t beats() { return api_.requests("POST", "/api/heartbeat").size(); }
  json last_beat() { return json::parse(api_.requests("POST", "/api/heartbeat").back().body); }

  // An API server address always means HTTPS.
  TestApiServer api_{TestApiServer::Scheme::Https};
  std::unique_ptr<testsupport::ScopedEnv> trust_;
  std::shared_ptr<vexo_common::ManualClock> clock_;
  std::shared_ptr<FakeHost> host_;
  std::unique_ptr<sy::ApiSync> sync_;
};

// The first tick uploads the record, then sends a compact, key-sorted
// heartbeat; idle heartbeats are 15 s apart, with a live session one per tick.
TEST_F(SyncTest, FirstTickUploadsThenBeatsAndIdleBeatsArePaced) {
  tick();
  ASSERT_EQ(uploads(), 1u);
  ASSERT_EQ(beats(), 1u);
  EXPECT_EQ(api_.requests()[0].path, "/api/sysinfo") << "the upload comes first";
  EXPECT_TRUE(sy::sysinfo_acknowledged());
  const auto record = json::parse(api_.requests("POST", "/api/sysinfo")[0].body);
  EXPECT_EQ(record["id"], cfg::Config::get_id());
  EXPECT_EQ(record["version"], "1.5.3");
  for (const char* k : {"cpu", "memory", "os", "hostname", "uuid"}) EXPECT_TRUE(record[k].is_string()) << k;
  const std::string body = api_.requests("POST", "/api/heartbeat")[0].body;
  EXPECT_EQ(body, json::parse(body).dump()) << "compact, keys in order";
  EXPECT_EQ(body.substr(0, 7), "{\"id\":\"");
  EXPECT_EQ(last_beat()["ver"], 1005030);
  EXPECT_EQ(last_beat()["modified_at"], 0);
  EXPECT_FALSE(last_beat().contains("conns"));

  for (int i = 0; i < 4; ++i) tick(3s);  // 12 s
  EXPECT_EQ(beats(), 1u);
  tick(3s);  // 15 s
  EXPECT_EQ(beats(), 2u);
  EXPECT_EQ(uploads(), 1u) << "the server holds the current record";

  host_->conns = {7, 3};
  tick(3s);
  tick(3s);
  EXPECT_EQ(beats(), 4u);
  EXPECT_EQ(last_beat()["conns"], json({7, 3}));

  // A new session user makes the next tick upload again.
  host_->username = "alice";
  tick(3s);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(json::parse(api_.requests("POST", "/api/sysinfo")[1].body)["username"], "alice");
}

// "ID_NOT_FOUND" uploads again on the next tick; any other text or a failed
// request waits 120 s.
TEST_F(SyncTest, UploadRetries) {
  struct Case {
    const char* name;
    TestApiServer::Reply reply;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"id not found", {200, "ID_NOT_FOUND"}, 3s},
      {"other text", {200, "NO"}, 120s},
      {"failed", {200, "", {}, true}, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_ = std::make_unique<sy::ApiSync>(host_, clock_);
    api_.clear_requests();
    api_.push("POST", "/api/sysinfo", c.reply);
    api_.push("POST", "/api/sysinfo", c.reply);
    tick();
    EXPECT_FALSE(sy::sysinfo_acknowledged());
    tick(3s);
    const std::size_t at_3s = c.wait == 3s ? 2u : 1u;
    EXPECT_EQ(uploads(), at_3s);
    if (c.wait == 3s) continue;
    tick(114s);  // 117 s after the failure
    EXPECT_EQ(uploads(), 1u);
    tick(3s);
    EXPECT_EQ(uploads(), 2u);
  }
}

// No API server of the host's own, or "stop-service" "Y": nothing is sent.
TEST_F(SyncTest, NothingIsSentWithoutAnOwnServerOrWhileStopped) {
  struct Case {
    const char* api_server;
    const char* stop_service;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"", "", false},  // the rendezvous option names a bare address: no API server derives from it
      {"own", "Y", false},
      {"own", "y", true},
      {"own", "Yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_server) + "/" + c.stop_service);
    api_.clear_requests();
    sync_ = std::make_unique<sy::ApiSync>(host_, clock_);
    cfg::Config::set_option("api-server", std::string(c.api_server) == "own" ? api_.url() : "");
    cfg::Config::set_option("custom-rendezvous-server", "");
    cfg::Config::set_option("stop-service", c.stop_service);
    tick(3s);
    EXPECT_EQ(!api_.requests().empty(), c.sends);
    if (!c.sends) {
      EXPECT_FALSE(sy::sysinfo_acknowledged());
    }
  }
}

// What the answer's keys do: "disconnect" lists of the right form go to the
// subscribers, "strategy" to the host, a new "modified_at" is stored and sent
// back, "sysinfo" asks for the record again; anything else is ignored.
TEST_F(SyncTest, HeartbeatAnswersAct) {
  std::vector<sy::ConnIds> got;
  auto rx = sy::subscribe_sync_events({});
  auto drain = [&] {
    got.clear();
    while (true) {
      auto item = rx->try_recv();
      if (auto* ids = std::get_if<sy::ConnIds>(&item)) got.push_back(*ids);
      else if (std::holds_alternative<sy::SyncReceiver::Empty>(item)) break;
    }
  };
  host_->conns = {1};  // a beat every tick
  struct Case {
    const char* answer;
    std::vector<sy::ConnIds> lists;
  };
  const std::vector<Case> cases = {
      {R"({"disconnect":[3,4]})", {{3, 4}}},
      {R"({"disconnect":[]})", {{}}},
      {R"({"disconnect":[3,2.5]})", {}},
      {R"({"disconnect":[3,4294967296]})", {}},
      {R"({"disconnect":3})", {}},
      {R"(disconnect [5])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    api_.push("POST", "/api/heartbeat", {200, c.answer});
    tick(3s);
    drain();
    EXPECT_EQ(got, c.lists);
  }

  api_.push("POST", "/api/heartbeat", {200, R"({"modified_at":1700000000,"strategy":{"config_options":{}}})"});
  tick(3s);
  EXPECT_EQ(cfg::LocalConfig::get_option("strategy_timestamp"), "1700000000");
  ASSERT_EQ(host_->strategies.size(), 1u);
  EXPECT_EQ(host_->strategies[0], json::parse(R"({"config_options":{}})"));
  tick(3s);
  EXPECT_EQ(last_beat()["modified_at"], 1700000000);
  for (const char* stored : {"abc", "", "+-1", "99999999999999999999"}) {
    cfg::LocalConfig::set_option("strategy_timestamp", stored);
    tick(3s);
    EXPECT_EQ(last_beat()["modified_at"], 0) << stored;
  }
  cfg::LocalConfig::set_option("strategy_timestamp", "+42");
  tick(3s);
  EXPECT_EQ(last_beat()["modified_at"], 42);

  const std::size_t before = uploads();
  api_.push("POST", "/api/heartbeat", {200, R"({"sysinfo":true})"});
  tick(3s);
  tick(3s);
  EXPECT_EQ(uploads(), before + 1);
  EXPECT_EQ(count_logs("sysinfo required to forcely update"), 1);
}

// Failing heartbeats: the first line at once, the next no sooner than 600 s
// later with the count of failures it stands for.
TEST_F(SyncTest, FailedHeartbeatsAreLoggedOncePerTenMinutes) {
  api_.set("POST", "/api/heartbeat", {200, "", {}, true});
  host_->conns = {1};
  tick();
  tick(3s);
  tick(3s);
  std::vector<std::string> lines;
  for (const auto& r : logs())
    if (r.message.rfind("Heartbeat failed: ", 0) == 0) lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 1u);
  tick(600s);
  lines.clear();
  for (const auto& r : logs())
    if (r.message.rfind("Heartbeat failed: ", 0) == 0) lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " (x3)");
}

// Sixteen slots: a receiver further behind is told how many it lost and goes
// on with the oldest list held; lists sent before it subscribed never reach it.
TEST(SyncBroadcast, SlotsLagAndLateSubscribers) {
  sy::SyncBroadcast b;
  b.send({99});  // nobody listens: dropped
  int wakes = 0;
  auto rx = b.subscribe([&] { ++wakes; });
  for (int i = 0; i < 20; ++i) b.send({i});
  EXPECT_EQ(wakes, 20);
  auto first = rx->try_recv();
  ASSERT_TRUE(std::holds_alternative<sy::SyncReceiver::Lagged>(first));
  EXPECT_EQ(std::get<sy::SyncReceiver::Lagged>(first).missed, 4u);
  for (int i = 4; i < 20; ++i) {
    auto item = rx->try_recv();
    ASSERT_TRUE(std::holds_alternative<sy::ConnIds>(item));
    EXPECT_EQ(std::get<sy::ConnIds>(item), sy::ConnIds{i});
  }
  EXPECT_TRUE(std::holds_alternative<sy::SyncReceiver::Empty>(rx->try_recv()));
  auto late = b.subscribe({});
  EXPECT_TRUE(std::holds_alternative<sy::SyncReceiver::Empty>(late->try_recv()));
  rx.reset();
  EXPECT_EQ(b.receivers(), 1u);
}

// The record from fixture files.
TEST(Sysinfo, RecordFromFixtureFiles) {
  testsupport::TempDir d("nv-sysinfo");
  testsupport::write_file(d / "cpuinfo",
                          "processor\t: 0\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 3799.998\nphysical id\t: 0\n"
                          "core id\t\t: 0\n\nprocessor\t: 1\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 1200.0\n"
                          "physical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n");
  testsupport::write_file(d / "meminfo", "MemTotal:       16294912 kB\nMemFree: 1 kB\n");
  testsupport::write_file(d / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  testsupport::write_file(d / "lsb-release", "DISTRIB_ID=Other\nDISTRIB_RELEASE=9\n");
  testsupport::write_file(d / "cpu.max", "250000 100000\n");
  sy::SysinfoSources src{d / "cpuinfo", d / "meminfo", d / "os-release", d / "lsb-release", d / "cpu.max", 8u,
                         "My-Host"};
  auto r = sy::get_sysinfo(src, "bob");
  EXPECT_EQ(r.dump(), json({{"cpu", "Test CPU 9000, 3.8GHz, 3/2 cores"}, {"memory", "15.54GB"},
                            {"os", "debian / Linux 12 Debian GNU/Linux"}, {"hostname", "my-host"}, {"username", "bob"}})
                          .dump());

  // Without os-release: lsb-release's values, "linux"; no quota: the
  // affinity; no processor: no prefix; no user: no "username".
  src.os_release = d / "absent";
  src.cgroup_cpu_max = d / "absent";
  src.cpuinfo = d / "absent";
  src.hostname = std::string("\xff");
  r = sy::get_sysinfo(src, "");
  EXPECT_EQ(r["cpu"], "8/1 cores");
  EXPECT_EQ(r["os"], "linux / Linux 9 Other");
  EXPECT_EQ(r["hostname"], "localhost");
  EXPECT_FALSE(r.contains("username"));

  for (const auto& [x, want] : std::vector<std::pair<double, std::string>>{
           {2.5, "2.5"}, {3.0, "3"}, {1.994, "1.99"}, {1.995, "2"}, {0.125, "0.13"}})
    EXPECT_EQ(sy::two_decimals(x), want) << x;
}

}  // namespace
