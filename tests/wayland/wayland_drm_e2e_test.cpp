// End to end on a Wayland desktop captured from the scanout: headless sway
// (as nobody), the root service `norvalis --service` whose DRM producer
// loads the stand-in libdrmtap from the one path root takes it from (an
// overlay on /usr/lib in this program's own mount namespace), and the host
// server the service starts for the login at the screen (a fake logind names
// root's Wayland session, so the service runs the root host server, which
// passes the "_drm" peer check). The program runs from a copy in a private
// tmpfs: the service ends every other host server of its own executable, and
// only this test's may be that copy.
//
// For a user that is not root (GDM's greeter at the login screen, or a
// desktop user; accounts of this namespace alone) the service starts the
// host server as that user through sudo; that host server gets the displays
// and frames over "_drm", and a consumer of another user is refused.
//
// A client session of this process logs in on loopback: its picture is the
// stand-in's pattern (sway's own screen is never read, and the scripted
// portal on the session bus is never asked for a screen cast), its cursor is
// the stand-in's with its hotspot; a rotated output comes out upright; and
// when the producer is killed the host goes over to the portal's PipeWire
// stream by itself.
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <gtest/gtest.h>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "dbus_fixture.h"
#include "fake_logind.h"
#include "headless_sway.h"
#include "ipc/channel.h"
#include "message.pb.h"
#include "pipewire_feed.h"
#include "private_run.h"
#include "scrap/wayland/portal.h"
#include "scripted_portal.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/peer_config.h"
#include "video_e2e_host.h"

namespace {

namespace fs = std::filesystem;
using namespace videoe2e;

// The stand-in's scanout: B = x, G = y, R = x + y, each modulo 256. The
// sample points below keep every channel away from its wrap, where a lossy
// codec's error could carry it across.
constexpr int W = 1280, H = 720;
constexpr std::uint32_t kCastColour = 0x1ec81e;

struct Bgr {
  int b, g, r;
};
Bgr at(const std::vector<std::uint8_t>& bgra, std::uint32_t w, int x, int y) {
  const std::size_t i = (std::size_t(y) * w + std::size_t(x)) * 4;
  if (bgra.size() < i + 4) return {-999, -999, -999};
  return {bgra[i], bgra[i + 1], bgra[i + 2]};
}
// Each channel within `slack`: the picture went through a lossy codec.
bool near(Bgr got, Bgr want, int slack = 24) {
  return std::abs(got.b - want.b) <= slack && std::abs(got.g - want.g) <= slack && std::abs(got.r - want.r) <= slack;
}
std::string text(Bgr c) {
  return "(b " + std::to_string(c.b) + ", g " + std::to_string(c.g) + ", r " + std::to_string(c.r) + ")";
}

// Where the viewer must see which pattern pixel: the pattern of scanout
// pixel (x, y) at viewer point (vx, vy).
struct Sample {
  int vx, vy, x, y;
};

// The pattern's samples on an upright 1280x720 output.
const std::vector<Sample> kUpright = {
    {40, 20, 40, 20}, {100, 60, 100, 60}, {150, 90, 150, 90}, {700, 400, 700, 400}, {1000, 600, 1000, 600}};

class DrmWaylandHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root service needs root";
    if (!testsupport::private_run_failure().empty()) GTEST_SKIP() << testsupport::private_run_failure();
    ASSERT_TRUE(testsupport::prepare_private_systemd_run_dir());
    // Room for the program's copy below: a sanitizer build's core library
    // alone is over 800 MB.
    ASSERT_EQ(::mount("tmpfs", scratch_.path().c_str(), "tmpfs", 0, "size=2g"), 0) << std::strerror(errno);
    scratch_mounted_ = true;
    fs::create_directories(scratch_ / "upper");
    fs::create_directories(scratch_ / "work");
    const std::string opts =
        "lowerdir=/usr/lib,upperdir=" + (scratch_ / "upper").string() + ",workdir=" + (scratch_ / "work").string();
    if (::mount("overlay", "/usr/lib", "overlay", 0, opts.c_str()) != 0)
      GTEST_SKIP() << "no overlay on /usr/lib here: " << std::strerror(errno);
    overlay_ = true;
    fs::create_directories("/usr/lib/norvalis");
    fs::copy_file(FAKE_DRMTAP, "/usr/lib/norvalis/libdrmtap.so.0");

