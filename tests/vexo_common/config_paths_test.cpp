// Locations, the file load/store mechanism, the log throttle and the shell
// helpers of the configuration store.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "config_test_fixture.h"

namespace fs = std::filesystem;
using namespace vexo_common::config;
using cfgtest::ConfigTest;

namespace {

class ScopedAppName {
 public:
  explicit ScopedAppName(std::string name) {
    std::unique_lock lk(APP_NAME().lock);
    old_ = APP_NAME().value;
    APP_NAME().value = std::move(name);
  }
  ~ScopedAppName() {
    std::unique_lock lk(APP_NAME().lock);
    APP_NAME().value = old_;
  }

 private:
  std::string old_;
};

}  // namespace

TEST_F(ConfigTest, FileLocationsFollowEnvironmentAndAppName) {
  struct Case {
    std::optional<std::string> xdg;
    std::string app;
    std::string suffix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "NorValis", "", "/home/u/.config/norvalis/NorValis.toml"},
      {std::nullopt, "NorValis", "2", "/home/u/.config/norvalis/NorValis2.toml"},
      {"/x", "NorValis", "_status", "/x/norvalis/NorValis_status.toml"},
      {"relative/dir", "NorValis", "_local", "/home/u/.config/norvalis/NorValis_local.toml"},
      {"", "NorValis", "_default", "/home/u/.config/norvalis/NorValis_default.toml"},
      {std::nullopt, "My App", "_local", "/home/u/.config/myapp/My App_local.toml"},
      {std::nullopt, "a.b", "", "/home/u/.config/a.b/a.b.toml"},
  };
  testsupport::ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedAppName app(c.app);
    EXPECT_EQ(Config::file_with_suffix(c.suffix).string(), c.expected);
  }
  EXPECT_EQ(Config::path("/abs/name").string(), "/abs/name");
}

TEST_F(ConfigTest, EmptyOrUnsetHomeFallsBackToPasswdEntry) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  ASSERT_EQ(getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res), 0);
  ASSERT_NE(res, nullptr);
  std::string expected = std::string(pw.pw_dir) + "/.config/norvalis/x";
  {
    testsupport::ScopedEnv home("HOME", "");
    EXPECT_EQ(Config::path("x").string(), expected);
  }
  {
    testsupport::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(Config::path("x").string(), expected);
  }
}

TEST_F(ConfigTest, IpcPaths) {
  // Every path is a socket name in the directory of ipc_dir.
  EXPECT_EQ(Config::ipc_path("_uinput_keyboard"), Config::ipc_dir(1234, "_uinput_keyboard") + "/ipc_uinput_keyboard");
  EXPECT_EQ(Config::ipc_path("_cm"), Config::ipc_dir(geteuid(), "") + "/ipc_cm");
  EXPECT_EQ(Config::ipc_path_for_uid(0), Config::ipc_dir(0, "_cm") + "/ipc");
  EXPECT_EQ(Config::ipc_dir(1000, "_uinput_mouse"), Config::ipc_dir(0, "_service"));
}

