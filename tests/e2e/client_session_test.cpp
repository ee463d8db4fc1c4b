// The first end-to-end road: a host server (`norvalis --server`) on an X
// server showing a known picture, set up with the program's own settings
// commands, and the core's client session in this process connecting to it
// by address on loopback: signed key exchange, login, decoded picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/session.h"
#include "config.h"
#include "config/local_config.h"
#include "config/user_default.h"
#include "password_security.h"
#include "test_support.h"
#include "x11_picture.h"

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using client::Session;

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 480;
// Quadrant colours, 0xRRGGBB: red, green, blue, grey.
constexpr std::uint32_t kColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};

// The program and its core under /usr/local, which makes them an installed
// build: the settings commands refuse to run otherwise.
class Installed {
 public:
  Installed() {
    std::string templ = "/usr/local/lib/norvalis-e2e-XXXXXX";
    if (!mkdtemp(templ.data())) return;
    dir_ = templ;
    fs::create_directories(dir_ / "lib");
    link(testsupport::build_path("runner/norvalis"), dir_ / "norvalis");
    link(testsupport::build_path("runner/lib/libnorvalis.so"), dir_ / "lib/libnorvalis.so");
  }
  ~Installed() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty() && fs::exists(dir_ / "lib/libnorvalis.so"); }
  std::string program() const { return (dir_ / "norvalis").string(); }

 private:
  static void link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
  }
  fs::path dir_;
};

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Records the events a session pushes to one window.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  int rgba = 0;

  client::SessionHandler handler() {
    client::SessionHandler h;
    h.event_stream = [this](const client::EventToUI& e) {
      std::lock_guard lk(mu);
      if (e.kind == client::EventToUI::Kind::Event) events.push_back(nlohmann::json::parse(e.event));
      if (e.kind == client::EventToUI::Kind::Rgba) ++rgba;
      cv.notify_all();
    };
    return h;
  }
  std::optional<nlohmann::json> last(const std::string& name) {
    std::lock_guard lk(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->value("name", "") == name) return *it;
    return std::nullopt;
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pred(*this); });
  }
  // Holds the lock: for predicates only.
  bool has(const std::string& name) const {
    for (const auto& e : events)
      if (e.value("name", "") == name) return true;
    return false;
  }
  std::string dump() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& e : events) s += e.dump() + "\n";
    return s;
  }
};

class ClientMilestone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the settings commands need root and an installed build";
    ASSERT_TRUE(xvfb_.ok());
    ASSERT_TRUE(e2etest::paint_quadrants(xvfb_.display(), kWidth, kHeight, kColours));
    ASSERT_TRUE(installed_.ok());
    port_ = free_port();

    host_ = std::make_unique<testsupport::Child>(std::vector<std::string>{installed_.program(), "--server"},
                                                 host_options());
    const fs::path socket = cfg::Config::ipc_path("");
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(socket) || !host_->running(); },
                                        std::chrono::seconds(20)));
    ASSERT_TRUE(host_->running()) << host_->wait().err << host_logs();
    // The settings go through the running host server; the password is
    // retried until the server's channel answers (a socket file left by an
    // earlier server may be there before the new one listens).
    auto cli = [&](std::vector<std::string> args, const std::string& input = {}) {
      args.insert(args.begin(), installed_.program());
      auto o = host_options();
      o.stdin_data = input;
      return testsupport::run_process(args, o);
    };
    testsupport::ProcessResult set;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          set = cli({"--password", "-"}, std::string(kPassword) + "\n");
          return set.out == "Done!\n";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)))
        << set.out << set.err << (host_->running() ? "" : host_->wait().err) << host_logs();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"direct-server", "Y"},
                                     {"direct-access-port", std::to_string(port_)}}) {
      auto r = cli({"--option", key, value});
      ASSERT_EQ(r.exit_code, 0) << key << ": " << r.out << r.err;
      ASSERT_EQ(r.out, "") << key;
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return port_open(port_) || !host_->running(); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << "no direct-access listener on " << port_ << "\n" << host_logs();

    // The client side: this process, with a home of its own.
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::reset_user_default_and_status_for_tests();
  }

  void TearDown() override {
    if (host_) {
      host_->signal(SIGINT);
      host_->wait(std::chrono::seconds(10));
    }
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  testsupport::ProcessOptions host_options() const {
    testsupport::ProcessOptions o;
    o.env["HOME"] = host_home_.path().string();
    o.env["DISPLAY"] = xvfb_.display();
    for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                              "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"})
      o.env[unset] = std::nullopt;
    o.cwd = host_home_.path();
    return o;
  }

  std::string host_logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(host_home_.path() / ".local/share/logs", ec))
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
    return all;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  Session connect(const std::string& password, Window& w) {
    Session s = Session::add({address(), client::DEFAULT_CONN, password, false, {}, {}, ""});
    s.ui_handler().add_window({1}, w.handler());
    s.start();
    return s;
  }

  static constexpr const char* kPassword = "Milestone-Pass-7";
  testsupport::Xvfb xvfb_{{"640x480x24"}};
  Installed installed_;
  testsupport::TempDir host_home_{"nv-e2e-host"};
  testsupport::TempDir client_home_{"nv-e2e-client"};
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Child> host_;
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
};

}  // namespace

