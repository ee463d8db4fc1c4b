// The main window's core side without a host server: the option copy and its
// setters, the status link while the host is down, stored peers in a private
// home, the common getter (with fake desktop services on a private
// dbus-daemon) and the install hand-off.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_test_fixture.h"
#include "dbus_fixture.h"
#include "http_test_server.h"
#include "test_support.h"
#include "ui_interface/common_getter.h"
#include "ui_interface/options.h"
#include "ui_interface/status.h"
#include "ui_interface/utilities.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tls.h"

namespace {

namespace fs = std::filesystem;
namespace ui = ui_interface;
namespace cfg = vexo_common::config;
using dbustest::Answer;
using dbustest::FakeService;

const char kHostDown[] = "The host is unavailable; authentication settings were not changed";

class UiInterface : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ui::OPTION_CACHE().set({});
  }
};

// ---- options ---------------------------------------------------------------------

TEST_F(UiInterface, OptionSettersWithTheHostDown) {
  // A plain key: the cache changes at once and the map is stored locally.
  ASSERT_TRUE(ui::set_option("b", "2"));
  ASSERT_TRUE(ui::set_option("a", "1"));
  EXPECT_EQ(ui::get_options(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(cfg::Config::get_option("a"), "1");
  ASSERT_TRUE(ui::set_option("b", ""));
  EXPECT_EQ(ui::get_option("b"), "");
  EXPECT_EQ(ui::get_options(), R"({"a":"1"})");
  EXPECT_EQ(cfg::Config::get_option("b"), "");

  // Whole maps: a change that leaves the trusted-device settings succeeds.
  ASSERT_TRUE(ui::set_options({{"x", "1"}}));
  EXPECT_EQ(ui::get_options(), R"({"x":"1"})");

  // The keys that change how logins are checked need the host server.
  struct Row {
    std::string key, value, error;
  };
  const std::vector<Row> rows = {
      {"trusted-device-expiration-days", "14", "Invalid trusted-device expiration period"},
      {"trusted-device-expiration-days", "07", "Invalid trusted-device expiration period"},
      {"trusted-device-expiration-days", " 7", "Invalid trusted-device expiration period"},
      {"trusted-device-expiration-days", "90", kHostDown},
      {"enable-trusted-devices", "Y", kHostDown},
      {"2fa", "secret", kHostDown},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key + "=" + r.value);
    auto st = ui::set_option(r.key, r.value);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), r.error);
    EXPECT_EQ(ui::get_options(), R"({"x":"1"})");
  }
  auto st = ui::set_options({{"x", "1"}, {"enable-trusted-devices", "Y"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kHostDown);
  EXPECT_EQ(ui::get_options(), R"({"x":"1"})");
  // Removing an absent trusted-device key changes nothing and passes.
  EXPECT_TRUE(ui::set_option("trusted-device-expiration-days", ""));
}

// The TLS ways remembered in this process are forgotten when the insecure
// fallback is switched, and kept for any other option.
TEST_F(UiInterface, SwitchingTheInsecureFallbackForgetsTheTlsWays) {
  namespace tls = vexo_common::tls;
  const std::string url = "wss://rs.example:21118/ws/id";
  const auto remembered = [&] { return tls::get_cached_tls_type(url).has_value(); };
  tls::upsert_tls_cache(url, tls::TlsType::NativeTls, true);
  ASSERT_TRUE(ui::set_option("b", "2"));
  EXPECT_TRUE(remembered());
  ASSERT_TRUE(ui::set_option("allow-insecure-tls-fallback", "Y"));
  EXPECT_FALSE(remembered());
  tls::upsert_tls_cache(url, tls::TlsType::NativeTls, true);
  ASSERT_TRUE(ui::set_options({{"allow-insecure-tls-fallback", "Y"}, {"x", "1"}}));
  EXPECT_TRUE(remembered());
  ASSERT_TRUE(ui::set_options({{"x", "1"}}));
  EXPECT_FALSE(remembered());
  tls::reset_tls_cache();
}

// "stop-service" of an installed build switches the system service itself.
// The tests run no systemd: with systemctl out of reach (a PATH without it)
// the user is told why, and the option stays as it was.
TEST_F(UiInterface, SystemServiceSwitchSaysWhyItCannot) {
  testsupport::TempDir empty("nv-no-systemctl");
  {
    testsupport::ScopedEnv path("PATH", empty.path().string());
    for (bool stop : {true, false}) {
      SCOPED_TRACE(stop ? "stop" : "start");
      auto st = ui::switch_system_service(stop);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), ui::kNoSystemctl);
    }
  }
  EXPECT_EQ(cfg::Config::get_option("stop-service"), "");
}

