// A login against the built program: the host server runs as "norvalis
// --server" on an Xvfb display, its permanent password is set with "norvalis
// --password" (an installed copy, as root), and this test is the peer on its
// direct-access port. The host's audit records have an address (its own API
// server on loopback), so every connection queues records for it.
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "host_process_fixture.h"
#include "machine_apart.h"
#include "server_test_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/tcp.h"

namespace servertest {
namespace {

namespace asio = boost::asio;

// The program and its library copied under /usr/local/lib, where the
// administrative commands count it as installed.
class Installed {
 public:
  Installed() {
    std::string templ = "/usr/local/lib/norvalis-conn-test-XXXXXX";
    if (!::mkdtemp(templ.data())) return;
    dir_ = templ;
    testsupport::place_program(dir_);
  }
  ~Installed() {
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty() && stdfs::exists(dir_ / "lib/libnorvalis.so"); }
  stdfs::path program() const { return dir_ / "norvalis"; }

 private:
  stdfs::path dir_;
};

TEST(ConnectionLoginProcess, PasswordSetOnTheCommandLineLogsIntoTheRunningHostServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the password needs root and an installed copy";
  testsupport::Xvfb x({"1280x800x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  // The copy under /usr/local goes in this program's own view of it only.
  if (const auto& why = testsupport::machine_apart_failure(); !why.empty()) GTEST_SKIP() << why;
  Installed installed;
  ASSERT_TRUE(installed.ok());
  testsupport::TempDir home("nv-conn-process");
  const std::uint16_t port = testsupport::free_tcp_port();
  const auto dir = home.path() / ".config" / "norvalis";
  stdfs::create_directories(dir);
  testsupport::write_file(dir / "NorValis2.toml", "[options]\nav1-test = 'N'\ndirect-server = 'Y'\ndirect-access-port = '" +
                                                      std::to_string(port) + "'\napi-server = 'http://127.0.0.1:" +
                                                      std::to_string(testsupport::free_tcp_port()) + "'\n");
  testsupport::ProcessOptions o;
  o.env["HOME"] = home.path().string();
  for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS", "NORVALIS_FORCED_DISPLAY_SERVER"}) {
    o.env[unset] = std::nullopt;
  }
  o.cwd = home.path();
  std::vector<std::uint8_t> host_pk;
  {
    testsupport::ScopedEnv h("HOME", home.path().string());
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    host_pk = cfg::Config::get_key_pair().public_key;
    cfg::reset_for_tests();
  }
  o.env["DISPLAY"] = x.display();
  o.env["XDG_SESSION_TYPE"] = "x11";
  testsupport::Child host({installed.program().string(), "--server"}, o);

  asio::io_context io;
  std::optional<vexo_common::stream::Stream> s;
  // Connects and runs the host's signed key exchange; `s` holds the keyed stream.
  auto connect_keyed = [&](std::uint64_t timeout_ms) {
    return vexo_common::async_util::block_on(io, [&]() -> Task<Result<bool>> {
      auto c = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt,
                                                        timeout_ms);
      if (!c) co_return c.err();
      ClientPlan plan;
      plan.host_public_key = host_pk;
      auto ex = co_await client_exchange(*c, plan);
      if (!ex || !ex->keyed) co_return Err("exchange failed");
      s.emplace(std::move(*c));
      co_return true;
    }());
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (!host.running()) return true;
        return connect_keyed(1000).ok();
      },
      std::chrono::milliseconds(20000), std::chrono::milliseconds(100)));
  if (!s) {
    auto end = host.wait(std::chrono::milliseconds(3000));
    FAIL() << "host server never answered; exit " << end.exit_code << " signal " << end.signal << ": " << end.out
           << end.err;
  }

  // The password command reaches the running host server, which stores it.
  s.reset();
  testsupport::ProcessOptions root_cmd = o;
  auto set = testsupport::run_process({installed.program().string(), "--password", "Secret-9"}, root_cmd);
  ASSERT_EQ(set.out, "Done!\n") << set.err;
  // The host server takes the changed configuration in, which may briefly
  // restart its direct-access listener: try again until it answers.
  Result<bool> reconnect = Err("not tried");
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        reconnect = connect_keyed(3000);
        return reconnect.ok() || !host.running();
      },
      std::chrono::milliseconds(15000), std::chrono::milliseconds(100)));
  ASSERT_TRUE(reconnect.ok()) << reconnect.error();

  auto next_of = [&](auto pred) -> std::optional<jqb::Message> {
    for (int i = 0; i < 50; ++i) {
      auto f = vexo_common::async_util::block_on(io, vexo_common::async_util::run_with_timeout(5000, s->next()));
      if (!f || !*f) return std::nullopt;
      auto m = base::protos::decode_message(std::string((*f)->begin(), (*f)->end()));
      if (m && pred(*m)) return std::move(*m);
    }
    return std::nullopt;
  };
  auto login = [&](const jqb::Hash& hash, const std::string& password) {
    jqb::Message m;
    auto* lr = m.mutable_login_request();
    lr->set_username("127.0.0.1:" + std::to_string(port));
    lr->set_my_id("555666777");
    lr->set_my_name("process-peer");
    lr->set_my_platform("Linux");
    lr->set_session_id(7);
    lr->set_version("1.3.9");
    lr->set_password(password_proof(password, hash));
    ASSERT_TRUE(vexo_common::async_util::block_on(io, vexo_common::stream::send(*s, m)).ok());
  };
  auto is_response = [](const jqb::Message& m) { return m.has_login_response(); };

  auto challenge = next_of([](const jqb::Message& m) { return m.has_hash(); });
  ASSERT_TRUE(challenge);
  login(challenge->hash(), "secret-9");
  auto wrong = next_of(is_response);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->login_response().error(), "Wrong Password");

  login(challenge->hash(), "Secret-9");  // same connection, right password
  auto right = next_of(is_response);
  ASSERT_TRUE(right);
  ASSERT_TRUE(right->login_response().has_peer_info()) << right->ShortDebugString();
  const auto& pi = right->login_response().peer_info();
  EXPECT_EQ(pi.platform(), "Linux");
  EXPECT_EQ(pi.version(), "1.5.3");
  ASSERT_EQ(pi.displays_size(), 1);
  EXPECT_EQ(pi.displays(0).width(), 1280);
  EXPECT_EQ(pi.displays(0).height(), 800);
  EXPECT_EQ(pi.current_display(), 0);
  EXPECT_TRUE(pi.has_encoding());
  // What this build serves: on X11 the file clipboard; the camera view; AV1.
  EXPECT_EQ(pi.platform_additions(), R"({"has_file_clipboard":true,"support_view_camera":true})");
  EXPECT_TRUE(pi.encoding().av1());

  // The session stays up: the host echoes a probe.
  {
    jqb::Message probe;
    probe.mutable_test_delay()->set_time(77);
    probe.mutable_test_delay()->set_from_client(true);
    ASSERT_TRUE(vexo_common::async_util::block_on(io, vexo_common::stream::send(*s, probe)).ok());
    auto echo = next_of([](const jqb::Message& m) { return m.has_test_delay() && m.test_delay().time() == 77; });
    EXPECT_TRUE(echo);
  }
  EXPECT_TRUE(host.running());

  s.reset();
  host.signal(SIGINT);
  auto end = host.wait(std::chrono::milliseconds(15000));
  EXPECT_FALSE(end.timed_out);
}

}  // namespace
}  // namespace servertest