    // The program's copy: the runner and the libraries beside it.
    bin_ = scratch_ / "bin";
    fs::create_directories(bin_ / "lib");
    fs::copy_file(testsupport::build_path("runner/norvalis"), bin_ / "norvalis");
    fs::copy_file(testsupport::build_path("runner/lib/libnorvalis.so"), bin_ / "lib/libnorvalis.so");
    for (const auto& lib : testsupport::runner_libraries())
      fs::copy_file(testsupport::build_path("runner/" + lib), bin_ / lib);

    // The login manager: root at the screen, in a Wayland session.
    system_bus_ = std::make_unique<dbustest::PrivateBus>();
    ASSERT_TRUE(system_bus_->ok());
    logind_ = std::make_unique<testsupport::FakeLogind>(system_bus_->address());
    ASSERT_TRUE(logind_->ok());
    testsupport::FakeSession s;
    s.id = "c4";
    s.uid = 0;
    s.user = "root";
    s.type = "wayland";
    logind_->set_sessions({s});
    session_bus_ = std::make_unique<dbustest::PrivateBus>();
    ASSERT_TRUE(session_bus_->ok());
    ASSERT_TRUE(scrap::wayland::portal::init_media_framework().ok());
  }

  void TearDown() override {
    if (session_) {
      session_->close_and_join();
      session_.reset();
    }
    cfg::reset_for_tests();
    if (service_ && service_->running()) {
      service_->signal(SIGINT);
      if (service_->wait(15s).timed_out) service_->signal(SIGKILL);
    }
    service_.reset();
    // Left running by a killed service (and still the copy's host server).
    if (host_pid_ > 0 && host_server() == host_pid_) ::kill(host_pid_, SIGKILL);
    portal_.reset();
    feed_.reset();
    sway_.reset();
    for (const auto& file : accounts_bound_) ::umount2(file.c_str(), MNT_DETACH);
    if (overlay_) ::umount2("/usr/lib", MNT_DETACH);
    if (scratch_mounted_) ::umount2(scratch_.path().c_str(), MNT_DETACH);
  }

  // Sway with `output` (an output line's settings after the resolution),
  // the stand-in answering `script`, the service, the host it starts, and a
  // client logged in to that host.
  void start(const std::string& output, const std::string& script) {
    sway_ = std::make_unique<testsupport::HeadlessSway>("output HEADLESS-1 resolution " + std::to_string(W) + "x" +
                                                        std::to_string(H) + " position 0 0 " + output + "\n");
    if (!sway_->ok()) GTEST_SKIP() << sway_->why();
    feed_ = std::make_unique<testsupport::PipeWireFeed>(
        testsupport::PipeWireFeed::Picture{W, H, 30, "solid-color", kCastColour, 0});
    ASSERT_TRUE(feed_->ok()) << feed_->why();
    testsupport::PortalScript ps;
    ps.streams = "[(uint32 " + std::to_string(feed_->node()) + ", {'size': <(" + std::to_string(W) + ", " +
                 std::to_string(H) + ")>, 'position': <(0, 0)>, 'source_type': <uint32 1>})]";
    ps.pipewire_fd = feed_->connect();
    ASSERT_GE(ps.pipewire_fd, 0);
    portal_ = std::make_unique<testsupport::ScriptedPortal>(session_bus_->address(), ps);
    ASSERT_TRUE(portal_->ok());
    feed_->start_linking();

    const std::string script_path = (scratch_ / "script").string();
    std::ofstream(script_path) << "display - 51 HEADLESS-1 0 0 " << W << " " << H << " 60 1\n"
                               << "frame " << W << " " << H << " " << W * 4 << " 34325258 1\n"
                               << script;

    // The service's settings are the root host server's too: DRM capture
    // allowed, direct access on a free port, a permanent password.
    // A user's host server reads them from its own home.
    std::vector<fs::path> homes{home_.path()};
    if (user_uid_) homes.push_back(user_home_);
    for (const auto& home : homes) {
      const auto dir = home / ".config" / "norvalis";
      fs::create_directories(dir);
      testsupport::write_file(dir / "NorValis2.toml", "[options]\nav1-test = 'N'\nallow-drm-capture = 'Y'\n"
                                                      "direct-server = 'Y'\ndirect-access-port = '" +
                                                          std::to_string(port_) + "'\n");
      testsupport::ScopedEnv h("HOME", home.string());
      testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      ASSERT_TRUE(cfg::Config::set_permanent_password(ProcessHost::kPassword));
      cfg::reset_for_tests();
    }
    if (user_uid_) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(user_home_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        ASSERT_EQ(::lchown(it->path().c_str(), user_uid_, user_uid_), 0) << it->path();
      ASSERT_EQ(::chown(user_home_.c_str(), user_uid_, user_uid_), 0);
    }

    testsupport::ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    for (const char* unset : {"XDG_CONFIG_HOME", "DISPLAY", "XAUTHORITY", "LD_LIBRARY_PATH", "APPDIR",
                              "NORVALIS_DRM_CAPTURE", "XDG_SESSION_ID"})
      o.env[unset] = std::nullopt;
    o.env["XDG_SESSION_TYPE"] = "wayland";
    o.env["NORVALIS_FORCED_DISPLAY_SERVER"] = "wayland";
    o.env["XDG_RUNTIME_DIR"] = sway_->runtime();
    o.env["WAYLAND_DISPLAY"] = sway_->wayland_display();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_->address();
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_->address();
    o.env["FAKE_DRMTAP_SCRIPT"] = script_path;
    o.cwd = home_.path();
    o.timeout = 10min;
    service_ = std::make_unique<testsupport::Child>(std::vector<std::string>{(bin_ / "norvalis").string(), "--service"},
                                                    o);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          host_pid_ = host_server();
          return host_pid_ > 0 && testsupport::tcp_port_open(port_);
        },
        90s, 200ms))
        << "the service started no host server that listens\n"
        << logs();

    client_home_ = std::make_unique<testsupport::TempDir>("nv-drm-client");
    client_env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_->path().string()));
    client_env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    cfg::reset_for_tests();
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    auto peer = cfg::PeerConfig::load(address);
    peer.show_remote_cursor = true;
    peer.store(address);
    client::SessionHandler handler = pictures_.handler();
    handler.event_stream = [this, inner = handler.event_stream](const client::EventToUI& e) {
      if (e.kind == client::EventToUI::Kind::Cursor && e.cursor) {
        std::lock_guard lk(pictures_.m);
        cursors_.push_back(*e.cursor);
      }
      if (e.kind == client::EventToUI::Kind::Event && e.event.find("msgbox") != std::string::npos) {
        std::lock_guard lk(pictures_.m);
        msgboxes_.push_back(e.event);
      }
      inner(e);
    };
    session_.emplace(client::Session::add(client::make_client_context(), {address, client::DEFAULT_CONN, ProcessHost::kPassword, false, {}, {}, ""}));
    session_->ui_handler().add_window(client::SessionID{1}, std::move(handler));
    session_->start();
    ASSERT_TRUE(pictures_.wait([&] { return pictures_.logged_in; }, 60s)) << "no login\n" << logs();
    ASSERT_TRUE(ask_for_display0(*session_, pictures_, 0)) << "no picture of display 0\n" << logs();
  }

  // The host server of the program's copy that runs now (0: none).
  pid_t host_server() const {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      if (fs::read_symlink(it->path() / "exe", lec) != bin_ / "norvalis") continue;
      const std::string cmd = testsupport::read_file(it->path() / "cmdline");
      if (cmd.find(std::string("\0--server\0", 10)) != std::string::npos) return pid_t(std::stol(name));
    }
    return 0;
  }

  // Takes each picture shown until `good` holds for one (given its B G R A
  // bytes and size); false, with the last one's description, when none came.
  template <class Good>
  bool wait_for_picture(Good good, std::string& last) {
    int seen = 0;
    return testsupport::wait_until(
        [&] {
          {
            std::lock_guard lk(pictures_.m);
            if (pictures_.rgba_display0 == seen) return false;
            seen = pictures_.rgba_display0;
          }
          std::uint32_t w = 0, h = 0;
          const auto bgra = shown_picture(*session_, w, h);
          return good(bgra, w, h, last);
        },
        60s, 10ms);
  }

  // Waits for a picture of `w` x `h` showing the pattern at every sample.
  bool shows_pattern(std::uint32_t want_w, std::uint32_t want_h, const std::vector<Sample>& samples,
                     std::string& last) {
    return wait_for_picture(
        [&](const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::string& out) {
          out = std::to_string(w) + "x" + std::to_string(h);
          if (w != want_w || h != want_h) return false;
          for (const Sample& s : samples) {
            const Bgr got = at(bgra, w, s.vx, s.vy);
            out += " " + text(got);
            if (!near(got, {s.x & 0xff, s.y & 0xff, (s.x + s.y) & 0xff})) return false;
          }
          return true;
        },
        last);
  }

  std::vector<std::string> screen_cast_calls() const {
    std::vector<std::string> out;
    for (const auto& c : portal_->calls())
      if (c.rfind("org.freedesktop.portal.ScreenCast.", 0) == 0) out.push_back(c);
    return out;
  }

  std::string logs() const {
    return (service_ ? service_->stdout_so_far() + service_->stderr_so_far() : std::string()) + host_logs(home_.path()) +
           (user_uid_ ? host_logs(user_home_) : std::string());
  }

  // The active user `name` (of logind class `session_class`) in a Wayland
  // session: an account that exists only in this program's mount namespace
  // (copies of the account files with it added, bound over /etc's), with its
  // home and runtime folder, and the fake login manager's active session.
  void as_user(const std::string& name, const std::string& session_class) {
    uid_t uid = 4242;
    while (::getpwuid(uid)) ++uid;
    user_uid_ = uid;
    const fs::path etc = scratch_ / "etc";
    fs::create_directories(etc);
    user_home_ = scratch_ / (name + "-home");
    fs::create_directories(user_home_);
    const std::string id = std::to_string(uid);
    const std::map<std::string, std::string> lines = {
        {"passwd", name + ":x:" + id + ":" + id + "::" + user_home_.string() + ":/bin/sh"},
        {"group", name + ":x:" + id + ":"},
        {"shadow", name + ":*:20000:0:99999:7:::"}};
    for (const auto& [file, line] : lines) {
      // An account of that name on the machine gives way to this one.
      std::string kept;
      std::istringstream in(testsupport::read_file("/etc/" + file));
      for (std::string l; std::getline(in, l);)
        if (l.rfind(name + ":", 0) != 0) kept += l + "\n";
      testsupport::write_file(etc / file, kept + line + "\n");
      ASSERT_EQ(::chmod((etc / file).c_str(), file == "shadow" ? 0640 : 0644), 0);
      const std::string target = "/etc/" + file;
      ASSERT_EQ(::mount((etc / file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << target << ": " << std::strerror(errno);
      accounts_bound_.push_back(target);
    }
    const fs::path run = "/run/user/" + id;
    fs::create_directories(run);
    ASSERT_EQ(::chown(run.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
    testsupport::FakeSession s;
    s.id = "c5";
    s.uid = uid;
    s.user = name;
    s.type = "wayland";
    s.session_class = session_class;
    logind_->set_sessions({s});
  }

  static bool runs_as(pid_t pid, uid_t uid) {
    const std::string id = std::to_string(uid);
    return testsupport::read_file("/proc/" + std::to_string(pid) + "/status")
               .find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n") != std::string::npos;
  }

  // The host server the service started runs as the test user, and that
  // user's viewer is served over "_drm": the stand-in's pattern with no
  // screen cast, and the display list in the server's own log (in the
  // user's home).
  void expect_served_as_the_user() {
    EXPECT_TRUE(runs_as(host_pid_, user_uid_)) << testsupport::read_file("/proc/" + std::to_string(host_pid_) + "/status");
    std::string last;
    EXPECT_TRUE(shows_pattern(W, H, kUpright, last)) << "last picture " << last << "\n" << logs();
    EXPECT_TRUE(screen_cast_calls().empty()) << "a screen cast was opened: " << screen_cast_calls()[0];
    EXPECT_NE(host_logs(user_home_).find("drm: consumer cache warmed (1 displays) at startup"), std::string::npos)
        << logs();
  }

  // A consumer of the "_drm" channel running as `uid`: how its hello was
  // answered ("closed", "answered", or what failed).
  static std::string consume_as(uid_t uid) {
    // Made before the fork: the child of a threaded process only makes
    // system calls.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = ipc::drm::socket_path();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const std::string hello = R"({"t":"DrmHello","c":{"wake":false}})";
    const std::string framed = std::string{'\0', '\0', '\0', char(hello.size())} + hello;
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      const auto say = [&](const char* what) {
        (void)!::write(out[1], what, std::strlen(what));
        ::_exit(0);
      };
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) say("setuid failed");
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) say("connect failed");
      (void)!::write(fd, framed.data(), framed.size());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) say("no answer");
      // Closed with the hello unread, the socket reads as reset.
      char b;
      const ssize_t n = ::read(fd, &b, 1);
      say(n > 0 ? "answered" : n == 0 || errno == ECONNRESET ? "closed" : "read failed");
    }
    ::close(out[1]);
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said;
  }

  testsupport::TempDir scratch_{"nv-drm-e2e"};
  testsupport::TempDir home_{"nv-drm-e2e-home"};
  fs::path bin_;
  bool scratch_mounted_ = false, overlay_ = false;
  uid_t user_uid_ = 0;  // 0: root's session is at the screen (as_user not called)
  fs::path user_home_;
  std::vector<std::string> accounts_bound_;
  std::unique_ptr<dbustest::PrivateBus> system_bus_, session_bus_;
  std::unique_ptr<testsupport::FakeLogind> logind_;
  std::unique_ptr<testsupport::HeadlessSway> sway_;
  std::unique_ptr<testsupport::PipeWireFeed> feed_;
  std::unique_ptr<testsupport::ScriptedPortal> portal_;
  const std::uint16_t port_ = testsupport::free_tcp_port();
  std::unique_ptr<testsupport::Child> service_;
  pid_t host_pid_ = 0;
  std::unique_ptr<testsupport::TempDir> client_home_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> client_env_;
  Pictures pictures_;
  std::vector<jqb::CursorData> cursors_;  // under pictures_.m
  std::vector<std::string> msgboxes_;     // the "msgbox" events, under pictures_.m
  std::optional<client::Session> session_;
};

