// The whole peer record: file layout, sealed secrets, defaults of a new
// record and the field-by-field reading rules.
#include <gtest/gtest.h>

#include <functional>

#include "config_test_fixture.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/password_security.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using vexo_common::config::Config;
using vexo_common::config::PeerConfig;

namespace {

class PeerRecordTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    vexo_common::config::reset_user_default_and_status_for_tests();
    ConfigTest::TearDown();
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  void write_defaults(const std::string& options_toml) {
    testsupport::write_file(Config::file_with_suffix("_default"), "[options]\n" + options_toml);
    vexo_common::config::reset_user_default_and_status_for_tests();
  }
  std::optional<PeerConfig> parse(const std::string& toml) { return PeerConfig::deserialize(toml); }
};

PeerConfig full_record() {
  PeerConfig r;
  r.password = {'s', '3', 'c', 'r', 'e', 't'};
  r.size = {1, 2, 3, 4};
  r.size_ft = {5, 6, 7, 8};
  r.size_pf = {-1, 0, 1, 2};
  r.view_style = "adaptive";
  r.scroll_style = "scrollbar";
  r.edge_scroll_edge_thickness = 120;
  r.image_quality = "custom";
  r.custom_image_quality = {200};
  r.show_remote_cursor = true;
  r.privacy_mode = true;
  r.port_forwards = {{8080, "127.0.0.1", 80}, {2222, "host with 'quote'", 22}};
  r.direct_failures = 1;
  r.enable_file_copy_paste = true;
  r.keyboard_mode = "map";
  r.view_only = true;
  r.sync_init_clipboard = true;
  r.reverse_mouse_wheel = "Y";
  r.trackpad_speed = 250;
  r.custom_resolutions = {{"0", {1920, 1080}}, {"1", {800, 600}}};
  r.options = {{"os-password", "pa55"}, {"rdp_password", "rdp"}, {"os-username", "bob"}, {"custom-fps", "60"}};
  r.ui_options = {{"collapse", "Y"}};
  r.info = {"alice", "box", "Linux"};
  r.transfer = {{"{\"id\":1}"}, {"{\"id\":2}", "{\"id\":3}"}};
  return r;
}

}  // namespace

