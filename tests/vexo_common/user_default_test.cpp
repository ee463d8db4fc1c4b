#include "vexo_common/config/user_default.h"

#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "vexo_common/config/peer_config.h"

namespace fs = std::filesystem;
using vexo_common::config::Config;
using vexo_common::config::UserDefaultConfig;
using namespace std::chrono_literals;

namespace {

class UserDefaultTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::set_user_default_clock_for_tests(clock_);
    vexo_common::config::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    vexo_common::config::set_user_default_clock_for_tests({});
    vexo_common::config::reset_user_default_and_status_for_tests();
    ConfigTest::TearDown();
  }
  // Writes the "_default" file as another process would.
  void write_defaults(const vexo_common::config::OptionMap& options) {
    testsupport::write_file(Config::file_with_suffix("_default"), *UserDefaultConfig{options}.to_toml());
  }
  std::shared_ptr<vexo_common::ManualClock> clock_ = std::make_shared<vexo_common::ManualClock>();
};

}  // namespace

TEST_F(UserDefaultTest, ValuesAreCheckedPerKey) {
  struct Case {
    std::string key;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Case cases[] = {
      {"view_style", "adaptive", "adaptive"},
      {"view_style", "shrink", "original"},
      {"view_style", std::nullopt, "original"},
      {"scroll_style", "scrollbar", "scrollbar"},
      {"scroll_style", "ScrollBar", "scrollauto"},
      {"image_quality", "low", "low"},
      {"image_quality", "", "balanced"},
      {"codec-preference", "h265", "h265"},
      {"codec-preference", "H264", "auto"},
      {"enable-file-copy-paste", "N", "N"},
      {"enable-file-copy-paste", "", ""},
      {"enable-file-copy-paste", std::nullopt, "Y"},
      {"enable-file-copy-paste", "yes", "Y"},
      {"custom-fps", "1000", "30"},
      {"custom-fps", "60.5", "60.5"},
      {"custom-fps", "abc", "30"},
      {"custom-fps", "5", "5"},
      {"custom-fps", "120.0", "120"},
      {"custom-fps", "4.99", "30"},
      {"custom-fps", "NaN", "30"},
      {"custom-fps", " 60", "30"},
      {"custom_image_quality", "4095", "4095"},
      {"custom_image_quality", "9", "50"},
      {"custom_image_quality", "+1e2", "100"},
      {"trackpad-speed", "+50", "50"},
      {"trackpad-speed", "5", "100"},
      {"trackpad-speed", "", "100"},
      {"trackpad-speed", "50.0", "100"},
      {"trackpad-speed", "99999999999", "100"},
      {"trackpad-speed", "-50", "100"},
      {"edge-scroll-edge-thickness", "150", "150"},
      {"edge-scroll-edge-thickness", "19", "100"},
      {"something-else", "kept as is", "kept as is"},
      {"something-else", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    vexo_common::config::OptionMap options;
    if (c.stored) options[c.key] = *c.stored;
    write_defaults(options);
    clock_->advance(2s);  // past the cache's second: the file is read again
    EXPECT_EQ(UserDefaultConfig::get(c.key), c.expected) << c.key << " = " << c.stored.value_or("<none>");
  }
}

TEST_F(UserDefaultTest, FileIsReadAgainOnlyAfterOneSecond) {
  write_defaults({{"view_style", "adaptive"}});
  EXPECT_EQ(UserDefaultConfig::get("view_style"), "adaptive");  // loaded now

  write_defaults({{"view_style", "original"}});  // another process's change
  clock_->advance(1s);  // exactly one second: still the cached copy
  EXPECT_EQ(UserDefaultConfig::get("view_style"), "adaptive");
  clock_->advance(-10s);  // a clock that reads earlier never reloads
  EXPECT_EQ(UserDefaultConfig::get("view_style"), "adaptive");
  clock_->advance(11s + 1ns);
  EXPECT_EQ(UserDefaultConfig::get("view_style"), "original");
}

// What this process stores it reads back at once: a settings page rebuilt
// right after a choice shows that choice, not the copy read a moment before.
TEST_F(UserDefaultTest, AStoreIsReadBackAtOnce) {
  write_defaults({{"image_quality", "low"}});
  EXPECT_EQ(UserDefaultConfig::get("image_quality"), "low");  // loaded now

  UserDefaultConfig changed;
  changed.options["image_quality"] = "custom";
  UserDefaultConfig::store(changed);
  EXPECT_EQ(mode_of(Config::file_with_suffix("_default")), 0600u);
  EXPECT_EQ(UserDefaultConfig::get("image_quality"), "custom");
  EXPECT_EQ(UserDefaultConfig::load().options.at("image_quality"), "custom");
}

TEST_F(UserDefaultTest, FixedDisplayOptionWins) {
  write_defaults({{"image_quality", "low"}});
  set_map(vexo_common::config::FIXED_DISPLAY_OPTIONS(), {{"image_quality", "best"}});
  EXPECT_EQ(UserDefaultConfig::get("image_quality"), "best");
}

TEST_F(UserDefaultTest, DefaultCustomImageQuality) {
  using vexo_common::config::PeerConfig;
  EXPECT_EQ(PeerConfig::default_custom_image_quality(), std::vector<std::int32_t>{50});
  write_defaults({{"custom_image_quality", "60.5"}});
  clock_->advance(2s);
  EXPECT_EQ(PeerConfig::default_custom_image_quality(), std::vector<std::int32_t>{60});
}

TEST_F(UserDefaultTest, StatusSetWritesThroughAndSurvivesRestart) {
  const fs::path file = Config::file_with_suffix("_status");
  EXPECT_EQ(vexo_common::config::Status::get("sysinfo_hash"), "");
  vexo_common::config::Status::set("sysinfo_hash", "abc");
  vexo_common::config::Status::set("sysinfo_ver", "1.4.0");
  EXPECT_EQ(vexo_common::config::Status::get("sysinfo_hash"), "abc");
  EXPECT_EQ(mode_of(file), 0600u);

  // The same value again does not touch the file.
  fs::remove(file);
  vexo_common::config::Status::set("sysinfo_hash", "abc");
  EXPECT_FALSE(fs::exists(file));
  vexo_common::config::Status::set("sysinfo_hash", "def");
  ASSERT_TRUE(fs::exists(file));

  vexo_common::config::reset_user_default_and_status_for_tests();
  EXPECT_EQ(vexo_common::config::Status::get("sysinfo_hash"), "def");
  EXPECT_EQ(vexo_common::config::Status::get("sysinfo_ver"), "1.4.0");
}

TEST_F(UserDefaultTest, DamagedStatusFileAndFailedStore) {
  const fs::path file = Config::file_with_suffix("_status");
  testsupport::write_file(file, "values = [");
  EXPECT_EQ(vexo_common::config::Status::get("k"), "");
  EXPECT_EQ(count_logs("Failed to load config '" + file.string() + "': Bad TOML data"), 1);

  // The file cannot be replaced: the failure is logged, the value is kept in memory.
  fs::remove(file);
  fs::create_directories(file / "occupied");
  vexo_common::config::Status::set("k", "v");
  EXPECT_EQ(count_logs("Failed to store _status config: Failed to write configuration file"), 1);
  EXPECT_EQ(vexo_common::config::Status::get("k"), "v");
}
