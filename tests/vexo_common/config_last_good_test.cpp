// A damaged settings file is mended from its last good copy: the key pair,
// the permanent password, the ID and the options survive, and what came back
// and what was lost is said once.
#include <sodium.h>

#include <functional>
#include <random>

#include "config_test_fixture.h"
#include "vexo_common/config_toml.h"

namespace fs = std::filesystem;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

namespace {

std::string noise_bytes(std::size_t n) {
  std::mt19937 gen(20270102);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// The text with the first line holding `needle` replaced by `with` (or
// dropped, for an empty `with`).
std::string replace_first_line(const std::string& text, const std::string& needle, const std::string& with) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return text;
  const auto begin = text.rfind('\n', at) + 1;
  const auto end = text.find('\n', at) + 1;
  return text.substr(0, begin) + with + text.substr(end);
}

// The line of the key pair's secret half after its opening lines.
std::string without_one_key_number(const std::string& text) {
  const auto kp = text.find("key_pair = [\n    [\n");
  if (kp == std::string::npos) return text;
  const auto first = kp + std::string("key_pair = [\n    [\n").size();
  return text.substr(0, first) + text.substr(text.find('\n', first) + 1);
}

}  // namespace

class LastGoodCopy : public ConfigTest {
 protected:
  // The settings of a device in use: a permanent password, an ID, a key
  // pair, direct access on.
  void set_up_device() {
    ASSERT_TRUE(Config::set_permanent_password("Kept-Pass-77"));
    password_ = Config::get_permanent_password_storage();
    ASSERT_FALSE(password_.first.empty());
    id_ = Config::get_id();
    pair_ = Config::get_key_pair();
    ASSERT_TRUE(pair_.consistent());
    Config::set_option("direct-server", "Y");
    Config::set_key_confirmed(true);  // the main file stored after the pair is in it
    ASSERT_TRUE(fs::exists(last_good_path(main_file())));
    ASSERT_TRUE(fs::exists(last_good_path(file2())));
  }
  // The lines said of `file` being damaged, in the log and for the user.
  int damage_logs(const fs::path& file) { return count_logs_starting("Configuration file '" + file.string() + "' is damaged"); }
  std::vector<std::string> lines_for(const fs::path& file) {
    std::vector<std::string> out;
    for (auto& l : take_set_aside_lines())
      if (l.find("'" + file.string() + "'") != std::string::npos) out.push_back(l);
    return out;
  }

  std::pair<std::string, std::string> password_;
  std::string id_;
  KeyPair pair_;
};