TEST_F(PeerRecordTest, FullRecordRoundTripsWithSecretsSealedAtRest) {
  const PeerConfig rec = full_record();
  rec.store("10.0.0.7:21118");
  const std::string text = read(PeerConfig::path("10.0.0.7:21118"));
  for (const char* secret : {"s3cret", "pa55", "'rdp'", "'bob'"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;

  // Keys in record order, tables last.
  const char* order[] = {"password =", "size =", "size_ft =", "view_style =", "edge_scroll_edge_thickness =",
                         "custom_image_quality =", "show_remote_cursor =", "terminal-persistent =",
                         "port_forwards =", "direct_failures =", "enable-file-copy-paste =", "keyboard_mode =",
                         "sync-init-clipboard =", "reverse_mouse_wheel =", "trackpad-speed =",
                         "[custom_resolutions]", "[options]", "[ui_options]", "[info]", "[transfer]"};
  size_t at = 0;
  for (const char* key : order) {
    size_t pos = text.find(key);
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos + 1, at) << key << " out of order in\n" << text;
    at = pos;
  }

  PeerConfig back = PeerConfig::load("10.0.0.7:21118");
  EXPECT_EQ(back, rec);
  // Loading sealed values rewrites nothing.
  EXPECT_EQ(read(PeerConfig::path("10.0.0.7:21118")), text);
}

TEST_F(PeerRecordTest, PlainSecretsAreSealedByTheFirstLoad) {
  const fs::path file = PeerConfig::path("77");
  testsupport::write_file(file, "password = [104, 105]\n[options]\nos-password = 'plain'\n[info]\nplatform = 'Linux'\n");
  PeerConfig rec = PeerConfig::load("77");
  EXPECT_EQ(rec.password, bytes("hi"));
  EXPECT_EQ(rec.options["os-password"], "plain");
  const std::string rewritten = read(file);
  EXPECT_EQ(rewritten.find("plain"), std::string::npos);
  auto disk = PeerConfig::read_file(file).record.value();
  EXPECT_TRUE(ps::decrypt_vec_or_original(disk.password, "00").unsealed);

  EXPECT_EQ(PeerConfig::load("77"), rec);
  EXPECT_EQ(read(file), rewritten) << "a sealed file is not written again";
}

TEST_F(PeerRecordTest, MissingOrInvalidFileGivesNewRecordFromDefaults) {
  write_defaults(
      "view_style = 'adaptive'\nshow_remote_cursor = 'Y'\ncustom_image_quality = '60.5'\ncodec-preference = 'vp9'\n"
      "trackpad-speed = '300'\n");
  PeerConfig rec = PeerConfig::load("404");
  EXPECT_EQ(rec.view_style, "adaptive");
  EXPECT_EQ(rec.scroll_style, "scrollauto");
  EXPECT_EQ(rec.image_quality, "balanced");
  EXPECT_TRUE(rec.show_remote_cursor);
  EXPECT_FALSE(rec.view_only);
  EXPECT_EQ(rec.custom_image_quality, std::vector<std::int32_t>{60});
  EXPECT_EQ(rec.trackpad_speed, 300);
  EXPECT_EQ(rec.edge_scroll_edge_thickness, 100);
  ASSERT_EQ(rec.options.size(), 6u);
  EXPECT_EQ(rec.options["codec-preference"], "vp9");
  EXPECT_EQ(rec.options["custom-fps"], "30");
  EXPECT_FALSE(fs::exists(PeerConfig::path("404"))) << "a load writes no file";
  EXPECT_EQ(count_logs_starting("Failed to load peer config"), 0);

  testsupport::write_file(PeerConfig::path("405"), "info = 'not a record'\n");
  EXPECT_EQ(PeerConfig::load("405"), PeerConfig::default_record());
  EXPECT_EQ(count_logs("Failed to load peer config '405': Bad TOML data"), 1);
  auto raw = PeerConfig::load_path(PeerConfig::path("405"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "Invalid configuration file");
}

TEST_F(PeerRecordTest, FieldsAreReadLenientlyExceptTheStrictFaults) {
  write_defaults("view_style = 'adaptive'\nedge-scroll-edge-thickness = '40'\n");
  using Check = std::function<void(const PeerConfig&)>;
  struct Case {
    const char* toml;
    Check check;  // empty: the whole read fails
  };
  const Case cases[] = {
      {"", [](const PeerConfig& r) {
         EXPECT_EQ(r.view_style, "adaptive");
         EXPECT_EQ(r.custom_image_quality, std::vector<std::int32_t>{50});
         EXPECT_TRUE(r.options.empty()) << "a file without options has none";
         EXPECT_TRUE(r.port_forwards.empty());
       }},
      {"view_style = ''", [](const PeerConfig& r) { EXPECT_EQ(r.view_style, "adaptive"); }},
      {"view_style = 3", [](const PeerConfig& r) { EXPECT_EQ(r.view_style, "adaptive"); }},
      {"view_style = 'weird'", [](const PeerConfig& r) { EXPECT_EQ(r.view_style, "weird"); }},
      {"edge_scroll_edge_thickness = 150", [](const PeerConfig& r) { EXPECT_EQ(r.edge_scroll_edge_thickness, 150); }},
      {"edge_scroll_edge_thickness = 151", [](const PeerConfig& r) { EXPECT_EQ(r.edge_scroll_edge_thickness, 40); }},
      {"edge_scroll_edge_thickness = 1.5", nullptr},
      {"trackpad-speed = 9", [](const PeerConfig& r) { EXPECT_EQ(r.trackpad_speed, 100); }},
      {"trackpad-speed = 4294967296", nullptr},
      {"custom_image_quality = [4095]", [](const PeerConfig& r) { EXPECT_EQ(r.custom_image_quality[0], 4095); }},
      {"custom_image_quality = [4096]", [](const PeerConfig& r) { EXPECT_EQ(r.custom_image_quality[0], 50); }},
      {"custom_image_quality = []", [](const PeerConfig& r) { EXPECT_EQ(r.custom_image_quality[0], 50); }},
      {"custom_image_quality = [1.0]", nullptr},
      {"custom_image_quality = 'x'", nullptr},
      {"size = [1, 2, 3]", [](const PeerConfig& r) { EXPECT_EQ(r.size, (std::array<std::int32_t, 4>{})); }},
      {"direct_failures = 4294967296", [](const PeerConfig& r) { EXPECT_EQ(r.direct_failures, 0); }},
      {"port_forwards = [[1, 'h', 2], [1, 2, 3]]", [](const PeerConfig& r) { EXPECT_TRUE(r.port_forwards.empty()); }},
      {"view_only = 'Y'", [](const PeerConfig& r) { EXPECT_FALSE(r.view_only); }},
      {"view_only = true", [](const PeerConfig& r) { EXPECT_TRUE(r.view_only); }},
      {"trusted_device_v2 = 1", nullptr},
      {"info = 'x'", nullptr},
      {"info = ['a', 'b', 'c', 'd']", nullptr},
      {"info = { username = 1, hostname = 'h' }",
       [](const PeerConfig& r) { EXPECT_EQ(r.info, (vexo_common::config::PeerInfoRecord{"", "h", ""})); }},
      {"transfer = { write_jobs = ['a', 1] }", [](const PeerConfig& r) { EXPECT_TRUE(r.transfer.write_jobs.empty()); }},
      {"transfer = [[], [], []]", nullptr},
      {"[custom_resolutions]\n0 = { w = 1, h = 2, x = 3 }\n1 = [3, 4]",
       [](const PeerConfig& r) { EXPECT_EQ(r.custom_resolutions.size(), 2u); }},
      {"[custom_resolutions]\n0 = { w = 1, h = 2 }\n1 = { w = 3 }",
       [](const PeerConfig& r) { EXPECT_TRUE(r.custom_resolutions.empty()); }},
      {"[ui_options]\na = 'x'\nb = 2",
       [](const PeerConfig& r) { EXPECT_EQ(r.ui_options, (vexo_common::config::OptionMap{{"a", "x"}})); }},
      {"unknown = 1\nkeyboard_mode = ''", [](const PeerConfig& r) { EXPECT_EQ(r.keyboard_mode, ""); }},
      {"view_only = true\nview_only = false", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto r = parse(c.toml);
    if (!c.check) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    c.check(*r);
  }
}

TEST_F(PeerRecordTest, CredentialSurvivesStoresOfTheFullRecord) {
  PeerConfig granted = full_record();
  granted.trusted_device_v2 = "grant";
  ASSERT_FALSE(PeerConfig::serialize(PeerConfig::path("5"), granted));
  PeerConfig loaded = PeerConfig::load("5");
  EXPECT_EQ(loaded.trusted_device_v2, "") << "load never hands the credential out";
  loaded.view_style = "original";
  loaded.store("5");
  auto raw = PeerConfig::load_path(PeerConfig::path("5"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->trusted_device_v2, "grant");
  EXPECT_EQ(raw->view_style, "original");

  PeerConfig::remove("5");
  EXPECT_FALSE(fs::exists(PeerConfig::path("5")));
}
