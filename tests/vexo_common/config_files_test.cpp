// What a store keeps of a configuration file it rewrites: every readable
// entry of a file with bad ones, and a copy of a file it could not read
// whole.
#include <functional>

#include "config_test_fixture.h"
#include "vexo_common/config_toml.h"

namespace fs = std::filesystem;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

namespace {

fs::path bad_copy(const fs::path& p) {
  fs::path b = p;
  b += ".bad";
  return b;
}

}  // namespace

TEST_F(ConfigTest, BadEntriesCostOnlyThemselvesAcrossAStore) {
  testsupport::write_file(file2(),
                          "serial = 5\n"
                          "whitelist = '10.0.0.1'\n"  // an option put outside its table
                          "[options]\n"
                          "allow-websocket = 'Y'\n"
                          "direct-server = [1, 2]\n"
                          "custom-rendezvous-server = 'rs.example.org'\n"
                          "[options.nested]\n"
                          "x = 'y'\n");
  testsupport::write_file(main_file(),
                          "enc_id = 'e'\n"
                          "[keys_confirmed]\n"
                          "'rs.example.org' = true\n"
                          "other = 'yes'\n");
  EXPECT_EQ(Config::get_option("allow-websocket"), "Y");
  Config::set_option("enable-lan-discovery", "Y");
  Config::set_host_key_confirmed("rs2.example.org", true);

  restart();
  auto disk = Config2::load(file2());
  ASSERT_TRUE(disk.ok()) << disk.error();
  EXPECT_EQ(disk->options, (OptionMap{{"allow-websocket", "Y"},
                                      {"custom-rendezvous-server", "rs.example.org"},
                                      {"enable-lan-discovery", "Y"}}));
  EXPECT_EQ(disk->serial, 5);
  EXPECT_EQ(Config::load().keys_confirmed,
            (std::map<std::string, bool>{{"rs.example.org", true}, {"rs2.example.org", true}}));
  // Each skipped entry is named as lost where the file is said damaged,
  // and the file as it was is kept aside.
  EXPECT_GE(count_logs_starting("Configuration file '" + file2().string() +
                                "' is damaged: read back from it: serial, options; there is no last good copy to take "
                                "the rest from; lost: options.direct-server, options.nested, whitelist;"),
            1);
  EXPECT_GE(count_logs_starting("Configuration file '" + main_file().string() + "' is damaged: read back from it: "
                                "enc_id, keys_confirmed; there is no last good copy to take the rest from; lost: "
                                "keys_confirmed.other;"),
            1);
  EXPECT_NE(read(bad_copy(file2())).find("direct-server = [1, 2]"), std::string::npos);
  EXPECT_NE(read(bad_copy(main_file())).find("other = 'yes'"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileIsKeptBesideTheNewOne) {
  struct Case {
    std::string name;
    bool second;  // the "2" file, else the main file
    std::string content;
    OptionMap options;  // the second file's after the store
  };
  const std::vector<Case> cases = {
      {"main file, syntax error", false, "salt = 'a'\nsalt = 'b'\n", {}},
      {"main file, not UTF-8", false, "salt = '\xff'\n", {}},
      // The proxy alone is lost.
      {"second file, socks as a plain value", true, "socks = 5\n[options]\nkeep = 'me'\n", {{"k", "v"}, {"keep", "me"}}},
      // Nothing of it reads: the options come from its last good copy,
      // the file as the case before stored it.
      {"second file, syntax error", true, "[options\nkeep = 'me'\n", {{"k", "v"}, {"keep", "me"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.second ? file2() : main_file();
    const fs::path bad = bad_copy(file);
    for (const std::string& older : {std::string(), std::string("an older copy")}) {
      if (older.empty())
        fs::remove(bad);
      else
        testsupport::write_file(bad, older);
      testsupport::write_file(file, c.content);
      const unsigned mode = mode_of(file);
      restart();
      clear_logs();
      if (c.second)
        Config::set_option("k", "v");
      else
        Config::set_key_confirmed(true);

      EXPECT_EQ(read(bad), c.content);
      EXPECT_EQ(mode_of(bad), mode);
      EXPECT_EQ(count_logs("Kept unreadable configuration file '" + file.string() + "' as '" + bad.string() + "'"),
                1);
      if (c.second)
        EXPECT_EQ(Config2::load(file)->options, c.options);
      else
        EXPECT_TRUE(Config::load().key_confirmed);
    }
    // The next store finds a readable file and leaves the copy alone.
    if (c.second)
      Config::set_option("k", "w");
    else
      Config::set_key_confirmed(false);
    EXPECT_EQ(read(bad), c.content);
    fs::remove(bad);
  }
}

// The file is set aside as soon as it is loaded, before anything is
// stored, and named once for the user with where it went.
TEST_F(ConfigTest, AnUnreadableFileIsSetAsideWhenLoadedAndNamedOnce) {
  const std::string content = "[options\nkeep = 'me'\n";
  testsupport::write_file(file2(), content);
  restart();
  clear_logs();
  EXPECT_EQ(Config::get_option("keep"), "");
  EXPECT_EQ(read(bad_copy(file2())), content);
  Config::set_option("k", "v");
  Config::set_option("k", "w");
  EXPECT_EQ(count_logs("Kept unreadable configuration file '" + file2().string() + "' as '" +
                       bad_copy(file2()).string() + "'"),
            1);
  int named = 0;
  SET_ASIDE_FILES().with([&](const std::vector<SetAsideFile>& files) {
    for (const auto& f : files)
      if (f.file == file2()) {
        ++named;
        EXPECT_EQ(f.kept, bad_copy(file2()));
      }
  });
  EXPECT_EQ(named, 1);
  EXPECT_EQ(read(bad_copy(file2())), content);
}

TEST_F(ConfigTest, UnreadableFileThatCannotBeKeptIsNotOverwritten) {
  const std::string content = "socks = 5\n[options]\nkeep = 'me'\n";
  testsupport::write_file(file2(), content);
  fs::create_directories(bad_copy(file2()) / "occupied");  // the copy's name is taken by a directory
  Config::set_option("k", "v");
  EXPECT_EQ(read(file2()), content);
  // Once at the load, which tries to keep it first, and once at the store.
  EXPECT_EQ(count_logs_starting("Failed to keep unreadable configuration file '" + file2().string() + "'"), 2);
  EXPECT_EQ(Config::get_option("k"), "v");  // memory keeps the new value
}

// A main file damaged on one line keeps what its other lines hold: the key
// pair, the permanent password and the ID come back, the damage is said once
// with what came back and what did not, and the next store writes them again
// beside the kept damaged copy.
TEST_F(ConfigTest, ADamagedMainFileKeepsTheKeysAndThePasswordOfItsOtherLines) {
  ASSERT_TRUE(Config::set_permanent_password("Kept-Pass-77"));
  const auto password = Config::get_permanent_password_storage();
  ASSERT_FALSE(password.first.empty());
  const std::string id = Config::get_id();
  const auto pair = Config::get_key_pair();
  ASSERT_FALSE(pair.empty());
  const std::string whole = read(main_file());
  ASSERT_NE(whole.find("key_pair"), std::string::npos);
  // A line that is no TOML in the middle of the file, and a key given twice.
  testsupport::write_file(main_file(), "salt = 'old'\n" + whole.substr(0, whole.find("key_pair")) +
                                           "this is = = not toml [\n" + whole.substr(whole.find("key_pair")));
  restart();
  clear_logs();
  EXPECT_EQ(Config::get_key_pair().public_key, pair.public_key);
  EXPECT_EQ(Config::get_key_pair().secret_key, pair.secret_key);
  EXPECT_EQ(Config::get_id(), id);
  EXPECT_EQ(Config::get_permanent_password_storage(), password);
  EXPECT_EQ(count_logs_starting("Configuration file '" + main_file().string() + "' is damaged: read back from it: "),
            1);
  Config::set_key_confirmed(true);
  EXPECT_TRUE(fs::exists(bad_copy(main_file())));
  restart();
  clear_logs();
  EXPECT_EQ(Config::get_key_pair().public_key, pair.public_key);
  EXPECT_EQ(Config::get_permanent_password_storage(), password);
  EXPECT_EQ(count_logs_starting("Configuration file '" + main_file().string() + "' is damaged"), 0);
}

// What the statements of a damaged text still give, case by case.
TEST(ReadableStatements, KeepsEachStatementThatReadsOnItsOwn) {
  namespace tio = vexo_common::config::toml_io;
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"a bad line between two good ones", "a = 'x'\nb = = 1\nc = 2\n", "a = 'x'\nc = 2\n"},
      {"a repeated key at its last place", "a = 1\na = 2\n", "a = 2\n"},
      {"a multi-line array", "k = [\n    [\n        1,\n        2,\n    ],\n]\nbad\n", "k = [\n    [\n        1,\n        2,\n    ],\n]\n"},
      {"a table's statements under one header", "x = 1\n[t]\na = true\nb = ?\nc = false\n", "x = 1\n[t]\na = true\nc = false\n"},
      {"a broken array costs only itself", "k = [1, 2\nz = 'ok'\n", "z = 'ok'\n"},
      {"nothing readable", "= = =\n[[[\n", ""},
      {"a dotted key that clashes with its table's header", "t.a = 1\nx = 2\n[t]\nb = 3\nbad\n", "x = 2\n[t]\nb = 3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tio::readable_statements(c.text), c.kept) << c.name;
  EXPECT_EQ(tio::readable_statements(std::string(2 << 20, '#')), "") << "past the size bound";
}
