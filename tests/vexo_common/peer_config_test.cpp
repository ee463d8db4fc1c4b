#include "vexo_common/config/peer_config.h"

#include <gtest/gtest.h>

#include "config_test_fixture.h"
#include "vexo_common/password_security.h"

namespace fs = std::filesystem;
namespace ps = vexo_common::password_security;
using vexo_common::config::CHANGED_PEER_IDS;
using vexo_common::config::Config;
using vexo_common::config::PeerConfig;

namespace {

class PeerConfigTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    auto& changed = CHANGED_PEER_IDS();
    std::lock_guard lk(changed.lock);
    changed.value.clear();
  }
  bool changed(const std::string& id) {
    auto& c = CHANGED_PEER_IDS();
    std::lock_guard lk(c.lock);
    return c.value.count(id) > 0;
  }
  PeerConfig on_disk(const std::string& id) {
    auto r = PeerConfig::read_file(PeerConfig::path(id));
    EXPECT_TRUE(r.record) << (r.error ? r.error->text() : "");
    return r.record.value_or(PeerConfig{});
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

}  // namespace

TEST_F(PeerConfigTest, FileNames) {
  const fs::path peers = Config::path("peers");
  const std::pair<std::string, std::string> cases[] = {
      {"123456789", "123456789.toml"},
      {"192.168.1.5", "192.168.1.5.toml"},
      {"host:21118", "base64_aG9zdDoyMTExOA==.toml"},
      {"a b~c", "a b~c.toml"},
      {"..", "...toml"},
      {"<>|", "base64_PD58.toml"},
      {"a?>?", "base64_YT8+Pw==.toml"},
      {"?>?", "base64_Pz4.toml"},  // Base64 "Pz4/": the trailing "/" is not a directory of its own
      {"?\?>", "base64_Pz8+.toml"},
      {"\xfb\xff?", "base64_+/8.toml"},  // a "/" inside the Base64 text reaches into a subdirectory
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(PeerConfig::path(id), peers / name) << id;
}

TEST_F(PeerConfigTest, StoreSealsSecretsAtRest) {
  // A name whose Base64 holds "/" is stored in a subdirectory of "peers".
  PeerConfig plain;
  plain.store("\xfb\xff?");
  EXPECT_EQ(mode_of(Config::path("peers") / "base64_+" / "8.toml"), 0600u);

  PeerConfig rec;
  rec.password = bytes("hunter2");
  rec.options = {{"rdp_password", "rdp-secret"},
                 {"os-username", "alice"},
                 {"os-password", "os-secret"},
                 {"view_only", "Y"}};
  const PeerConfig before = rec;
  rec.store("host:21118");
  EXPECT_EQ(rec, before) << "the caller's record is not changed";

  const fs::path file = PeerConfig::path("host:21118");
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = read(file);
  for (const char* secret : {"hunter2", "rdp-secret", "alice", "os-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  EXPECT_TRUE(changed("host:21118"));

  PeerConfig disk = on_disk("host:21118");
  auto pw = ps::decrypt_vec_or_original(disk.password, "00");
  EXPECT_TRUE(pw.unsealed);
  EXPECT_EQ(pw.bytes, bytes("hunter2"));
  for (const auto& [key, clear] : before.options) {
    auto u = ps::decrypt_str_or_original(disk.options[key], "00");
    EXPECT_EQ(u.text, clear) << key;
    EXPECT_EQ(u.unsealed, key != "view_only") << key;
  }

  // A second store of the unsealed record keeps one layer of sealing, and a
  // record holding the sealed values as loaded is not sealed twice.
  disk.store("host:21118");
  EXPECT_EQ(ps::decrypt_vec_or_original(on_disk("host:21118").password, "00").bytes, bytes("hunter2"));

  // A secret too long to seal is written empty, never in the clear.
  PeerConfig long_pw;
  long_pw.password.assign(129, 'x');
  long_pw.options["os-password"] = std::string(129, 'y');
  long_pw.store("p2");
  PeerConfig d2 = on_disk("p2");
  EXPECT_TRUE(d2.password.empty());
  EXPECT_EQ(d2.options["os-password"], "");
}

TEST_F(PeerConfigTest, TrustCredentialComesFromTheFile) {
  // The trusted-device writer has put a credential in the file.
  PeerConfig granted;
  granted.trusted_device_v2 = "grant-on-disk";
  ASSERT_FALSE(PeerConfig::serialize(PeerConfig::path("42"), granted));

  PeerConfig stale;
  stale.trusted_device_v2 = "stale-in-memory";
  stale.options["view_only"] = "Y";
  stale.store("42");
  PeerConfig disk = on_disk("42");
  EXPECT_EQ(disk.trusted_device_v2, "grant-on-disk");
  EXPECT_EQ(disk.options["view_only"], "Y");

  // Nothing on disk: nothing to keep, and the in-memory value is not written.
  stale.store("43");
  EXPECT_EQ(on_disk("43").trusted_device_v2, "");
  EXPECT_EQ(read(PeerConfig::path("43")).find("trusted_device_v2"), std::string::npos);
}

TEST_F(PeerConfigTest, DamagedFileLosesCredentialWithThrottledWarning) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  vexo_common::config::set_throttle_clock_for_tests(clock);
  const std::string warning = "Invalid configuration file; saving settings without trust credentials";
  const fs::path file = PeerConfig::path("7");
  PeerConfig rec;
  rec.trusted_device_v2 = "mine";

  const std::string damaged[] = {"trusted_device_v2 = 'x'\nnot toml [", "trusted_device_v2 = 'x'\n\xff\xfe"};
  testsupport::write_file(file, damaged[0]);
  rec.store("7");
  EXPECT_EQ(count_logs(warning), 1);
  EXPECT_EQ(on_disk("7").trusted_device_v2, "");

  clock->advance(std::chrono::seconds(10));
  testsupport::write_file(file, damaged[1]);
  rec.store("7");
  EXPECT_EQ(count_logs(warning), 1) << "throttled";
  EXPECT_EQ(on_disk("7").trusted_device_v2, "");

  clock->advance(std::chrono::seconds(21));  // 31 s after the first
  testsupport::write_file(file, damaged[0]);
  rec.store("7");
  EXPECT_EQ(count_logs(warning + " (x2)"), 1);
  EXPECT_TRUE(changed("7"));
}

TEST_F(PeerConfigTest, UnreadableFileIsNotOverwritten) {
  // A directory where the file should be: it opens but cannot be read.
  const fs::path file = PeerConfig::path("9");
  fs::create_directories(file);
  PeerConfig rec;
  rec.store("9");
  EXPECT_EQ(count_logs("Failed to read peer config '9'; skipping save: Failed to read configuration file"), 1);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_FALSE(changed("9"));

  // The same through a subdirectory of "peers" that is a file (after the
  // throttle's interval, so that it is logged again).
  auto clock = std::make_shared<vexo_common::ManualClock>();
  vexo_common::config::set_throttle_clock_for_tests(clock);
  clock->advance(std::chrono::seconds(31));
  testsupport::write_file(Config::path("peers") / "base64_+", "not a directory");
  rec.store("\xfb\xff?");
  EXPECT_EQ(count_logs("Failed to read peer config '\xfb\xff?'; skipping save: Failed to load configuration file"), 1);
}

TEST_F(PeerConfigTest, ReadFileIsLenientAboutFieldsButNotSyntax) {
  const fs::path file = Config::path("peers") / "x.toml";
  testsupport::write_file(file,
                          "\xEF\xBB\xBFpassword = 'not bytes'\n"
                          "[options]\nview_only = 'Y'\n");
  auto r = PeerConfig::read_file(file);
  ASSERT_TRUE(r.record);
  EXPECT_TRUE(r.record->password.empty());
  EXPECT_EQ(r.record->trusted_device_v2, "");
  EXPECT_EQ(r.record->options, (vexo_common::config::OptionMap{{"view_only", "Y"}}));

  // One value that is not a text costs only its own entry; a credential that
  // is not a text is a fault of the whole record.
  testsupport::write_file(file, "[options]\nview_only = 'Y'\nnumber = 3\n");
  EXPECT_EQ(PeerConfig::read_file(file).record->options, (vexo_common::config::OptionMap{{"view_only", "Y"}}));
  testsupport::write_file(file, "trusted_device_v2 = 5\n");
  r = PeerConfig::read_file(file);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Bad TOML data");

  testsupport::write_file(file, "password = [1, 2, 300]\n");
  EXPECT_TRUE(PeerConfig::read_file(file).record->password.empty());

  testsupport::write_file(file, "password = [");
  r = PeerConfig::read_file(file);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Bad TOML data");

  r = PeerConfig::read_file(Config::path("peers") / "absent.toml");
  EXPECT_TRUE(r.not_found);
  EXPECT_EQ(r.error->text(), "Failed to load configuration file");
}
