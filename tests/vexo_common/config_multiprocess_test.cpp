// Several real processes sharing one configuration directory.
#include <set>

#include "config_test_fixture.h"
#include "vexo_common/config/option_store.h"

namespace fs = std::filesystem;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

namespace {

class MultiProcessTest : public ConfigTest {
 protected:
  testsupport::ProcessOptions opts() {
    testsupport::ProcessOptions o;
    o.env["HOME"] = home_->path().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.timeout = std::chrono::milliseconds(120000);
    return o;
  }
  std::vector<std::string> helper(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::build_path("tests/vexo_common/config_store_helper").string()});
    args.insert(args.begin() + 2, machine_id_.string());
    return args;
  }
};

}  // namespace

TEST_F(MultiProcessTest, ConcurrentStoresNeverLeaveTornOrMixedFiles) {
  const int n = 300;
  testsupport::Child a(helper({"options", std::to_string(n), "A"}), opts());
  testsupport::Child b(helper({"options", std::to_string(n), "B"}), opts());
  // Read both files while the writers run: every read is a whole file.
  int reads = 0;
  while (a.running() || b.running()) {
    ConfigFileText t = read_config_text(file2());
    if (t.state == ConfigFileText::State::Text) {
      auto rec = Config2::from_toml(t.text);
      ASSERT_TRUE(rec.has_value()) << t.text;
      ASSERT_EQ(rec->options["writer"], rec->options["check"]);
      ++reads;
    }
    ConfigFileText m = read_config_text(main_file());
    if (m.state == ConfigFileText::State::Text) {
      ASSERT_TRUE(Config::from_toml(m.text).has_value()) << m.text;
    }
  }
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  EXPECT_GT(reads, 0);

  auto final2 = Config2::load(file2());
  ASSERT_TRUE(final2.ok());
  std::string last = final2->options["writer"];
  EXPECT_TRUE(last == "A-" + std::to_string(n - 1) || last == "B-" + std::to_string(n - 1)) << last;
  ConfigFileText m = read_config_text(main_file());
  ASSERT_EQ(m.state, ConfigFileText::State::Text);
  auto main_rec = Config::from_toml(m.text);
  ASSERT_TRUE(main_rec.has_value());
  EXPECT_FALSE(main_rec->keys_confirmed.empty());
  // Every configuration file (and last good copy) is 0600 and no temporary
  // file is left behind.
  for (auto& e : fs::directory_iterator(main_file().parent_path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".toml") || name.ends_with(".toml.lock") || name.ends_with(".toml.good")) << name;
    EXPECT_EQ(mode_of(e.path()), 0600u) << name;
  }
}

TEST_F(MultiProcessTest, GrantsAreNeverOverwrittenByStaleStores) {
  const int n = 200;
  Config::set_option("seed", "1");
  testsupport::Child opts_writer(helper({"options", std::to_string(n), "O"}), opts());
  testsupport::Child grants_writer(helper({"grants", std::to_string(n), "G"}), opts());
  // The grants only ever move forward: a store that read the file before a
  // grants change must not write the older grants back.
  int highest = -1;
  while (opts_writer.running() || grants_writer.running()) {
    ConfigFileText t = read_config_text(file2());
    if (t.state != ConfigFileText::State::Text) continue;
    auto rec = Config2::from_toml(t.text);
    ASSERT_TRUE(rec.has_value());
    if (!rec->trusted_devices_v2) {
      ASSERT_EQ(highest, -1) << "grants vanished";
      continue;
    }
    int k = std::stoi(rec->trusted_devices_v2->string_value.substr(2));
    ASSERT_GE(k, highest) << "grants went back";
    highest = k;
  }
  auto ro = opts_writer.wait();
  auto rg = grants_writer.wait();
  ASSERT_EQ(ro.exit_code, 0) << ro.err;
  ASSERT_EQ(rg.exit_code, 0) << rg.err;
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  ASSERT_TRUE(disk->trusted_devices_v2.has_value());
  EXPECT_EQ(disk->trusted_devices_v2->string_value, "G-" + std::to_string(n - 1));
  EXPECT_EQ(disk->options["writer"], "O-" + std::to_string(n - 1));
  // This process's copy is stale too; its store keeps the file's grants.
  Config::set_option("seed", "2");
  EXPECT_EQ(Config2::load(file2())->trusted_devices_v2->string_value, "G-" + std::to_string(n - 1));
}