TEST_F(DrmWaylandHost, TheViewerSeesTheScanoutPatternAndTheCursorWithItsHotspot) {
  // An 8x8 green cursor whose hotspot the stand-in vouches for.
  start("", "cursor 1 8 8 2 3 40 20 ff00ff00\nhotspot_valid 0 1\n");
  if (IsSkipped() || HasFatalFailure()) return;
  std::string last;
  EXPECT_TRUE(shows_pattern(W, H, kUpright, last)) << "last picture " << last << "\n" << logs();
  EXPECT_TRUE(screen_cast_calls().empty()) << "a screen cast was opened: " << screen_cast_calls()[0];

  ASSERT_TRUE(pictures_.wait(
      [&] {
        return std::any_of(cursors_.begin(), cursors_.end(), [](const jqb::CursorData& c) { return c.width() == 8; });
      },
      60s))
      << "no cursor of the stand-in's size\n"
      << logs();
  std::lock_guard lk(pictures_.m);
  const auto c = *std::find_if(cursors_.begin(), cursors_.end(), [](const jqb::CursorData& c) { return c.width() == 8; });
  EXPECT_EQ(c.height(), 8);
  EXPECT_EQ(c.hotx(), 2);
  EXPECT_EQ(c.hoty(), 3);
  ASSERT_EQ(c.colors().size(), 8u * 8u * 4u);
  const auto* p = reinterpret_cast<const unsigned char*>(c.colors().data());
  EXPECT_EQ((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3],
            0x00ff00ffu)
      << "R G B A of the first pixel";
}

