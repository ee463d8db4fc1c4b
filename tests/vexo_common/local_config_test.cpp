// The per-user local state file and its option layers.
#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "vexo_common/config/local_config.h"

using vexo_common::config::Config;
using vexo_common::config::LocalConfig;

namespace {

class LocalConfigTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
  }
  void TearDown() override {
    vexo_common::config::reset_local_config_for_tests();
    ConfigTest::TearDown();
  }
  std::filesystem::path file() { return Config::file_with_suffix("_local"); }
  void restart_with(const std::string& text) {
    testsupport::write_file(file(), text);
    vexo_common::config::reset_local_config_for_tests();
  }
};

}  // namespace

TEST_F(LocalConfigTest, MissingFileIsEmptyAndSettersWriteThrough) {
  EXPECT_EQ(LocalConfig::get_option("access_token"), "");
  EXPECT_TRUE(LocalConfig::get_fav().empty());
  EXPECT_TRUE(logs().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  LocalConfig::set_option("relay-fallback-delay", "0.5");
  LocalConfig::set_remote_id("123456789");
  LocalConfig::set_fav({"1", "2"});
  EXPECT_EQ(mode_of(file()), 0600u);
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(LocalConfig::get_option("relay-fallback-delay"), "0.5");
  EXPECT_EQ(LocalConfig::get_remote_id(), "123456789");
  EXPECT_EQ(LocalConfig::get_fav(), (std::vector<std::string>{"1", "2"}));

  // Unchanged values do not rewrite the file (an outside edit survives);
  // the keyboard layout type is always written.
  const std::string marker = "# edited\n" + read(file());
  testsupport::write_file(file(), marker);
  LocalConfig::set_option("relay-fallback-delay", "0.5");
  LocalConfig::set_option("absent", "");
  LocalConfig::set_fav({"1", "2"});
  LocalConfig::set_remote_id("123456789");
  EXPECT_EQ(read(file()), marker);
  LocalConfig::set_kb_layout_type("");
  EXPECT_NE(read(file()), marker);
}

TEST_F(LocalConfigTest, OptionLayersAndSpecialKeys) {
  set_map(vexo_common::config::FIXED_LOCAL_OPTIONS(), {{"locked", "F"}});
  set_map(vexo_common::config::DEFAULT_LOCAL_OPTIONS(), {{"lang", "de"}, {"use-texture-render", "N"}});
  LocalConfig::set_option("locked", "mine");
  EXPECT_EQ(LocalConfig::get_option("locked"), "F");
  EXPECT_EQ(LocalConfig::get_option("lang"), "de");
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::get_option("lang"), "") << "a stored empty lang hides the default";
  LocalConfig::set_option("use-texture-render", "Y");
  LocalConfig::set_option("use-texture-render", "N");
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(LocalConfig::get_option("use-texture-render"), "N");
  EXPECT_EQ(read(file()).find("use-texture-render"), std::string::npos) << "a default value is not stored";
  LocalConfig::set_ui_option("theme", "dark");
  EXPECT_EQ(LocalConfig::get_ui_option("theme"), "dark");
}

TEST_F(LocalConfigTest, ReadsFieldsLenientlyAndReplacesAnInvalidFile) {
  restart_with("\xEF\xBB\xBFremote_id = 'abc'\nsize = [1, 2, 3]\nfav = ['x', 1]\n[options]\na = 'b'\n[ui_options]\nn = 1\n");
  EXPECT_EQ(LocalConfig::get_remote_id(), "abc");
  EXPECT_TRUE(LocalConfig::get_fav().empty());
  EXPECT_EQ(LocalConfig::get_option("a"), "b");
  EXPECT_EQ(LocalConfig::get_ui_option("n"), "");

  restart_with("remote_id = [");
  EXPECT_EQ(LocalConfig::get_remote_id(), "");
  EXPECT_EQ(count_logs("Failed to load config '" + file().string() + "': Bad TOML data"), 1);
  LocalConfig::set_option("k", "v");
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(LocalConfig::get_option("k"), "v");
}

// The login token is stored sealed and read in the clear; setting it again
// rewrites nothing; a token an older version stored in the clear still reads.
TEST_F(LocalConfigTest, AccessTokenIsSealedInTheFile) {
  const std::string token(3000, 't');  // longer than any text sealed elsewhere
  LocalConfig::set_option("access_token", token);
  EXPECT_EQ(LocalConfig::get_option("access_token"), token);
  const std::string stored = read(file());
  EXPECT_EQ(stored.find("ttttttttttttttt"), std::string::npos) << "the token is not in the clear";
  EXPECT_NE(stored.find("access_token = '00"), std::string::npos) << stored;
  LocalConfig::set_option("access_token", token);
  EXPECT_EQ(read(file()), stored);
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(LocalConfig::get_option("access_token"), token);

  restart_with("[options]\naccess_token = \"plain-old\"\n");
  EXPECT_EQ(LocalConfig::get_option("access_token"), "plain-old");
  LocalConfig::set_option("access_token", "plain-old");
  EXPECT_EQ(read(file()).find("plain-old"), std::string::npos) << "stored again, sealed";
  EXPECT_EQ(LocalConfig::get_option("access_token"), "plain-old");
  LocalConfig::set_option("access_token", "");
  EXPECT_EQ(LocalConfig::get_option("access_token"), "");
}