TEST_F(UiInterface, StatusReadsDownWithoutAHostServer) {
  EXPECT_EQ(ui::get_connect_status_json(),
            R"({"status_num":0,"mouse_time":0,"video_conn_count":0,"host_linked":false,"direct_server_error":"",)"
            R"("rendezvous_unreached":""})");
  for (int i = 0; i < 5; ++i) ui::check_connect_status();
  ASSERT_TRUE(testsupport::wait_until([] { return ui::UI_STATUS().get().status_num == -1; }));
  EXPECT_EQ(ui::get_connect_status_json(),
            R"({"status_num":-1,"mouse_time":0,"video_conn_count":0,"host_linked":false,"direct_server_error":"",)"
            R"("rendezvous_unreached":""})");
  EXPECT_FALSE(ui::is_option_synced());
  EXPECT_EQ(ui::main_get_common("is-remote-modify-enabled-by-control-permissions"), "");
}

// ---- stored peers ------------------------------------------------------------------

class StoredPeers : public UiInterface {
 protected:
  fs::path peers_dir() { return cfg::Config::path("peers"); }
  void store(const std::string& id, const std::string& platform, std::vector<std::uint8_t> password = {}) {
    cfg::PeerConfig rec = cfg::PeerConfig::default_record();
    rec.info = {"user-" + id, "host-" + id, platform};
    rec.password = std::move(password);
    rec.store(id);
  }
  static void age(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
  static std::vector<std::string> ids(const std::vector<cfg::StoredPeer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.id);
    return out;
  }
};

TEST_F(StoredPeers, ListingOrderFilterAndCleanUp) {
  EXPECT_TRUE(cfg::PeerConfig::peers(std::nullopt).empty());  // no folder yet
  store("old", "Linux");
  store("new", "Windows");
  store("a:b", "Mac OS");  // stored under a base64_ name
  store("noinfo", "");
  age(cfg::PeerConfig::path("old"), 300);
  age(cfg::PeerConfig::path("a:b"), 100);
  // Files that are not peer records.
  testsupport::write_file(peers_dir() / "upper.TOML", "");
  testsupport::write_file(peers_dir() / "noext", "");
  fs::create_directories(peers_dir() / "dir.toml");
  // A record that does not read keeps its file (it may hold a saved password).
  testsupport::write_file(peers_dir() / "broken.toml", "password = [1, 2\n");
  // An ID that is not UTF-8 comes back from its file name changed, so the
  // listed ID loads nothing; the record in the file is kept all the same.
  store("a\xff:", "Linux");

  EXPECT_EQ(ids(cfg::PeerConfig::peers(std::nullopt)), (std::vector<std::string>{"new", "a:b", "old"}));
  EXPECT_FALSE(fs::exists(cfg::PeerConfig::path("noinfo")));
  EXPECT_TRUE(fs::exists(peers_dir() / "broken.toml"));
  EXPECT_TRUE(fs::exists(cfg::PeerConfig::path("a\xff:")));
  EXPECT_TRUE(fs::exists(peers_dir() / "upper.TOML"));

  // A filter lists only its peers, however old.
  EXPECT_EQ(ids(cfg::PeerConfig::peers(std::vector<std::string>{"old"})), (std::vector<std::string>{"old"}));
  // A file whose time cannot be read sorts last: the listing's epoch time.
  auto listing = cfg::PeerConfig::list_peer_files(std::nullopt);
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.back().id, "old");
}

TEST_F(StoredPeers, PeerMapsAndOptions) {
  store("p1", "Linux", {'p', 'w'});
  ui::set_peer_option("p1", "alias", "Office");
  EXPECT_EQ(ui::get_peer_option("p1", "alias"), "Office");
  auto m = ui::peer_to_map("p1", cfg::PeerConfig::load("p1"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"id", "p1"},
                                                    {"username", "user-p1"},
                                                    {"hostname", "host-p1"},
                                                    {"platform", "Linux"},
                                                    {"alias", "Office"},
                                                    {"hash", "cHc="}}));
  ui::set_peer_option("p1", "alias", "");
  EXPECT_EQ(ui::get_peer_option("p1", "alias"), "");
  EXPECT_EQ(ui::get_peer_option("missing", "alias"), "");
  auto bare = ui::peer_to_map("p2", cfg::PeerConfig::default_record());
  EXPECT_EQ(bare["alias"], "");
  EXPECT_EQ(bare["hash"], "");
}

TEST_F(UiInterface, AvatarUrl) {
  struct Row {
    std::string api, avatar, want;
  };
  const std::vector<Row> rows = {
      {"https://api.example.com", "  \t ", ""},
      {"https://api.example.com", " https://cdn.example.com/a.png ", "https://cdn.example.com/a.png"},
      {"https://api.example.com//", "/avatars/1.png", "https://api.example.com/avatars/1.png"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.avatar);
    ui::OPTION_CACHE().set({{"api-server", r.api}});
    EXPECT_EQ(ui::resolve_avatar_url(r.avatar), r.want);
  }
}