TEST_F(DrmWaylandHost, TheGreetersHostServerRunsAsItsUserAndAnotherUsersConsumerIsRefused) {
  // GDM's greeter at the login screen.
  as_user("gdm", "greeter");
  if (HasFatalFailure()) return;
  start("", "");
  if (IsSkipped() || HasFatalFailure()) return;
  // The service started the greeter's host server through sudo, as its user.
  expect_served_as_the_user();
  const std::string id = std::to_string(user_uid_);

  // Another user's consumer is refused before any message.
  EXPECT_EQ(consume_as(65533), "closed");
  const std::string refused = "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_drm, "
                              "peer_uid=Some(65533), active_uid=Some(" + id + ")";
  EXPECT_TRUE(testsupport::wait_until([&] { return logs().find(refused) != std::string::npos; }, 30s)) << logs();
}

TEST_F(DrmWaylandHost, ADesktopUsersHostServerRunsAsThatUserAndIsServed) {
  as_user("nvdesk", "user");
  if (HasFatalFailure()) return;
  start("", "");
  if (IsSkipped() || HasFatalFailure()) return;
  expect_served_as_the_user();
}

TEST_F(DrmWaylandHost, WithoutARenderContextTheFramesComeConvertedByTheProducer) {
  start("", "open_render fail\n");
  if (IsSkipped() || HasFatalFailure()) return;
  std::string last;
  EXPECT_TRUE(shows_pattern(W, H, kUpright, last)) << "last picture " << last << "\n" << logs();
  EXPECT_NE(logs().find("drm: requesting the CPU-converted frame path for display 0 ("), std::string::npos) << logs();
  EXPECT_TRUE(screen_cast_calls().empty()) << "a screen cast was opened: " << screen_cast_calls()[0];
}