// The choice of the channel directory, over directories made here in place of
// /run, /run/user and /tmp (the test runs as root so that it can give them
// other owners).
TEST_F(ConfigTest, IpcDirectoryIsOnlyWhereOtherUsersCannotCreateItFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directories other owners";
  testsupport::TempDir root("nv-ipc-bases");
  const fs::path run = root / "run", loose_run = root / "loose-run", users = root / "users", tmp = root / "tmp";
  const auto make_dir = [](const fs::path& p, uid_t owner, unsigned mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  make_dir(run, 0, 0755);
  make_dir(loose_run, 0, 01777);
  make_dir(users, 0, 0755);
  make_dir(users / "1000", 1000, 0700);
  make_dir(users / "1001", 1001, 0755);  // readable by others: not a runtime directory
  make_dir(users / "1002", 0, 0700);     // not the user's own
  make_dir(root / "elsewhere", 1003, 0700);
  fs::create_directory_symlink(root / "elsewhere", users / "1003");
  make_dir(root / "xdg-1000", 1000, 0700);
  make_dir(root / "xdg-loose", 1000, 0777);
  make_dir(root / "xdg-root", 0, 0700);
  // Homes: closed ones, one its group can write to, one behind a link.
  make_dir(root / "home-0", 0, 0700);
  make_dir(root / "home-1004", 1004, 0755);
  make_dir(root / "home-open", 1004, 0775);
  make_dir(root / "home-real", 1004, 0700);
  fs::create_directory_symlink(root / "home-real", root / "home-link");

  struct Case {
    std::string what;
    fs::path run;
    std::optional<fs::path> xdg;
    uid_t euid;
    uid_t uid;
    std::string postfix;
    fs::path expected;
    std::optional<fs::path> home = std::nullopt;  // the process's own ($HOME)
  };
  const fs::path none = root / "missing";
  const passwd* root_pw = ::getpwuid(0);
  const fs::path root_home = root_pw && root_pw->pw_dir ? fs::path(root_pw->pw_dir) : fs::path();
  struct stat root_home_st {};
  const bool root_home_closed = !root_home.empty() && ::lstat(root_home.c_str(), &root_home_st) == 0 &&
                                S_ISDIR(root_home_st.st_mode) && root_home_st.st_uid == 0 &&
                                (root_home_st.st_mode & 022) == 0;
  const std::vector<Case> cases = {
      {"service under /run", run, std::nullopt, 1000, 1000, "_service", run / "NorValis-service"},
      {"uinput under /run", run, std::nullopt, 0, 0, "_uinput_mouse", run / "NorValis-service"},
      {"root under /run", run, std::nullopt, 0, 0, "", run / "NorValis-0"},
      {"root ignores its runtime directory", run, root / "xdg-root", 0, 0, "_cm", run / "NorValis-0"},
      // A user looks for the service's folder in root's home as root's passwd
      // entry gives it, as the service (root) itself does.
      {"writable /run: root's passwd home for a user", loose_run, std::nullopt, 1000, 1000, "_service",
       root_home_closed ? root_home / ".NorValis-service" : tmp / "NorValis-service"},
      {"writable /run and no home: /tmp", loose_run, std::nullopt, 0, 0, "", tmp / "NorValis-0"},
      {"no /run: /tmp", none, std::nullopt, 0, 0, "_service", tmp / "NorValis-service"},
      {"own XDG_RUNTIME_DIR", run, root / "xdg-1000", 1000, 1000, "", root / "xdg-1000" / "NorValis"},
      {"runtime directory by uid", run, std::nullopt, 1000, 1000, "_cm", users / "1000" / "NorValis"},
      {"root finds a user's directory", run, root / "xdg-root", 0, 1000, "", users / "1000" / "NorValis"},
      {"loose XDG_RUNTIME_DIR", run, root / "xdg-loose", 1000, 1000, "", users / "1000" / "NorValis"},
      {"XDG_RUNTIME_DIR of another user", run, root / "xdg-root", 1000, 1000, "", users / "1000" / "NorValis"},
      {"relative XDG_RUNTIME_DIR", run, fs::path("xdg-1000"), 1000, 1000, "", users / "1000" / "NorValis"},
      {"loose runtime directory", run, std::nullopt, 1001, 1001, "", tmp / "NorValis-1001"},
      {"runtime directory of root", run, std::nullopt, 1002, 1002, "", tmp / "NorValis-1002"},
      {"runtime directory behind a link", run, std::nullopt, 1003, 1003, "", tmp / "NorValis-1003"},
      {"no runtime directory", run, std::nullopt, 1004, 1004, "_pa", tmp / "NorValis-1004"},
      // Where /tmp would be the place, a home that only its owner can write to
      // comes first: nobody else can create the folder there before it.
      {"no runtime directory: the home", run, std::nullopt, 1004, 1004, "_pa", root / "home-1004/.NorValis-1004",
       root / "home-1004"},
      {"a runtime directory before the home", run, std::nullopt, 1000, 1000, "", users / "1000" / "NorValis",
       root / "home-1004"},
      {"writable /run: root's home", loose_run, std::nullopt, 0, 0, "_cm", root / "home-0/.NorValis-0", root / "home-0"},
      {"writable /run: root's home for the service", loose_run, std::nullopt, 0, 0, "_service",
       root / "home-0/.NorValis-service", root / "home-0"},
      {"root-only /run before root's home", run, std::nullopt, 0, 0, "", run / "NorValis-0", root / "home-0"},
      {"home open to its group", run, std::nullopt, 1004, 1004, "", tmp / "NorValis-1004", root / "home-open"},
      {"home of another uid", run, std::nullopt, 1004, 1004, "", tmp / "NorValis-1004", root / "home-0"},
      {"home behind a link", run, std::nullopt, 1004, 1004, "", tmp / "NorValis-1004", root / "home-link"},
      {"relative home", run, std::nullopt, 1004, 1004, "", tmp / "NorValis-1004", fs::path("home-1004")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpcDirBases b;
    b.run = c.run.string();
    b.user_runtime = users.string();
    b.tmp = tmp.string();
    if (c.xdg) b.xdg_runtime_dir = c.xdg->string();
    // The process's own home is its $HOME (a missing one where the case has none).
    testsupport::ScopedEnv home("HOME", (c.home ? *c.home : none).string());
    b.euid = c.euid;
    EXPECT_EQ(Config::ipc_dir_in(b, c.uid, c.postfix), c.expected.string());
  }
}

TEST_F(ConfigTest, IpcDirectoryFollowsXdgRuntimeDirOfTheProcess) {
  testsupport::TempDir runtime("nv-ipc-runtime");
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string() + "/");
  const IpcDirBases b = IpcDirBases::current();
  EXPECT_EQ(b.xdg_runtime_dir, runtime.path().string());
  EXPECT_EQ(b.euid, geteuid());
  if (geteuid() != 0) {
    EXPECT_EQ(Config::ipc_path(""), (runtime / "NorValis" / "ipc").string());
  }
}

TEST_F(ConfigTest, LogPathIsCreatedUnderHome) {
  fs::path p = Config::log_path();
  EXPECT_EQ(p, home_->path() / ".local/share/logs/NorValis");
  EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(ConfigTest, PatchRootHomeUsesPasswdWithoutShell) {
  // Only exactly "/root" is patched, and only for a non-root effective user.
  EXPECT_EQ(patch_root_home_as("/root/.config", 65534), "/root/.config");
  EXPECT_EQ(patch_root_home_as("/root", 0), "/root");
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(65534, &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_dir[0] == '/') {
    EXPECT_EQ(patch_root_home_as("/root", 65534), fs::path(pw.pw_dir));
  }
  // A user that does not exist: who we are is unknown, the path stays.
  EXPECT_EQ(patch_root_home_as("/root", 54321), "/root");
  testsupport::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(get_home_dir(), "/home/u");
}

TEST_F(ConfigTest, StoreReplacesAtomicallyWithMode0600) {
  fs::path p = home_->path() / "dir" / "rec.toml";
  testsupport::write_file(p, "salt = 'old'\n");
  fs::permissions(p, fs::perms(0644));
  Config c;
  c.salt = "s1";
  ASSERT_FALSE(store_path(p, c).has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(load_path<Config>(p).salt, "s1");
  // No temporary file is left beside the target and its last good copy.
  std::set<std::string> entries;
  for (auto& e : fs::directory_iterator(p.parent_path())) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"rec.toml", "rec.toml.good"}));
}

