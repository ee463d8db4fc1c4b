// The norvalis program's roles and one-shot commands, run as real processes
// with their own home directory.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_test.h"
#include "http_test_server.h"
#include "machine_apart.h"
#include "test_api_server.h"
#include "vexo_common/config.h"
#include "vexo_common/config/permanent_password.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"
#include "vexo_common/version.h"

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using clitest::Home;
using clitest::run;
using testsupport::read_file;

namespace {

// A one-shot command that refused or failed.
constexpr int kFailed = 1;
// GTK's status when it cannot open the display.
constexpr int kNoDisplay = 1;
const std::string kPrivileges = "Installation and administrative privileges required!\n";

size_t entries_under(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Whether `text` has the shape of `pattern`, where '9' stands for a digit.
bool has_shape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

std::string current_log(const fs::path& dir) { return read_file(dir / "norvalis_rCURRENT.log"); }

TEST(Cli, VersionAndBuildDateStartNothing) {
  Home home;
  auto r = run(home, {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(vexo_common::VERSION) + "\n");
  EXPECT_EQ(r.err, "");
  // No log, no configuration: the home directory stays empty.
  EXPECT_EQ(entries_under(home.path()), 0u);

  r = run(home, {"--build-date", "--server"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_shape(r.out, "9999-99-99 99:99\n")) << r.out;

  // Only as the first argument.
  r = run(home, {"--terminal-helper", "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, GetIdPrintsAStableId) {
  // The ID comes from the hardware address of an interface the test makes,
  // whatever interfaces the machine has (none in a container).
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  Home home;
  auto first = run(home, {"--get-id"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, std::to_string(cfg::auto_id_from_mac(testsupport::PrivateNetwork::kMac)) + "\n");
  auto second = run(home, {"--get-id"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(fs::exists(home.config_dir() / "NorValis.toml"));
  EXPECT_TRUE(fs::is_directory(home.log_dir() / "get-id"));
}

// Without any interface that has a hardware address no ID can be made: the
// command says why on standard error, prints no ID line and fails.
TEST(Cli, GetIdWithoutAHardwareAddressSaysWhy) {
  testsupport::PrivateNetwork net(false);
  if (!net.ok()) GTEST_SKIP() << net.why();
  Home home;
  auto r = run(home, {"--get-id"});
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no network interface with one"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("MAC"), std::string::npos) << r.err;
}

// A main settings file found empty (a crash while it was written, a full
// disk) is mended from its last good copy: the settings command says so on
// standard error, once, and the device keeps its key pair and its ID.
TEST(Cli, AnEmptyMainFileKeepsTheKeyPairAndIsSaidOnStandardError) {
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  Home home;
  const fs::path file = home.config_dir() / "NorValis.toml";
  cfg::Config seeded;
  seeded.key_pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  seeded.key_pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  ASSERT_GE(sodium_init(), 0);
  crypto_sign_keypair(seeded.key_pair.public_key.data(), seeded.key_pair.secret_key.data());
  ASSERT_FALSE(cfg::store_path(file, seeded).has_value());
  auto first = run(home, {"--get-id"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");

  testsupport::write_file(file, "");
  auto mended = run(home, {"--get-id"});
  EXPECT_EQ(mended.exit_code, 0) << mended.err;
  EXPECT_EQ(mended.out, first.out);
  const std::string said = "Configuration file '" + file.string() + "' is damaged: read back from it: nothing; "
                           "taken from its last good copy '" + file.string() + ".good': enc_id, password, salt, "
                           "key_pair, key_confirmed, keys_confirmed; lost: nothing";
  EXPECT_EQ(mended.err, said + "\n");
  auto disk = cfg::Config::from_toml(read_file(file));
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->key_pair, seeded.key_pair);
  EXPECT_NE(current_log(home.log_dir() / "get-id").find(said), std::string::npos);

  // Written again whole: the next command has nothing to say.
  auto after = run(home, {"--get-id"});
  EXPECT_EQ(after.out, first.out);
  EXPECT_EQ(after.err, "");
}

// A settings file damaged by hand (a value of the wrong kind, or not TOML)
// or grown far past what the program writes keeps the user's options: the
// "2" file is mended from its last good copy as the main file is, and one
// far too long is not read at all (the command answers at once, its ID
// kept) but kept aside and said.
TEST(Cli, DamagedOrHugeSettingsFilesKeepTheUsersSettings) {
  testsupport::PrivateNetwork net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  const std::string huge = "# " + std::string(100u << 20, 'x') + "\n";
  const auto with_switch = [](std::string value) {
    return [value](const std::string& t) {
      const auto at = t.find("[options]\n") + 10;
      return t.substr(0, at) + "direct-server = " + value + "\n" + t.substr(at);
    };
  };
  struct Case {
    std::string what;
    bool second;  // the "2" file, else the main file
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"a switch that is a number", true, with_switch("1")},
      {"a switch that is no TOML", true, with_switch("Y")},
      {"a second file of 100 MB", true, [&](const std::string& t) { return t + huge; }},
      {"a main file of 100 MB", false, [&](const std::string& t) { return t + huge; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    auto first = run(home, {"--get-id"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const fs::path file2 = home.config_dir() / "NorValis2.toml";
    cfg::Config2 user;
    user.options = {{"preset-note", "keep me"}, {"approve-mode", "click"}, {"whitelist", "10.0.0.1"}};
    ASSERT_FALSE(cfg::store_path(file2, user).has_value());
    const fs::path file = c.second ? file2 : home.config_dir() / "NorValis.toml";
    const std::string damaged = c.damage(read_file(file));
    testsupport::write_file(file, damaged);

    auto r = run(home, {"--get-id"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, first.out) << "the ID is kept";
    const auto disk = cfg::Config2::from_toml(read_file(file2));
    ASSERT_TRUE(disk.has_value());
    for (const auto& [k, v] : user.options) EXPECT_EQ(disk->options.count(k) ? disk->options.at(k) : "", v) << k;
    if (damaged.size() > huge.size()) {
      EXPECT_NE(r.err.find("Configuration file '" + file.string() + "' is damaged"), std::string::npos) << r.err;
      // The main file is read once the log runs (the "2" file before it).
      if (!c.second) {
        EXPECT_NE(current_log(home.log_dir() / "get-id")
                      .find("Failed to load config '" + file.string() +
                            "': Failed to read configuration file: it is larger than 8 MiB"),
                  std::string::npos);
      }
      EXPECT_EQ(fs::file_size(file.string() + ".bad"), damaged.size());
      EXPECT_LT(fs::file_size(file), 4096u) << "written again whole";
    }
  }
}

// "--install-service" on a machine without systemctl (none on the PATH
// here) says so on standard error and fails.
TEST(Cli, InstallServiceWithoutSystemctlSaysWhyAndFails) {
  Home home;
  testsupport::TempDir bare("nv-no-systemctl");
  auto o = home.options();
  o.env["PATH"] = bare.path().string();
  auto r = testsupport::run_process({clitest::runner().string(), "--install-service"}, o);
  EXPECT_EQ(r.exit_code, kFailed) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("The system service cannot be started or stopped: systemctl was not found"), std::string::npos)
      << r.err;
}

// Where systemd does not run (a container, another init) but systemctl is
// installed, as Debian's systemd package installs it: the service commands
// say so before anything is asked or changed, and fail. The stand-in
// systemctl records whether it was run at all.
TEST(Cli, ServiceCommandsWithoutSystemdSaySoAndChangeNoSetting) {
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs here (/run/systemd/system exists)";
  Home home;
  testsupport::TempDir bin("nv-systemctl");
  const fs::path calls = bin.path() / "calls";
  testsupport::write_file(bin.path() / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
  fs::permissions(bin.path() / "systemctl", fs::perms::owner_all);
  auto o = home.options();
  o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  const fs::path options = home.config_dir() / "NorValis2.toml";
  const std::string said = "systemd is not running on this machine (there is no /run/systemd/system)";
  struct Case {
    const char* command;
    std::string stored;  // the options file before, and after
  } cases[] = {
      {"--install-service", ""},
      {"--uninstall-service", "[options]\nstop-service = 'Y'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::create_directories(home.config_dir());
    testsupport::write_file(options, c.stored);
    auto r = testsupport::run_process({clitest::runner().string(), c.command}, o);
    EXPECT_EQ(r.exit_code, kFailed) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(read_file(options), c.stored);
  }
  EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
}

// What each role does in this build: run what exists, refuse the rest with a
// message and a failure status; each role logs into its own folder. (All runs
// of "--server" and of no role are in this one test: a UI start while a host
// server runs would start a tray process that other runs could see.)
TEST(Cli, RolesTheirStatusAndTheirLogFolders) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected on standard error (substring)
  } cases[] = {
      {{"--tray"}, 1, "Failed to create tray icon: cannot open display"},
      {{"--whiteboard"}, 1, "Failed to create event loop: cannot open display"},
      // The hardware codec probe: with no host server to hand its record to
      // it gives up after five attempts and ends normally; what the NVIDIA
      // driver loader misses goes to the log alone.
      {{"--check-hwcodec-config"}, 0, ""},
      // The probe child: no seat0 session here to find a compositor in.
      {{"--wayland-display-probe"}, 1, "no active seat0 session to take a runtime directory from"},
      {{"-gtk-sudo", "a"}, 0, ""},
      {{"-gtk-sudo"}, 0, ""},
      {{"--terminal-helper"}, 0, ""},
      {{"--import-config"}, kFailed, "The --import-config command takes the configuration file to import"},
      // A launch without a peer starts nothing and says what it lacks.
      {{"--connect"}, 1, "Nothing to connect to: give the peer's ID or address"},
      // The UI roles ask the runner for its window, which needs a display
      // (tests/e2e opens it on one).
      {{}, kNoDisplay, "cannot open display"},
      {{"--no-server"}, kNoDisplay, "cannot open display"},
      // An unknown switch is a mistake, said on standard error without a
      // display, a window or a log folder named after it.
      {{"--frobnicate"},
       kFailed,
       "Unknown option \"--frobnicate\"; \"norvalis --help\" lists the roles and commands.\n"},
      {{"-x", "--server"}, kFailed, "Unknown option \"-x\"; \"norvalis --help\" lists the roles and commands.\n"},
      {{"--cm"}, kNoDisplay, "cannot open display"},
      {{"--install"}, kNoDisplay, "cannot open display"},
      {{"--remove"}, kNoDisplay, "cannot open display"},
      {{"--noinstall", "--server"}, kNoDisplay, "cannot open display"},
      {{"--connect", "123456789", "--relay"}, kNoDisplay, "cannot open display"},
      {{"norvalis://connect/123"}, kNoDisplay, "cannot open display"},
  };
  Home home;
  // A copy of the program of its own: the role checks tell processes apart
  // by their executable and user alone, so a tray or host server that
  // another test of the run starts from the build's program (as the same
  // user) would make this "--tray" end at once as a second tray.
  const fs::path program_dir = home.path() / "program";
  ASSERT_TRUE(testsupport::place_program(program_dir));
  for (const auto& c : cases) {
    auto r = run(program_dir / "norvalis", home, c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.status) << name << ": " << r.err;
    if (c.err.empty() || c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err) << name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ": " << r.err;
    }
    // The probe child shakes hands on standard output before anything else.
    EXPECT_EQ(r.out, name == "--wayland-display-probe" ? "wayland-display-probe-v1\n" : "") << name;
  }

  // "--server" and "--service" run until they are stopped: tests/server and
  // tests/e2e run them.
  EXPECT_TRUE(fs::is_directory(home.log_dir() / "tray"));
  // No role: the base folder itself.
  EXPECT_TRUE(fs::exists(home.log_dir() / "norvalis_rCURRENT.log"));
  EXPECT_FALSE(fs::exists(home.log_dir() / "frobnicate"));
  EXPECT_FALSE(fs::exists(home.log_dir() / "x"));
}

TEST(Cli, RemoveDeletesTheFileAfterAPause) {
  Home home;
  const fs::path doomed = home.path() / "leftover.bin";
  testsupport::write_file(doomed, "x");
  auto r = run(home, {"--remove", doomed.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(doomed));
}

TEST(Cli, SettingsCommandsNeedAnInstalledBuildRunByRoot) {
  Home home;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--option", "k"},
           {"--option", "k", "v"},
           {"--password", "secret"},
           {"--set-unlock-pin", "1234"},
           {"--set-id", "abcdef"},
           {"--deploy", "--token", "t"},
           {"--assign", "--token", "t", "--note", "n"}}) {
    auto r = run(home, args);
    EXPECT_EQ(r.exit_code, kFailed) << args[0];
    // A refusal goes to standard error: standard output is for answers. It
    // says what to do about it on the next line.
    EXPECT_EQ(r.err.rfind(kPrivileges, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("This copy of NorValis is not installed: install it (bash scripts/run)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  // A user who is not root is told to use root or sudo.
  if (geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    std::vector<std::string> beside{"lib/libnorvalis.so"};
    for (const auto& lib : testsupport::runner_libraries()) beside.push_back(lib);
    testsupport::ProgramForUser program(clitest::runner(), kNobody, beside);
    ASSERT_TRUE(program.ok()) << program.error();
    testsupport::TempDir user_home("nv-cli-nobody", "/tmp");
    ASSERT_EQ(::chown(user_home.path().c_str(), kNobody, kNobody), 0);
    testsupport::ProcessOptions opts = home.options("");
    opts.env["HOME"] = user_home.path().string();
    opts.env["USER"] = "nobody";
    auto r = testsupport::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       program.path().string(), "--option", "k", "v"},
                                      opts);
    EXPECT_EQ(r.exit_code, kFailed) << r.err;
    EXPECT_EQ(r.err.rfind(kPrivileges, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Give the command as root, or with sudo (sudo norvalis ...)."), std::string::npos) << r.err;
  }
  // Wrong element counts say what the command takes, whoever gives them.
  for (const auto& [args, usage] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--set-id", "abcdef", "x"}, "norvalis --set-id ID"},
           {{"--password"}, "norvalis --password PASSWORD|-"},
           {{"--set-unlock-pin", "1", "2"}, "norvalis --set-unlock-pin PIN|-"},
           {{"--option"}, "norvalis --option KEY [VALUE]"}}) {
    auto r = run(home, args);
    EXPECT_EQ(r.exit_code, kFailed) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(home.config_dir() / "NorValis2.toml"));
}

// ---- as an installed build run by root ------------------------------------------

// The program and its core placed under /usr/local (hard links into the build
// tree), which makes them an installed build.
class Installed {
 public:
  Installed() {
    std::string templ = "/usr/local/lib/norvalis-test-XXXXXX";
    if (!mkdtemp(templ.data())) return;
    dir_ = templ;
    testsupport::place_program(dir_);
  }
  ~Installed() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty() && fs::exists(dir_ / "lib/libnorvalis.so"); }
  fs::path program() const { return dir_ / "norvalis"; }

 private:
  fs::path dir_;
};

class AsInstalledRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "settings commands need root and an installed build";
    // The copy under /usr/local goes in this program's own view of it only.
    if (const auto& why = testsupport::machine_apart_failure(); !why.empty()) GTEST_SKIP() << why;
    installed_ = std::make_unique<Installed>();
    ASSERT_TRUE(installed_->ok());
  }
  testsupport::ProcessResult cli(std::vector<std::string> args, const std::string& stdin_data = {}) {
    return run(installed_->program(), home_, std::move(args), stdin_data);
  }

  // The settings commands go through the host server; this starts the
  // installed program's own, with the same home, and waits for its channel.
  void start_host() {
    host_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{installed_->program().string(), "--server"}, home_.options());
    ASSERT_TRUE(clitest::wait_for_main_channel(*host_)) << "the host server did not open its channel";
    ASSERT_TRUE(host_->running()) << host_->wait().err;
  }

  // The configuration the commands stored, read back in this process.
  void reload_config() {
    if (!env_) {
      env_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_.path().string());
      xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    }
    cfg::reset_for_tests();
  }

  // The proof a client sends for a challenge: SHA-256 over the password hash
  // and the challenge.
  static std::array<uint8_t, 32> proof(const std::array<uint8_t, 32>& hash, const std::string& challenge) {
    std::array<uint8_t, 32> out{};
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, hash.data(), hash.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
    crypto_hash_sha256_final(&st, out.data());
    return out;
  }

  void expect_password(const std::string& password) {
    reload_config();
    auto [storage, salt] = cfg::Config::get_permanent_password_storage();
    ASSERT_FALSE(salt.empty());
    auto stored = cfg::permanent_password::permanent_password_hash(storage);
    ASSERT_TRUE(stored.has_value()) << storage;
    auto typed = vexo_common::password_proof::salted_hash(password, salt);
    EXPECT_EQ(proof(*stored, "challenge-1"), proof(typed, "challenge-1"));
  }

  Home home_;
  std::unique_ptr<Installed> installed_;
  std::unique_ptr<testsupport::Child> host_;
  std::unique_ptr<testsupport::ScopedEnv> env_, xdg_;
};

TEST_F(AsInstalledRoot, OptionIsStoredAndPrinted) {
  // The host server owns the options: without one the change is refused
  // and nothing is written beside it. The refusal is on standard error, in
  // the words of the one who gave the command.
  auto r = cli({"--option", "preset-note", "value.example.net"});
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.out, "");
  // What is missing and what to start come first, the system's words after.
  EXPECT_EQ(r.err.rfind("No host server is running: start it first", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("The host server cannot be reached; the option was not changed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("main IPC"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--server process"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home_.config_dir() / "NorValis2.toml") &&
               read_file(home_.config_dir() / "NorValis2.toml").find("value.example.net") != std::string::npos);

  start_host();
  r = cli({"--option", "preset-note", "value.example.net"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file(home_.config_dir() / "NorValis2.toml").find("value.example.net"), std::string::npos);

  r = cli({"--option", "preset-note"});
  EXPECT_EQ(r.out, "value.example.net\n");
  r = cli({"--option", "preset-device-username"});
  EXPECT_EQ(r.out, "\n");

  // An empty value removes the option.
  r = cli({"--option", "preset-note", ""});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(cli({"--option", "preset-note"}).out, "\n");
}

// Options set one after another and at once while the host server starts:
// each one either is kept or says it was not changed, and none undoes
// another's.
TEST_F(AsInstalledRoot, OptionsRightAfterTheServerStartsAreAllKept) {
  // Switches that change nothing a test without peers sees, each set away
  // from its default ("N" for those on unless "N", "Y" for the others).
  static constexpr const char* kEarly[] = {
      "enable-keyboard",       "enable-clipboard", "enable-file-transfer",  "enable-audio",
      "enable-camera",         "enable-terminal",  "enable-tunnel",         "enable-remote-restart",
      "enable-record-session", "enable-block-input", "enable-privacy-mode", "enable-remote-printer"};
  static constexpr const char* kLate[] = {
      "allow-auto-disconnect",       "allow-auto-record-incoming",  "allow-hide-cm",
      "allow-kcp-congestion-control", "allow-lan-discovery-details", "allow-only-conn-window-open",
      "allow-remove-wallpaper",      "allow-scope-violation-alarm", "allow-scope-violation-close",
      "enable-abr",                  "keep-awake-during-incoming-sessions", "enable-drm-display-wake"};
  constexpr int kEach = 12;
  const auto value_of = [](const std::string& key) {
    return key.starts_with("enable-") || key.starts_with("keep-") ? std::string("N") : std::string("Y");
  };
  auto set_all = [&](const char* const(&keys)[kEach]) {
    std::vector<testsupport::ProcessResult> results(kEach);
    std::vector<std::thread> runs;
    for (int i = 0; i < kEach; ++i)
      runs.emplace_back([&, i] { results[i] = cli({"--option", keys[i], value_of(keys[i])}); });
    for (auto& t : runs) t.join();
    return results;
  };
  host_ = std::make_unique<testsupport::Child>(
      std::vector<std::string>{installed_->program().string(), "--server"}, home_.options());
  // Not waiting for the channel: some may come before it listens.
  const auto early = set_all(kEarly);
  ASSERT_TRUE(clitest::wait_for_main_channel(*host_)) << "the host server did not open its channel";
  const auto late = set_all(kLate);
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    if (early[i].exit_code == 0) {
      EXPECT_EQ(cli({"--option", kEarly[i]}).out, value_of(kEarly[i]) + "\n") << "reported as set, then lost";
    } else {
      EXPECT_EQ(early[i].exit_code, kFailed);
      EXPECT_NE(early[i].err.find("the option was not changed"), std::string::npos) << early[i].err;
    }
    ASSERT_EQ(late[i].exit_code, 0) << late[i].out << late[i].err;
    EXPECT_EQ(cli({"--option", kLate[i]}).out, value_of(kLate[i]) + "\n");
  }
  // And the server's file holds them all once it has stored them.
  const std::string stored = read_file(home_.config_dir() / "NorValis2.toml");
  for (const char* key : kLate) EXPECT_NE(stored.find(key), std::string::npos) << key;
}

// A second settings file mistyped by hand with no last good copy beside it
// (one written by an older version, or copied in) keeps the user's options
// whatever the damage: the host server started on it holds them, takes a
// change and writes the file again whole with them; the damaged file is
// kept aside and what was dropped is said for the main window.
TEST_F(AsInstalledRoot, AMistypedSecondFileWithoutALastGoodCopyKeepsTheUsersOptions) {
  const auto in_options = [](std::string line) {
    return [line](const std::string& t) {
      const auto at = t.find("[options]\n") + 10;
      return t.substr(0, at) + line + "\n" + t.substr(at);
    };
  };
  const auto at_top = [](std::string line) { return [line](const std::string& t) { return line + "\n" + t; }; };
  struct Case {
    std::string what;
    std::function<std::string(const std::string&)> damage;
    std::string lost;  // what the report says is lost
  } cases[] = {
      {"a switch that is a number", in_options("direct-server = 1"), "lost: options.direct-server;"},
      {"a switch that is no TOML", in_options("direct-server = Y"), "lost: nothing;"},
      {"a proxy that is a text", at_top("socks = 'x'"), "lost: socks;"},
      {"a proxy of four parts", at_top("socks = [1, 2, 3, 4]"), "lost: socks;"},
      {"a switch given as a key of its table at the top", at_top("options.direct-server = 'Y'"), "lost: nothing;"},
  };
  const fs::path file = home_.config_dir() / "NorValis2.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.config_dir());
    cfg::Config2 user;
    user.options = {{"preset-note", "keep me"}, {"approve-mode", "click"}, {"whitelist", "10.0.0.1"}};
    ASSERT_FALSE(cfg::store_path(file, user).has_value());
    fs::remove(cfg::last_good_path(file));
    const std::string damaged = c.damage(read_file(file));
    testsupport::write_file(file, damaged);

    start_host();
    EXPECT_EQ(cli({"--option", "whitelist"}).out, "10.0.0.1\n");
    const auto changed = cli({"--option", "approve-mode", "password"});
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    host_->signal(SIGINT);
    ASSERT_EQ(host_->wait(std::chrono::seconds(30)).exit_code, 0);

    const auto disk = cfg::Config2::from_toml(read_file(file));
    EXPECT_TRUE(disk.has_value()) << "not written again whole:\n" << read_file(file);
    // The host server's own (its codec speed test) aside.
    cfg::OptionMap kept;
    for (const char* k : {"preset-note", "approve-mode", "whitelist"})
      if (disk && disk->options.count(k)) kept[k] = disk->options.at(k);
    EXPECT_EQ(kept, (cfg::OptionMap{{"preset-note", "keep me"}, {"approve-mode", "password"}, {"whitelist", "10.0.0.1"}}));
    EXPECT_EQ(read_file(file.string() + ".bad"), damaged);
    const std::string said = read_file(file.string() + ".bad.untold");
    EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
    EXPECT_NE(said.find(c.lost), std::string::npos) << said;
  }
}

// The settings commands given a wrong count, a key the program does not
// read, a value outside the option's kind or a file that cannot be
// imported: each says why in one sentence on standard error and fails, and
// the stored values stay as they were.
TEST_F(AsInstalledRoot, SettingsCommandsRefuseBadKeysValuesAndFiles) {
  fs::create_directories(home_.config_dir());
  // A key no version of the program reads, stored all the same.
  testsupport::write_file(home_.config_dir() / "NorValis2.toml", "[options]\nold-test-key = 'kept'\n");
  start_host();
  for (const auto& [key, value] :
       {std::pair{"approve-mode", "click"}, {"direct-access-port", "21119"}, {"temporary-password-length", "8"}})
    ASSERT_EQ(cli({"--option", key, value}).exit_code, 0) << key;
  const fs::path garbage = home_.path() / "garbage.toml";
  testsupport::write_file(garbage, "this is = = not toml");
  const fs::path no_id = home_.path() / "no-id.toml";
  testsupport::write_file(no_id, "password = 'x'\n");

  const std::string bool_refusal = "The option \"direct-server\" takes Y or N (an empty value removes it), not ";
  const std::string port_refusal =
      "The option \"direct-access-port\" takes a whole number from 1 to 65535 (an empty value removes it), not ";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the start of the sentence
  } cases[] = {
      {{"--option"}, "The --option command takes an option's key"},
      {{"--option", "a", "b", "c"}, "The --option command takes an option's key"},
      {{"--password"}, "The --password command takes the password"},
      {{"--set-unlock-pin"}, "The --set-unlock-pin command takes the PIN"},
      {{"--set-id"}, "The --set-id command takes the new ID"},
      {{"--import-config"}, "The --import-config command takes the configuration file"},
      {{"--option", "no-such-key", "1"}, "\"no-such-key\" is not an option of NorValis. Nothing was changed."},
      {{"--option", "no-such-key"}, "\"no-such-key\" is not an option of NorValis."},
      {{"--option", "direct-server", "maybe"}, bool_refusal + "\"maybe\"; it was not changed."},
      {{"--option", "direct-server", "y"}, bool_refusal + "\"y\""},
      {{"--option", "direct-server", std::string(300, 'Y')},
       bool_refusal + "\"" + std::string(60, 'Y') + "\" (cut, 300 bytes)"},
      {{"--option", "direct-access-port", "0"}, port_refusal + "\"0\""},
      {{"--option", "direct-access-port", "65536"}, port_refusal + "\"65536\""},
      {{"--option", "direct-access-port", "-1"}, port_refusal + "\"-1\""},
      {{"--option", "direct-access-port", "21118 "}, port_refusal + "\"21118 \""},
      {{"--option", "approve-mode", "both"},
       "The option \"approve-mode\" takes one of \"password\", \"click\", \"password-click\""},
      {{"--option", "temporary-password-length", "7"}, "The option \"temporary-password-length\" takes one of \"6\""},
      {{"--option", "verification-method", "permanent"}, "The option \"verification-method\" takes one of"},
      {{"--option", "trusted-device-expiration-days", "2"}, "The option \"trusted-device-expiration-days\" takes"},
      {{"--import-config", "/nonexistent.toml"}, "Nothing was imported: '/nonexistent.toml' does not exist."},
      {{"--import-config", garbage.string()},
       "Nothing was imported: '" + garbage.string() + "' cannot be read as a configuration file"},
      {{"--import-config", no_id.string()}, "Nothing was imported: '" + no_id.string() + "' holds no device ID"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a.substr(0, 40) + " ";
    SCOPED_TRACE(name);
    auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, kFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    // One sentence, one line.
    EXPECT_TRUE(r.err.ends_with(".\n") && r.err.find('\n') == r.err.size() - 1) << r.err;
  }
  // Nothing refused was stored, nor did it change what was.
  for (const auto& [key, value] : {std::pair{"approve-mode", "click\n"}, {"direct-access-port", "21119\n"},
                                   {"temporary-password-length", "8\n"}, {"direct-server", "\n"}})
    EXPECT_EQ(cli({"--option", key}).out, value) << key;
  EXPECT_EQ(read_file(home_.config_dir() / "NorValis2.toml").find("no-such-key"), std::string::npos);

  // What each option's kind takes is stored; free text is anything.
  for (const auto& [key, value] : {std::pair{"approve-mode", "password-click"}, {"direct-access-port", "21120"},
                                   {"direct-server", "N"}, {"preset-note", "any text, \"quoted\" = 42"}}) {
    auto r = cli({"--option", key, value});
    EXPECT_EQ(r.exit_code, 0) << key << ": " << r.err;
    EXPECT_EQ(cli({"--option", key}).out, std::string(value) + "\n") << key;
  }
  // The stored key nobody reads is shown, and may be removed; then it is none.
  EXPECT_EQ(cli({"--option", "old-test-key"}).out, "kept\n");
  EXPECT_EQ(cli({"--option", "old-test-key", ""}).exit_code, 0);
  auto gone = cli({"--option", "old-test-key"});
  EXPECT_EQ(gone.exit_code, kFailed);
  EXPECT_EQ(gone.err, "\"old-test-key\" is not an option of NorValis.\n");
}

// A service install that fails (here: no systemd) leaves "stop-service" as
// it was, so that the host server keeps its direct access; a change that
// cannot take effect while the service is stopped says so, and a host
// server started with the service stopped says why no peer gets through.
TEST_F(AsInstalledRoot, AFailedServiceInstallKeepsTheHostServingAndAStoppedServiceIsSaid) {
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs here (/run/systemd/system exists)";
  start_host();
  auto r = cli({"--install-service"});
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_NE(r.err.find("systemd is not running on this machine"), std::string::npos) << r.err;
  EXPECT_EQ(cli({"--option", "stop-service"}).out, "\n");
  r = cli({"--option", "direct-server", "Y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::tcp_port_open(21118));

  ASSERT_EQ(cli({"--option", "stop-service", "Y"}).exit_code, 0);
  for (const auto& [key, value] : {std::pair{"direct-server", "Y"}, {"direct-access-port", "21119"}}) {
    r = cli({"--option", key, value});
    EXPECT_EQ(r.exit_code, kFailed) << key;
    EXPECT_NE(r.err.find("is stored, but it takes effect only while the service runs, and the service is stopped "
                         "(the option \"stop-service\" is \"Y\")"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"norvalis --option stop-service N\""), std::string::npos) << r.err;
    EXPECT_EQ(cli({"--option", key}).out, std::string(value) + "\n") << "kept for when the service runs";
  }
  // An option that does not need the service is set as ever.
  r = cli({"--option", "approve-mode", "click"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  host_->signal(SIGINT);
  ASSERT_EQ(host_->wait(std::chrono::seconds(30)).exit_code, 0);
  host_ = std::make_unique<testsupport::Child>(
      std::vector<std::string>{installed_->program().string(), "--server"}, home_.options());
  ASSERT_TRUE(clitest::wait_for_main_channel(*host_));
  host_->signal(SIGINT);
  const auto ended = host_->wait(std::chrono::seconds(30));
  EXPECT_NE(ended.err.find("The service is stopped (the option \"stop-service\" is \"Y\"): this host server accepts "
                           "no peer until it is started again"),
            std::string::npos)
      << ended.err;
}

TEST_F(AsInstalledRoot, PasswordFromArgumentOrStandardInput) {
  // Without a host server the change is refused, saying what to start, and
  // nothing is stored.
  auto r = cli({"--password", "first secret"});
  EXPECT_EQ(r.err.rfind("No host server is running: start it first (\"norvalis --server\"", 0), 0u) << r.err;
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(cli({"--password", "-"}, "first secret\n").err, r.err);
  EXPECT_FALSE(fs::exists(home_.config_dir() / "NorValis.toml") &&
               read_file(home_.config_dir() / "NorValis.toml").find("password") != std::string::npos);

  start_host();
  r = cli({"--password", "first secret"});
  EXPECT_EQ(r.out, "Done!\n") << r.err;
  EXPECT_EQ(r.exit_code, 0);
  expect_password("first secret");

  // "-" reads it from standard input, out of sight of other users.
  r = cli({"--password", "-"}, "second secret\n");
  EXPECT_EQ(r.out, "Done!\n") << r.err;
  expect_password("second secret");

  // Nothing on standard input changes nothing.
  r = cli({"--password", "-"}, "");
  EXPECT_EQ(r.err, "Nothing was read from standard input.\n");
  EXPECT_EQ(r.exit_code, kFailed);
  expect_password("second secret");
}

// A host server that runs but does not answer (stopped here, as one held up
// on a loaded machine): the change fails after the command's own wait, and
// says that the server is there but held up, not only that a deadline
// elapsed.
TEST_F(AsInstalledRoot, ASettingsCommandToAHeldUpServerSaysSo) {
  start_host();
  host_->signal(SIGSTOP);
  const auto r = cli({"--password", "held secret"});
  const auto o = cli({"--option", "preset-note", "held"});
  host_->signal(SIGCONT);
  EXPECT_EQ(r.exit_code, kFailed) << r.out << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("The host server runs but did not answer in time"), std::string::npos) << r.err;
  EXPECT_EQ(o.exit_code, kFailed) << o.out << o.err;
  EXPECT_NE(o.err.find("The host server runs but did not answer in time"), std::string::npos) << o.err;
}

// A refused ID changes no file: the settings file is the one it was, not
// rewritten alike (asking the host server for the old ID made it store a
// salt, and this process stored the answer).
TEST_F(AsInstalledRoot, SetIdValidatesTheId) {
  // A valid ID with no host server to take it is refused as every change is.
  auto r = cli({"--set-id", "good_id-1"});
  EXPECT_EQ(r.exit_code, kFailed) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No host server is running: start it first"), std::string::npos) << r.err;

  start_host();
  const fs::path main = home_.config_dir() / "NorValis.toml";
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(main); }));
  const std::string before = read_file(main);
  struct stat was {};
  ASSERT_EQ(::stat(main.c_str(), &was), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--set-id", "12"}, "Invalid format\n"},
      {{"--set-id", "1abcdef"}, "Invalid format\n"},
      {{"--set-id", "abc"}, "Invalid format\n"},
      {{"--set-id", "abc def"}, "Invalid format\n"},
      {{"--set-id", "abcdef", "x"}, "The --set-id command takes the new ID (norvalis --set-id ID).\n"},
  };
  for (const auto& c : cases) {
    r = cli(c.args);
    EXPECT_EQ(r.exit_code, kFailed) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  struct stat now {};
  ASSERT_EQ(::stat(main.c_str(), &now), 0);
  EXPECT_EQ(read_file(main), before);
  EXPECT_EQ(now.st_ino, was.st_ino) << "written again";
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec) << "written again";
}

TEST_F(AsInstalledRoot, UnlockPinLength) {
  start_host();
  auto short_pin = cli({"--set-unlock-pin", "12"});
  EXPECT_EQ(short_pin.err, "Requires at least 4 characters\n");
  EXPECT_EQ(short_pin.exit_code, kFailed);
  EXPECT_EQ(cli({"--set-unlock-pin", std::string(129, '7')}).err, "No more than 128 characters\n");
  EXPECT_EQ(cli({"--set-unlock-pin", "-"}, "4321\n").out, "Done!\n");
  reload_config();
  EXPECT_EQ(cfg::Config::get_unlock_pin(), "4321");
  EXPECT_EQ(cli({"--set-unlock-pin", ""}).out, "Done!\n");
  reload_config();
  EXPECT_EQ(cfg::Config::get_unlock_pin(), "");
}

TEST_F(AsInstalledRoot, DeployAndAssignCheckTheirArguments) {
  auto no_token = cli({"--deploy", "--token"});
  EXPECT_EQ(no_token.err, "--token is required!\n");
  EXPECT_EQ(no_token.exit_code, kFailed);
  EXPECT_EQ(cli({"--assign", "--note", "n"}).err, "--token is required!\n");
  auto r = cli({"--assign", "--token", "t", "--address_book_tag", "x"});
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err.rfind("At least one of the following options is required:\n  --user_name\n", 0), 0u) << r.err;
  EXPECT_EQ(cli({"--deploy", "--token", " "}).err, "token is required!\n");
  // An API server that cannot be reached: the transfer's error, status 1.
  std::string closed;
  {
    testsupport::HttpTestServer gone([](const auto&) { return testsupport::HttpTestServer::Reply{}; });
    closed = gone.url();
  }
  start_host();
  ASSERT_EQ(cli({"--option", "api-server", closed}).exit_code, 0);
  r = cli({"--deploy", "--token", "t", "--id", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Request failed: ", 0), 0u) << r.err;
}

// "--assign" posts its body to the API server with the token and says what
// the server answered; an answer that is no success fails the command.
TEST_F(AsInstalledRoot, AssignPostsToTheApiServer) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string answer;
    nlohmann::json sent;  // besides "id" and "uuid"
    std::string out;
    int exit_code;
  } cases[] = {
      {{"--note", "n", "--address_book_tag", "tag"}, 200, "", {{"note", "n"}}, "Done!\n", 0},
      {{"--user_name", "ann", "--address_book_name", "", "--address_book_tag", "tag", "--device_name", "desk"},
       200,
       "assigned",
       {{"user_name", "ann"}, {"address_book_name", ""}, {"address_book_tag", "tag"}, {"device_name", "desk"}},
       "assigned\n",
       0},
      {{"--device_group_name", "lab"}, 403, "Invalid token", {{"device_group_name", "lab"}}, "Invalid token\n", kFailed},
      {{"--strategy_name", "s"}, 404, "", {{"strategy_name", "s"}},
       "The API server answered with HTTP status 404\n", kFailed},
      {{"--note", "x"}, 200, R"({"error":"no such user"})", {{"note", "x"}}, "{\"error\":\"no such user\"}\n", kFailed},
  };
  // The API server's address is always taken as HTTPS.
  testsupport::TestApiServer api(testsupport::TestApiServer::Scheme::Https);
  ASSERT_EQ(api.error(), "");
  testsupport::ScopedEnv trust("SSL_CERT_FILE", api.cert_file());
  // The device's ID, which the command takes from the host server.
  reload_config();
  cfg::Config::set_id("assigned-device-1");
  start_host();
  ASSERT_EQ(cli({"--option", "api-server", api.url()}).exit_code, 0);
  nlohmann::json expected_ids = {{"id", "assigned-device-1"},
                                 {"uuid", vexo_common::password_security::base64_encode(
                                              vexo_common::password_security::get_machine_uid())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    api.set("POST", "/api/devices/cli", {c.status, c.answer});
    std::vector<std::string> args = {"--assign", "--token", "tok-9"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    api.clear_requests();
    auto r = cli(args);
    // An answer on standard output, a failure's on standard error.
    EXPECT_EQ(c.exit_code == 0 ? r.out : r.err, c.out) << r.out << r.err;
    EXPECT_EQ(c.exit_code == 0 ? r.err : r.out, "");
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The host server posts its heartbeats to the same API server meanwhile.
    const auto requests = api.requests("POST", "/api/devices/cli");
    ASSERT_EQ(requests.size(), 1u);
    auto sent = requests[0];
    EXPECT_EQ(sent.headers["authorization"], "Bearer tok-9");
    nlohmann::json body = c.sent;
    body.update(expected_ids);
    EXPECT_EQ(nlohmann::json::parse(sent.body, nullptr, false), body) << sent.body;
  }

  // An API server that cannot be reached: the transfer's error, status 1.
  std::string closed;
  {
    testsupport::HttpTestServer gone([](const auto&) { return testsupport::HttpTestServer::Reply{}; });
    closed = gone.url();
  }
  ASSERT_EQ(cli({"--option", "api-server", closed}).exit_code, 0);
  auto r = cli({"--assign", "--token", "t", "--note", "n"});
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err.rfind("Request failed: ", 0), 0u) << r.err;
}

// ---- configuration import ---------------------------------------------------------

class ImportConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sodium_init() >= 0, true);
    env_ = std::make_unique<testsupport::ScopedEnv>("HOME", src_.path().string());
  }

  // A main source file with a device ID and key pair, and its companion with
  // one option, both dated `when`.
  void write_sources(const std::string& marker, fs::file_time_type when, bool with_id = true) {
    cfg::Config c;
    if (with_id) c.enc_id = "00" + marker;
    c.key_pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    c.key_pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(c.key_pair.public_key.data(), c.key_pair.secret_key.data());
    ASSERT_FALSE(cfg::store_path(main_src(), c).has_value());
    cfg::Config2 c2;
    c2.options["custom-rendezvous-server"] = marker;
    ASSERT_FALSE(cfg::store_path(companion_src(), c2).has_value());
    fs::last_write_time(main_src(), when);
    fs::last_write_time(companion_src(), when);
  }
  fs::path main_src() const { return src_.path() / "kept.toml"; }
  fs::path companion_src() const { return src_.path() / "kept2.toml"; }
  fs::path main_target() const { return home_.config_dir() / "NorValis.toml"; }
  fs::path second_target() const { return home_.config_dir() / "NorValis2.toml"; }

  testsupport::ProcessResult import(const std::string& path) { return run(home_, {"--import-config", path}); }

  static fs::file_time_type years_ago() { return fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5); }

  Home home_;
  testsupport::TempDir src_{"norvalis-import"};
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST_F(ImportConfig, OlderThanTheProgramAndNewerThanTheCurrentFiles) {
  write_sources("first", years_ago());
  auto r = import(main_src().string());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file(main_target()).find("00first"), std::string::npos);
  EXPECT_NE(read_file(second_target()).find("first"), std::string::npos);
  const std::string log = current_log(home_.log_dir() / "import-config");
  EXPECT_NE(log.find("config written"), std::string::npos) << log;
  EXPECT_NE(log.find("config2 written"), std::string::npos);

  // Sources older than the files now in place are not taken.
  write_sources("older", years_ago() - std::chrono::hours(24));
  import(main_src().string());
  EXPECT_NE(read_file(main_target()).find("00first"), std::string::npos);
  EXPECT_EQ(read_file(second_target()).find("older"), std::string::npos);
}

TEST_F(ImportConfig, MainFileNotOlderThanTheProgramIsNotTaken) {
  write_sources("future", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // A relative path is taken from the current directory.
  testsupport::ProcessOptions o = home_.options();
  o.cwd = src_.path();
  auto r = testsupport::run_process({clitest::runner().string(), "--import-config", "kept.toml"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(main_target()));
  // The companion has no such condition.
  EXPECT_NE(read_file(second_target()).find("future"), std::string::npos);
}

TEST_F(ImportConfig, EmptySourceIsSkippedWholeAndSaid) {
  write_sources("noid", years_ago(), /*with_id=*/false);
  auto r = import(main_src().string());
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err, "Nothing was imported: '" + main_src().string() + "' holds no device ID and key pair.\n");
  EXPECT_FALSE(fs::exists(main_target()));
  EXPECT_FALSE(fs::exists(second_target()));
  EXPECT_NE(current_log(home_.log_dir() / "import-config").find("Empty source config, skipped"), std::string::npos);
  // A missing source imports nothing either.
  const fs::path missing = src_.path() / "missing.toml";
  r = import(missing.string());
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err, "Nothing was imported: '" + missing.string() + "' does not exist.\n");
  EXPECT_FALSE(fs::exists(main_target()));
}

// A key pair whose halves do not belong together would let the device sign
// nothing a peer accepts: such a source is refused whole.
TEST_F(ImportConfig, MismatchedKeyPairIsNotImported) {
  write_sources("mismatch", years_ago());
  cfg::Config c;
  c.enc_id = "00mismatch";
  c.key_pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  c.key_pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(c.key_pair.public_key.data(), c.key_pair.secret_key.data());
  c.key_pair.public_key[0] ^= 1;  // another device's public half
  ASSERT_FALSE(cfg::store_path(main_src(), c).has_value());
  fs::last_write_time(main_src(), years_ago());

  auto r = import(main_src().string());
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err, "Nothing was imported: '" + main_src().string() + "' holds a key pair that does not match itself.\n");
  EXPECT_FALSE(fs::exists(main_target()));
  EXPECT_FALSE(fs::exists(second_target()));
}

TEST_F(ImportConfig, BrokenCompanionLeavesTheCurrentSecondFile) {
  // The current second file holds an option...
  testsupport::write_file(second_target(), "[options]\nallow-websocket = 'Y'\n");
  fs::last_write_time(second_target(), years_ago() - std::chrono::hours(48));
  // ...and the newer companion does not parse.
  write_sources("broken", years_ago());
  testsupport::write_file(companion_src(), "this is = = not toml");
  fs::last_write_time(companion_src(), years_ago());

  auto r = import(main_src().string());
  EXPECT_EQ(r.exit_code, kFailed);
  EXPECT_EQ(r.err.rfind("The options were not imported: '" + companion_src().string() + "' cannot be read", 0), 0u)
      << r.err;
  EXPECT_NE(read_file(main_target()).find("00broken"), std::string::npos);
  EXPECT_EQ(read_file(second_target()), "[options]\nallow-websocket = 'Y'\n");
}

}  // namespace