// ---- common getter -------------------------------------------------------------------

TEST_F(UiInterface, CommonGetterKeys) {
  EXPECT_EQ(ui::main_get_common("transfer-job-id"), "1");
  EXPECT_EQ(ui::main_get_common("transfer-job-id"), "2");
  ui::DOWNLOADERS().with([](auto& d) {
    d["mem"] = ui::DownloaderState{true, 3, 3, std::nullopt, std::nullopt, {1, 2, 3}};
    d["file"] = ui::DownloaderState{true, 3, 3, std::string("/tmp/f"), std::string("disk full"), {9}};
    d["running"] = ui::DownloaderState{false, 10, 4, std::nullopt, std::nullopt, {1}};
  });
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"is-printer-installed", "false"},
      {"is-support-printer-driver", "false"},
      {"download-data-nothing", "error:Downloader not found"},
      {"download-data-mem", R"({"data":[1,2,3],"total_size":3,"downloaded_size":3,"finished":true})"},
      {"download-data-file",
       R"({"path":"/tmp/f","total_size":3,"downloaded_size":3,"finished":true,"error":"disk full"})"},
      {"download-data-running", R"({"total_size":10,"downloaded_size":4,"finished":false})"},
      {"verified-download-url-https://x", "error:unsupported"},
      {"transfer-job-iX", ""},
      {"", ""},
      {"no-such-key", ""},
  };
  for (const auto& [key, want] : rows) EXPECT_EQ(ui::main_get_common(key), want) << key;
}