TEST_F(DrmWaylandHost, ARotatedOutputIsShownUpright) {
  // The output rotated by 90 (sway turns clockwise: its 270 is the
  // protocol's 90). The scanout holds the picture as the compositor turned it
  // (plane rotation 1); turned back a quarter clockwise, viewer point (u, v)
  // of the 720x1280 picture shows scanout pixel (v, 719 - u).
  start("transform 270", "rotation 0 1\n");
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<Sample> turned;
  for (const Sample& s : kUpright) turned.push_back({H - 1 - s.y, s.x, s.x, s.y});
  std::string last;
  EXPECT_TRUE(shows_pattern(H, W, turned, last)) << "last picture " << last << "\n" << logs();
}

TEST_F(DrmWaylandHost, AKilledProducerLeavesTheViewerOnThePortalsStream) {
  start("", "");
  if (IsSkipped() || HasFatalFailure()) return;
  std::string last;
  ASSERT_TRUE(shows_pattern(W, H, kUpright, last)) << "last picture " << last << "\n" << logs();

  // The producer is a thread of the service: the service goes, the host
  // server it started stays.
  service_->signal(SIGKILL);
  service_->wait(15s);
  ASSERT_EQ(::kill(host_pid_, 0), 0) << "the host server ended with the service\n" << logs();
  EXPECT_TRUE(wait_for_picture(
      [&](const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::string& out) {
        const Bgr c = at(bgra, w, int(w / 2), int(h / 2));
        out = std::to_string(w) + "x" + std::to_string(h) + " " + text(c);
        return w == std::uint32_t(W) && h == std::uint32_t(H) &&
               near(c, {int(kCastColour & 0xff), int((kCastColour >> 8) & 0xff), int(kCastColour >> 16)}, 16);
      },
      last))
      << "last picture " << last << "\n"
      << logs();
  const std::string all = logs();
  EXPECT_NE(all.find("drm capturer for display 0 unavailable ("), std::string::npos) << all;
  EXPECT_NE(all.find("); falling back to PipeWire"), std::string::npos) << all;
  EXPECT_FALSE(screen_cast_calls().empty());
}

TEST_F(DrmWaylandHost, ShowMyCursorOnNativeWaylandTellsTheViewerWhy) {
  // No Xwayland runs (nor is installed) here: the overlay has no X server to
  // draw on, and the viewer that switches it on is told so.
  start("", "");
  if (IsSkipped() || HasFatalFailure()) return;
  jqb::Message on;
  on.mutable_misc()->mutable_option()->set_show_my_cursor(jqb::OptionMessage::Yes);
  session_->send(client::cmd::SendMessage{on});
  std::string box;
  EXPECT_TRUE(pictures_.wait(
      [&] {
        for (const auto& m : msgboxes_)
          if (m.find("Show my cursor") != std::string::npos) box = m;
        return !box.empty();
      },
      30s))
      << logs();
  EXPECT_NE(box.find("This feature is not supported on native Wayland, please install XWayland or switch to X11."),
            std::string::npos)
      << box;
}

}  // namespace