TEST_F(ConfigTest, StoreFailures) {
  Config c;
  auto root = store_path(fs::path("/"), c);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->text(), "Bad configuration directory: / is a root or prefix");
  auto empty = store_path(fs::path(), c);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind, ConfigFileError::Kind::BadDirectory);
  // The parent "directory" is a regular file.
  testsupport::write_file(home_->path() / "file", "x");
  auto mk = store_path(home_->path() / "file" / "sub" / "a.toml", c);
  ASSERT_TRUE(mk.has_value());
  EXPECT_EQ(mk->text(), "Failed to create directory");
}

// A document the records cannot be read from fails with the TOML reader's
// account of it, placed in the text, and the main file's load logs that
// account; the second record's own refusals name the key and what it holds.
TEST_F(ConfigTest, AFailedTomlReadSaysWhatWasFoundAndWhere) {
  for (const auto& [text, line] : std::vector<std::pair<std::string, std::string>>{
           {"salt = = 'x'\n", "(line 1, column "},
           {"id = 'a'\nsalt = 'a'\nsalt = 'b'\n", "(line 3, column "},
           {"[a]\nx = 1\n[a]\n", "(line 3, column "}}) {
    SCOPED_TRACE(text);
    const auto main = Config::read_toml(text);
    ASSERT_FALSE(main);
    EXPECT_NE(main.error().find(line), std::string::npos) << main.error();
    EXPECT_NE(main.error(), "Bad TOML data");
    const auto second = Config2::read_toml(text);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), main.error());
  }
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"socks = 'x'\n", "invalid type: string \"x\", expected struct Socks5Server for key `socks`"},
           {"socks = 1080\n", "invalid type: integer `1080`, expected struct Socks5Server for key `socks`"},
           {"socks = 1.5\n", "invalid type: floating point `1.5`, expected struct Socks5Server for key `socks`"},
           {"socks = ['a', 'b', 'c', 'd']\n", "invalid length 4, expected struct Socks5Server for key `socks`"}}) {
    const auto second = Config2::read_toml(text);
    ASSERT_FALSE(second) << text;
    EXPECT_EQ(second.error(), error);
    // The "2" file's own load keeps to its one text.
    testsupport::write_file(file2(), text);
    const auto loaded = Config2::load(file2());
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error(), "Invalid configuration file");
  }

  // The main file: read whole, it fails; its log line carries the account.
  const std::string damaged = "salt = = 'x'\n";
  testsupport::write_file(main_file(), damaged);
  restart();
  clear_logs();
  (void)Config::get_key_pair();
  EXPECT_EQ(count_logs("Failed to load config '" + main_file().string() + "': " + Config::read_toml(damaged).error()), 1);
}

