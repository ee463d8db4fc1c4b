// Option settings pushed by an API server in its heartbeat answer, applied
// to the real options store and configuration files.
#include <nlohmann/json.hpp>

#include "server/account/heartbeat_strategy.h"
#include "server_test_util.h"

namespace servertest {
namespace {

namespace hs = server::heartbeat_strategy;
using json = nlohmann::json;

TEST(HeartbeatStrategyReader, FormsItTakesAndRefuses) {
  struct Case {
    const char* text;
    bool valid;
    hs::OptionMap config_options;
  };
  const Case cases[] = {
      {R"({"config_options":{"enable-keyboard":"N"},"extra":{"a":"b"},"other":1})", true, {{"enable-keyboard", "N"}}},
      {R"({"extra":{}})", true, {}},
      {R"({})", true, {}},
      {R"([{"enable-audio":"N"}])", true, {{"enable-audio", "N"}}},
      {R"([{"enable-audio":"N"},{"x":"y"}])", true, {{"enable-audio", "N"}}},
      {R"([])", true, {}},
      // The last of a repeated key counts.
      {R"({"config_options":{"k":"1","k":"2"}})", true, {{"k", "2"}}},
      {R"([{},{},{}])", false, {}},
      {R"({"config_options":{"enable-audio":0}})", false, {}},
      {R"({"config_options":["enable-audio"]})", false, {}},
      {R"({"config_options":null})", false, {}},
      {R"({"extra":{"a":true}})", false, {}},
      {R"([{"a":"b"},"x"])", false, {}},
      {R"("text")", false, {}},
      {R"(7)", false, {}},
      {R"(null)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = hs::read_strategy(json::parse(c.text));
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->config_options, c.config_options) << c.text;
    }
  }
}

class HeartbeatStrategyTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    clock_ = std::make_shared<vexo_common::ManualClock>();
    cfg::set_throttle_clock_for_tests(clock_);
    hs::REJECTED_OPTIONS_LOG().reset();
    hs::STRATEGY_REJECTED_LOG().reset();
    // The DRM setting and the trusted-device policy are the host server's;
    // these stand-ins record what the strategy asks of them.
    hooks_.allow_drm_capture = [this] { return cfg::Config::get_option("allow-drm-capture") == "Y"; };
    hooks_.sync_allow_drm_capture_to_service = [this](bool previous) -> Task<void> {
      drm_syncs_.push_back(previous);
      co_return;
    };
  }
  void TearDown() override {
    cfg::set_throttle_clock_for_tests({});
    ServerEnvTest::TearDown();
  }
  void apply(const std::string& text) {
    boost::asio::io_context io;
    vexo_common::async_util::block_on(io, hs::apply_strategy(json::parse(text), hooks_));
  }

  std::shared_ptr<vexo_common::ManualClock> clock_;
  hs::StrategyHooks hooks_;
  std::vector<bool> drm_syncs_;
};

TEST_F(HeartbeatStrategyTest, MergesAllowedOptionsAndRefusesProtectedOnes) {
  cfg::Config::set_option("api-server", "https://mine");
  apply(R"({"config_options":{"api-server":"x","key":"k","enable-audio":"N","enable-keyboard":"N"}})");
  EXPECT_EQ(cfg::Config::get_option("enable-audio"), "N");
  EXPECT_EQ(cfg::Config::get_option("enable-keyboard"), "N");
  EXPECT_EQ(cfg::Config::get_option("api-server"), "https://mine");
  EXPECT_EQ(cfg::Config::get_option("key"), "");
  EXPECT_TRUE(logged(R"(Rejected heartbeat strategy options: ["api-server", "key"])"));
  EXPECT_EQ(count_logged("strategy updated"), 1);
  EXPECT_EQ(drm_syncs_, std::vector<bool>{false});

  // Only refused keys: logged within the 600 s as a count, still "updated";
  // the next line after the interval carries the count.
  apply(R"({"config_options":{"enable-lan-discovery":"Y"}})");
  EXPECT_EQ(cfg::Config::get_option("enable-lan-discovery"), "N");
  EXPECT_EQ(count_logged("Rejected heartbeat strategy options"), 1);
  EXPECT_EQ(count_logged("strategy updated"), 2);
  clock_->advance(std::chrono::seconds(601));
  apply(R"({"config_options":{"whitelist":"1.2.3.4"}})");
  EXPECT_TRUE(logged(R"(Rejected heartbeat strategy options: ["whitelist"] (x2))"));
  EXPECT_EQ(cfg::Config::get_option("whitelist"), "");
}

TEST_F(HeartbeatStrategyTest, EmptyValuesOverrideADefaultOrFallBackToIt) {
  cfg::DEFAULT_OPTIONS().write([](cfg::OptionMap& d) { d["view-style"] = "adaptive"; });
  cfg::Config::set_option("enable-audio", "N");
  apply(R"({"config_options":{"view-style":"","enable-audio":""}})");
  EXPECT_EQ(cfg::Config::get_option("view-style"), "");
  EXPECT_EQ(cfg::Config::get_options().count("view-style"), 1u);
  EXPECT_EQ(cfg::Config::get_options().count("enable-audio"), 0u);

  // An empty strategy changes nothing and still counts as an update.
  const auto before = cfg::Config::get_options();
  apply(R"({"config_options":{}})");
  EXPECT_EQ(cfg::Config::get_options(), before);
  EXPECT_EQ(count_logged("strategy updated"), 2);
}

TEST_F(HeartbeatStrategyTest, InvalidStrategyChangesNothingAndLogsNothing) {
  const auto before = cfg::Config::get_options();
  for (const char* bad : {R"([{}, {}, {}])", R"({"config_options":{"enable-audio":0}})", R"("text")"}) apply(bad);
  EXPECT_EQ(cfg::Config::get_options(), before);
  EXPECT_FALSE(logged("strategy"));
  EXPECT_TRUE(drm_syncs_.empty());
}

TEST_F(HeartbeatStrategyTest, TrustedDeviceSettingsGoThroughThePolicyRefreshOnly) {
  // A refused key never reaches the grants, so the real settings check cannot
  // report a change here: a stand-in says the settings changed and the
  // refresh fails.
  cfg::Config::set_option("enable-trusted-devices", "N");
  cfg::OptionMap refreshed;
  hooks_.trusted_device_settings_changed = [](const cfg::OptionMap&) { return true; };
  hooks_.refresh_trusted_device_policy = [&](const cfg::OptionMap& options) -> Status {
    refreshed = options;
    return Err("grants unavailable");
  };
  cfg::Config::set_option("allow-drm-capture", "");
  apply(R"({"config_options":{"enable-audio":"N","allow-drm-capture":"Y"}})");
  EXPECT_EQ(cfg::Config::get_option("enable-audio"), "N");
  EXPECT_EQ(cfg::Config::get_option("enable-trusted-devices"), "N");
  EXPECT_EQ(refreshed.at("enable-audio"), "N");
  EXPECT_EQ(drm_syncs_, std::vector<bool>{false}) << "the setting before the strategy";
  EXPECT_TRUE(logged("Strategy update rejected: grants unavailable"));
  EXPECT_FALSE(logged("strategy updated"));
  apply(R"({"config_options":{}})");
  EXPECT_EQ(count_logged("Strategy update rejected"), 1) << "once per 600 s";
}

}  // namespace
}  // namespace servertest