class DesktopQueries : public UiInterface {
 protected:
  void SetUp() override {
    UiInterface::SetUp();
    ASSERT_TRUE(bus_.ok());
    env_bus_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  dbustest::PrivateBus bus_;
  std::optional<testsupport::ScopedEnv> env_bus_;
};

TEST_F(DesktopQueries, NoLayoutQueryOutsideGnome) {
  FakeService mutter(bus_.address(), "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                     "org.gnome.Mutter.DisplayConfig",
                     [](const std::string&, const std::string&) { return Answer::fails("org.example.Unexpected"); });
  ASSERT_TRUE(mutter.ok());
  testsupport::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE"), session("DESKTOP_SESSION", std::nullopt);
  EXPECT_EQ(ui::main_get_common("gnome-monitor-layout-mode"), "");
  EXPECT_TRUE(mutter.calls().empty());
}

TEST_F(DesktopQueries, GnomeLayoutModeValues) {
  testsupport::ScopedEnv gnome("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  FakeService mutter(bus_.address(), "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                     "org.gnome.Mutter.DisplayConfig", [](const std::string&, const std::string&) {
                       return Answer::values("(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], "
                                             "@a(iiduba(ssss)a{sv}) [], {'layout-mode': <uint32 3>})");
                     });
  ASSERT_TRUE(mutter.ok());
  EXPECT_EQ(ui::main_get_common("gnome-monitor-layout-mode"), "logical");
  EXPECT_EQ(ui::main_get_common("gnome-monitor-layout-mode"), "logical");
  EXPECT_EQ(mutter.calls().size(), 1u);  // the second answer came from the cache
}

TEST_F(DesktopQueries, ShortcutsInhibitorPermission) {
  std::string listed = "com.norvalis.app.desktop";
  FakeService store(bus_.address(), "org.freedesktop.impl.portal.PermissionStore",
                    "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
                    [&](const std::string&, const std::string&) {
                      return Answer::values("({'other.desktop': ['yes'], '" + listed + "': @as []}, <byte 0>)");
                    });
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(ui::main_get_common("has-gnome-shortcuts-inhibitor-permission"), "true");
  listed = "someone-else.desktop";
  EXPECT_EQ(ui::main_get_common("has-gnome-shortcuts-inhibitor-permission"), "false");
  ASSERT_EQ(store.calls().size(), 2u);
  EXPECT_EQ(store.calls()[0], "Lookup ('gnome', 'shortcuts-inhibitor')");
}

// ---- utilities ---------------------------------------------------------------------------

TEST_F(UiInterface, VideoSaveDirectory) {
  cfg::LocalConfig::set_option("video-save-directory", "  /nowhere/rec dir  ");
  EXPECT_EQ(ui::video_save_directory(false), "/nowhere/rec dir");
  cfg::LocalConfig::set_option("video-save-directory", "");
  const fs::path videos = home_->path() / "Movies";
  testsupport::write_file(home_->path() / ".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Movies\"\n");
  // GLib reads the file once per process (and this test's HOME is new).
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(ui::video_save_directory(false), (videos / cfg::app_name()).string());
  EXPECT_TRUE(fs::is_directory(videos / cfg::app_name()));
}

// The API server's answer to a deployment, and what this side makes of it.
// No host server runs: the ID in use is this process's own, and a new ID
// cannot be stored.
TEST_F(UiInterface, DeploymentAnswers) {
  using K = ui::DeployOutcome;
  std::string body;
  testsupport::HttpTestServer api([&](const testsupport::HttpTestServer::Request&) {
    return testsupport::HttpTestServer::Reply{body == "Bad Gateway" ? 502 : 200, body, {}};
  });
  ASSERT_TRUE(api.ok());
  const std::string own_id = cfg::Config::get_id();
  struct Row {
    std::string answer;
    std::optional<std::string> id;
    K kind;
    std::string text;  // a prefix for DeployFailed
  };
  const Row rows[] = {
      {R"({"result":"OK"})", std::nullopt, K::DeviceDeployed, ""},
      {R"({"result":"OK"})", own_id, K::DeviceDeployed, ""},  // the ID in use: nothing to store
      {R"({"result":"NOT_ENABLED"})", std::nullopt, K::NotEnabled, ""},
      {R"({"result":"INVALID_INPUT"})", std::nullopt, K::InvalidInput, ""},
      {R"({"result":"ID_TAKEN"})", "wanted-id1", K::IdTaken, "wanted-id1"},
      {R"({"result":"ID_TAKEN"})", std::nullopt, K::IdTaken, own_id},
      {"Bad Gateway", std::nullopt, K::DeployFailed, "Bad Gateway"},
      {"", std::nullopt, K::DeployFailed, "Unknown response."},
      {R"({"result":7})", std::nullopt, K::DeployFailed, R"({"result":7})"},
      {R"({"result":"OK"})", "wanted-id1", K::DeployFailed, "Failed to persist deployed id locally: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer + " " + r.id.value_or("(no id)"));
    body = r.answer;
    const ui::DeployResult got = ui::deploy_device_at(api.url(), "  tok-1 \n", r.id);
    EXPECT_EQ(got.kind, r.kind);
    if (r.kind == K::DeployFailed) {
      EXPECT_EQ(got.text.rfind(r.text, 0), 0u) << got.text;
    } else {
      EXPECT_EQ(got.text, r.text);
    }
  }

  // The request: a JSON POST with the trimmed token, naming the ID, the
  // signing key and the machine.
  auto sent = api.received("/api/devices/deploy");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(sent->headers["content-type"], "application/json");
  namespace ps = vexo_common::password_security;
  EXPECT_EQ(sent->body, nlohmann::ordered_json({{"id", "wanted-id1"},
                                                {"pk", ps::base64_encode(cfg::Config::get_key_pair().public_key)},
                                                {"uuid", ps::base64_encode(ps::get_machine_uid())}})
                            .dump());

  // No token, no request; no server, the transfer's error.
  const auto before = api.requests().size();
  EXPECT_EQ(ui::deploy_device_at(api.url(), " \t ", std::nullopt).text, "token is required!");
  EXPECT_EQ(api.requests().size(), before);
  std::string closed;
  {
    testsupport::HttpTestServer gone([](const auto&) { return testsupport::HttpTestServer::Reply{}; });
    closed = gone.url();
  }
  const ui::DeployResult refused = ui::deploy_device_at(closed, "tok", std::nullopt);
  EXPECT_EQ(refused.kind, K::DeployFailed);
  EXPECT_EQ(refused.text.rfind("Request failed: ", 0), 0u) << refused.text;
  EXPECT_EQ(refused.text.find("tok"), std::string::npos);
}

// Runs the install hand-off in a child of this test (it ends its process on
// success) with `launcher` as the program it starts; the child's status: 0
// when the hand-off ended it, 3 when it stayed and reported the start error.
int hand_off_in_child(const fs::path& launcher) {
  testsupport::ScopedEnv appdir("APPDIR", launcher.parent_path().string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto st = ui::goto_install();
    ::_exit(!st && st.error().find("Permission denied") != std::string::npos ? 3 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UiInterface, InstallHandOff) {
  const fs::path launcher = home_->path() / "AppRun";
  const fs::path seen = home_->path() / "started-with";
  // A launcher that runs: it gets "--install" alone, and this process ends.
  testsupport::write_file(launcher, "#!/bin/sh\necho \"$@\" > " + seen.string() + "\n");
  ::chmod(launcher.c_str(), 0755);
  EXPECT_EQ(hand_off_in_child(launcher), 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(seen) == "--install\n"; }));
  // One that cannot be started: the process stays, so the user keeps a
  // window, and the error is returned.
  ::chmod(launcher.c_str(), 0644);
  EXPECT_EQ(hand_off_in_child(launcher), 3);
}

}  // namespace