// Each process changes one option at a time on a copy it read earlier (a
// host server and the settings commands beside it): no change of one undoes
// another's.
TEST_F(MultiProcessTest, SingleOptionChangesOfSeveralProcessesAreAllKept) {
  const int n = 100;
  EXPECT_EQ(Config::get_option("seed"), "");  // this process reads the file now
  testsupport::Child a(helper({"option", std::to_string(n), "A"}), opts());
  testsupport::Child b(helper({"option", std::to_string(n), "B"}), opts());
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  // This process read the file before either wrote: its change keeps theirs.
  Config::set_option("seed", "1");
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  for (const char* tag : {"A", "B"})
    for (int i = 0; i < n; ++i) EXPECT_EQ(disk->options[tag + std::string("-") + std::to_string(i)], "v") << tag << i;
  EXPECT_EQ(disk->options["seed"], "1");
  // Removing one removes only that one.
  Config::set_option("seed", "");
  disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_FALSE(disk->options.contains("seed"));
  EXPECT_EQ(disk->options["A-0"], "v");
  // A change to what this process's copy already holds still reaches the
  // file, which another process changed after the copy was read.
  Config::set_option("X-0", "w");
  Config::set_option("Y-0", "");
  for (const char* tag : {"X", "Y"}) {
    auto r = testsupport::run_process(helper({"option", "1", tag}), opts());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  Config::set_option("X-0", "w");
  Config::set_option("Y-0", "");
  disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->options["X-0"], "w");
  EXPECT_FALSE(disk->options.contains("Y-0"));
  EXPECT_EQ(disk->options["A-0"], "v");
}

// A copy of the options read before another process changed them is never
// written back: not by a store of the record's other fields, not by taking
// the host server's map as this process's own.
TEST_F(MultiProcessTest, AStaleCopyOfTheOptionsIsNeverWrittenBack) {
  EXPECT_EQ(Config::get_option("seed"), "");  // this process reads the file now
  auto r = testsupport::run_process(helper({"option", "3", "A"}), opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto has_theirs = [&] {
    auto disk = Config2::load(file2());
    if (!disk.ok()) return testing::AssertionFailure() << disk.error();
    for (int i = 0; i < 3; ++i)
      if (disk->options["A-" + std::to_string(i)] != "v") return testing::AssertionFailure() << "A-" << i << " lost";
    return testing::AssertionSuccess();
  };
  Config::set_nat_type(2);
  EXPECT_TRUE(has_theirs()) << "after the NAT type";
  Config::set_unlock_pin("4321");
  EXPECT_TRUE(has_theirs()) << "after the unlock PIN";
  Socks5Server socks;
  socks.proxy = "127.0.0.1:1080";
  Config::set_socks(socks);
  EXPECT_TRUE(has_theirs()) << "after the proxy";
  mirror_options({{"mirrored", "1"}});
  EXPECT_EQ(Config::get_option("mirrored"), "1");
  EXPECT_TRUE(has_theirs()) << "after a mirror";
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok());
  EXPECT_FALSE(disk->options.contains("mirrored"));
  EXPECT_EQ(disk->nat_type, 2);
  ASSERT_TRUE(disk->socks.has_value());
  EXPECT_EQ(disk->socks->proxy, "127.0.0.1:1080");
}

TEST_F(MultiProcessTest, ProcessesStartingTogetherShareOneIdentity) {
  std::vector<std::unique_ptr<testsupport::Child>> children;
  for (int i = 0; i < 4; ++i)
    children.push_back(std::make_unique<testsupport::Child>(helper({"identity"}), opts()));
  std::set<std::string> answers;
  for (auto& c : children) {
    auto r = c->wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    answers.insert(r.out);
  }
  ASSERT_EQ(answers.size(), 1u) << *answers.begin() << " / " << *answers.rbegin();
  std::string first = *answers.begin();
  EXPECT_NE(first.find("pk="), std::string::npos);
  // A restart keeps it.
  auto again = testsupport::run_process(helper({"identity"}), opts());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, first);
  // And this process sees the same pair.
  EXPECT_NE(first.find("pk=" + vexo_common::password_security::base64_encode(Config::get_key_pair().public_key)),
            std::string::npos);
}