TEST_F(LastGoodCopy, DamagedFilesKeepTheKeyPairThePasswordAndTheOptions) {
  struct Case {
    std::string name;
    bool second;  // the "2" file, else the main file
    std::function<std::string(const std::string&)> damage;
    std::string said;  // in the report of what came back
  };
  const std::vector<Case> cases = {
      {"empty main file", false, [](const std::string&) { return std::string(); },
       "read back from it: nothing; taken from its last good copy"},
      {"4 KiB of random bytes", false, [](const std::string&) { return noise_bytes(4096); },
       "read back from it: nothing; taken from its last good copy"},
      {"password of the wrong type", false,
       [](const std::string& t) { return replace_first_line(t, "password = ", "password = 5\n"); },
       "': password; lost: nothing"},
      {"key pair with one number deleted", false, [](const std::string& t) { return without_one_key_number(t); },
       "': key_pair; lost: nothing"},
      {"junk second file", true,
       [](const std::string&) { return std::string("[options\n\x01\x02 = = ]]\n") + noise_bytes(64); },
       "read back from it: nothing; taken from its last good copy"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A configuration folder of its own per case.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", (home_->path() / ("case" + std::to_string(i))).string());
    restart();
    set_up_device();
    const fs::path file = c.second ? file2() : main_file();
    const std::string before = read(file);
    const std::string damaged = c.damage(before);
    ASSERT_NE(damaged, before);
    testsupport::write_file(file, damaged);
    restart();
    take_set_aside_lines();
    clear_logs();

    EXPECT_EQ(Config::get_key_pair(), pair_);
    EXPECT_EQ(Config::get_permanent_password_storage(), password_);
    EXPECT_EQ(Config::get_id(), id_);
    EXPECT_EQ(Config::get_option("direct-server"), "Y");
    // Said once, in the log and to the user, with what came back.
    EXPECT_EQ(damage_logs(file), 1);
    const auto lines = lines_for(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_TRUE(lines_for(file).empty()) << "given once";
    // Written again whole: the next start finds nothing to say.
    const auto disk = c.second ? std::optional<std::string>() : std::optional<std::string>(read(file));
    if (disk) {
      auto rec = Config::from_toml(*disk);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->key_pair, pair_);
    } else {
      EXPECT_EQ(Config2::load(file)->options.at("direct-server"), "Y");
    }
    if (!damaged.empty()) {
      EXPECT_EQ(read(fs::path(file.string() + ".bad")), damaged);
    }
    restart();
    clear_logs();
    EXPECT_EQ(Config::get_key_pair(), pair_);
    EXPECT_EQ(Config::get_option("direct-server"), "Y");
    EXPECT_EQ(damage_logs(file), 0);
  }
}

// Without a last good copy what is lost is said; a key pair that cannot sign
// is never used: a new one takes its place.
TEST_F(LastGoodCopy, WithoutALastGoodCopyTheLossIsSaidAndABrokenPairIsReplaced) {
  set_up_device();
  const std::string whole = read(main_file());
  fs::remove(last_good_path(main_file()));
  testsupport::write_file(main_file(), without_one_key_number(whole));
  restart();
  clear_logs();
  const KeyPair fresh = Config::get_key_pair();
  EXPECT_TRUE(fresh.consistent());
  EXPECT_NE(fresh, pair_);
  EXPECT_EQ(Config::get_permanent_password_storage(), password_);  // read back from the file
  EXPECT_EQ(count_logs_starting("Configuration file '" + main_file().string() +
                                "' is damaged: read back from it: enc_id, password, salt, key_confirmed, "
                                "keys_confirmed; there is no last good copy to take the rest from; lost: key_pair; "
                                "the device gets a new key pair"),
            1);
  ASSERT_TRUE(Config::from_toml(read(main_file())).has_value());
  EXPECT_EQ(Config::from_toml(read(main_file()))->key_pair, fresh);

  // An empty file and no copy: all that it held is said lost.
  fs::remove(last_good_path(main_file()));
  testsupport::write_file(main_file(), "");
  restart();
  clear_logs();
  EXPECT_TRUE(Config::get_key_pair().consistent());
  EXPECT_EQ(count_logs_starting("Configuration file '" + main_file().string() +
                                "' is damaged: read back from it: nothing; there is no last good copy to take the "
                                "rest from; lost: enc_id, password, salt, key_pair, key_confirmed, keys_confirmed"),
            1);
}

// The last good copy is what the file was at its last store, never older.
TEST_F(LastGoodCopy, EveryStoreWritesTheCopyFirst) {
  set_up_device();
  EXPECT_EQ(read(last_good_path(main_file())), read(main_file()));
  Config::set_option("direct-server", "N");
  EXPECT_EQ(read(last_good_path(file2())), read(file2()));
  EXPECT_EQ(mode_of(last_good_path(main_file())), 0600u);
  // A copy that cannot be written is removed rather than left standing
  // for a file it no longer is.
  fs::remove(last_good_path(file2()));
  fs::create_directories(last_good_path(file2()));  // an empty directory in its place: the rename refuses
  Config::set_option("direct-server", "Y");
  EXPECT_EQ(Config2::load(file2())->options.at("direct-server"), "Y");
  EXPECT_FALSE(fs::exists(last_good_path(file2())));
  EXPECT_EQ(count_logs_starting("Failed to write the last good copy '" + last_good_path(file2()).string() + "'"), 1);
  Config::set_option("direct-server", "N");
  EXPECT_EQ(read(last_good_path(file2())), read(file2()));
}