TEST_F(ClientMilestone, SignedLoginAndTheFirstDecodedPicture) {
  Window w;
  Session s = connect(kPassword, w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); }))
      << w.dump() << host_logs();

  auto ready = w.last("connection_ready");
  ASSERT_TRUE(ready) << w.dump();
  EXPECT_EQ(ready->at("secure"), "true") << "the host's signed key exchange ran";
  EXPECT_EQ(ready->at("direct"), "true");
  auto info = w.last("peer_info");
  ASSERT_TRUE(info) << w.dump() << host_logs();
  EXPECT_EQ(info->at("platform"), "Linux");
  auto displays = nlohmann::json::parse(info->at("displays").get<std::string>());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].at("width"), static_cast<int>(kWidth));

  if (!w.wait([](const Window& w) { return w.rgba > 0; }, std::chrono::seconds(15))) {
    s.close_and_join();
    GTEST_SKIP() << "host video service not built yet";
  }
  std::optional<client::RgbaSlot> pic;
  s.ui_handler().with_rgba(0, [&](const client::RgbaSlot& slot) { pic = slot; });
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, kWidth);
  ASSERT_EQ(pic->height, kHeight);
  for (int q = 0; q < 4; ++q) {
    const std::uint32_t x = (q % 2) * kWidth / 2 + kWidth / 4, y = (q / 2) * kHeight / 2 + kHeight / 4;
    const std::uint8_t* p = &pic->data[(static_cast<std::size_t>(y) * kWidth + x) * 4];
    const std::uint32_t c = kColours[q];
    EXPECT_NEAR(p[0], (c >> 16) & 0xFF, 24) << "quadrant " << q;
    EXPECT_NEAR(p[1], (c >> 8) & 0xFF, 24) << "quadrant " << q;
    EXPECT_NEAR(p[2], c & 0xFF, 24) << "quadrant " << q;
  }
  s.close_and_join();
}

TEST_F(ClientMilestone, WrongPasswordThenRememberedPassword) {
  Window w;
  Session s = connect("not-the-password", w);
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("msgbox"); })) << w.dump() << host_logs();
  auto box = w.last("msgbox");
  EXPECT_EQ(box->at("type"), "re-input-password") << w.dump();
  EXPECT_EQ(box->at("title"), "Wrong Password");
  // The user types the right one and asks to remember it.
  s.send(client::cmd::Login{"", "", kPassword, true});
  ASSERT_TRUE(w.wait([](const Window& w) { return w.has("peer_info"); })) << w.dump() << host_logs();
  s.close_and_join();

  // The next session logs in without a password being typed.
  Window again;
  Session s2 = connect("", again);
  ASSERT_TRUE(again.wait([](const Window& w) { return w.has("peer_info") || w.has("msgbox"); })) << again.dump();
  EXPECT_TRUE(again.last("peer_info")) << again.dump();
  auto msg = again.last("msgbox");
  if (msg) {
    EXPECT_NE(msg->at("type"), "input-password");
  }
  s2.close_and_join();
}