TEST_F(ConfigTest, LoadFailuresGiveDefaultsAndOneLogLine) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: loads without a log line
  };
  const std::vector<Case> cases = {
      {"bad.toml", "salt = = 'x'\n", "Bad TOML data"},
      {"dup.toml", "salt = 'a'\nsalt = 'b'\n", "Bad TOML data"},
      {"utf8.toml", "salt = '\xff\xfe'\n", "Failed to read configuration file"},
      {"bom.toml", "\xEF\xBB\xBFsalt = 'ok'\n", ""},
      // Valid TOML, but past the bound: not read at all.
      {"huge.toml", "salt = 'ok'\n#" + std::string(kMaxConfigFileBytes, 'x') + "\n",
       "Failed to read configuration file: it is larger than 8 MiB, more than a settings file ever holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    fs::path p = home_->path() / c.name;
    testsupport::write_file(p, c.content);
    Config rec = load_path<Config>(p);
    if (c.error.empty()) {
      EXPECT_EQ(rec.salt, "ok");
      EXPECT_EQ(count_logs_starting("Failed to load config"), 0);
    } else {
      EXPECT_EQ(rec, Config{});
      EXPECT_EQ(count_logs("Failed to load config '" + p.string() + "': " + c.error), 1);
    }
  }
  // A directory where the file should be cannot be read (works as root too).
  clear_logs();
  fs::create_directories(home_->path() / "isdir.toml");
  EXPECT_EQ(load_path<Config>(home_->path() / "isdir.toml"), Config{});
  EXPECT_EQ(count_logs_starting("Failed to load config"), 1);
  // A missing file is silent.
  clear_logs();
  EXPECT_EQ(load_path<Config>(home_->path() / "missing.toml"), Config{});
  EXPECT_TRUE(logs().empty());
}

TEST(LogThrottleTest, CountsOccurrencesBetweenEmittedLines) {
  using namespace std::chrono;
  LogThrottle t(seconds(30));
  auto t0 = vexo_common::Instant(hours(1));
  EXPECT_EQ(t.tick_at(t0), std::make_pair(true, std::uint64_t{1}));
  EXPECT_FALSE(t.tick_at(t0).first);
  t.reset();
  EXPECT_EQ(t.tick_at(t0), std::make_pair(true, std::uint64_t{1}));
  EXPECT_FALSE(t.tick_at(t0 + seconds(10)).first);
  EXPECT_FALSE(t.tick_at(t0 + seconds(20)).first);
  // A clock that went backwards counts as no time elapsed.
  EXPECT_FALSE(t.tick_at(t0 - seconds(100)).first);
  EXPECT_EQ(t.tick_at(t0 + seconds(31)), std::make_pair(true, std::uint64_t{4}));
  EXPECT_EQ(with_repeat_count("msg", 1), "msg");
  EXPECT_EQ(with_repeat_count("msg", 3), "msg (x3)");
}

TEST(ShellTest, RunShellCmdAndWhich) {
  auto r = run_shell_cmd("printf 'a\\n\\n'; echo err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "a\n");  // one trailing newline removed, stderr and status ignored
  auto bad = run_shell_cmd("printf '\\377x'");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "\xEF\xBF\xBDx");
  EXPECT_EQ(which("sh"), "/bin/sh");
  EXPECT_EQ(which("no-such-program-for-norvalis"), "no-such-program-for-norvalis");
  EXPECT_FALSE(SH_PATH().empty());
}
