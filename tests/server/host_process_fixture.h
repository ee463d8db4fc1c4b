// The built program as the root service runs it: `norvalis --server` with a
// private home, reached by a test client on its direct-access port.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_test_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/tcp.h"

namespace servertest {

namespace asio = boost::asio;
using asio::ip::tcp;

// The login request's password field for `password` against the host's
// challenge: SHA-256 of (SHA-256 of password and salt) and the challenge.
inline std::string password_proof(const std::string& password, const jqb::Hash& hash) {
  namespace pp = vexo_common::password_proof;
  return std::string(pp::as_view(pp::proof(pp::salted_hash(password, hash.salt()), hash.challenge())));
}

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v6(), 0));
  return a.local_endpoint().port();
}

class HostProcessTest : public ::testing::Test {
 protected:
  // A home for the host server with direct access on a port of its own and a
  // signing key made here, so the client can check the host's signature.
  void prepare_home(std::optional<uid_t> owner, const std::string& more_options = "") {
    port_ = free_port();
    const auto dir = home_.path() / ".config" / "norvalis";
    stdfs::create_directories(dir);
    testsupport::write_file(dir / "NorValis2.toml", "[options]\nav1-test = 'N'\ndirect-server = 'Y'\ndirect-access-port = '" +
                                                        std::to_string(port_) + "'\n" + more_options);
    {
      testsupport::ScopedEnv h("HOME", home_.path().string());
      testsupport::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
      cfg::reset_for_tests();
      host_pk_ = cfg::Config::get_key_pair().public_key;
      cfg::reset_for_tests();
    }
    if (owner) {
      for (const auto& e : stdfs::recursive_directory_iterator(home_.path())) {
        ASSERT_EQ(::chown(e.path().c_str(), *owner, *owner), 0);
      }
      ASSERT_EQ(::chown(home_.path().c_str(), *owner, *owner), 0);
    }
  }

  // On the X display `display` when one is given (an X11 session), else
  // without any desktop.
  std::unique_ptr<testsupport::Child> start(std::optional<uid_t> as_user = std::nullopt,
                                            const std::string& display = "") {
    std::vector<std::string> argv;
    stdfs::path program = testsupport::build_path("runner/norvalis");
    if (as_user) {
      const std::string id = std::to_string(*as_user);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      // The program and the core it loads, where that user can reach them.
      std::vector<std::string> beside{"lib/libnorvalis.so"};
      for (const auto& lib : testsupport::runner_libraries()) beside.push_back(lib);
      program_for_user_ = std::make_unique<testsupport::ProgramForUser>(program, *as_user, beside);
      EXPECT_TRUE(program_for_user_->ok()) << program_for_user_->error();
      program = program_for_user_->path();
    }
    argv.push_back(program.string());
    argv.push_back("--server");
    testsupport::ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    for (const char* unset : {"XDG_CONFIG_HOME", "LD_LIBRARY_PATH", "APPDIR", "DISPLAY", "WAYLAND_DISPLAY",
                              "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) {
      o.env[unset] = std::nullopt;
    }
    if (!display.empty()) {
      o.env["DISPLAY"] = display;
      o.env["XDG_SESSION_TYPE"] = "x11";
    }
    o.cwd = home_.path();
    return std::make_unique<testsupport::Child>(argv, o);
  }

  std::uint16_t port() const { return port_; }
  const std::vector<std::uint8_t>& host_public_key() const { return host_pk_; }

  // Connects to the host's direct-access port until it answers, and runs the
  // client side of the signed key exchange.
  Result<ClientResult> exchange_with_host(testsupport::Child& child) {
    Result<ClientResult> out = Err("host never answered");
    testsupport::wait_until(
        [&] {
          if (!child.running()) return true;
          asio::io_context io;
          out = vexo_common::async_util::block_on(io, [&]() -> Task<Result<ClientResult>> {
            auto s = co_await vexo_common::tcp::connect_direct("127.0.0.1:" + std::to_string(port_), std::nullopt,
                                                               1000);
            if (!s) co_return s.err();
            ClientPlan plan;
            plan.host_public_key = host_pk_;
            auto r = co_await client_exchange(*s, plan);
            if (r && r->keyed) {
              // Whatever the host sends next must open with the agreed keys.
              auto next = co_await s->next();
              if (!next) co_return next.err();
            }
            co_return r;
          }());
          return out.ok();
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(100));
    return out;
  }

  std::string logs() {
    std::string all;
    const auto dir = home_.path() / ".local/share/logs/NorValis";
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
    }
    return all;
  }

  std::unique_ptr<testsupport::ProgramForUser> program_for_user_;
  testsupport::TempDir home_{"nv-host-process"};
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> host_pk_;
};

}  // namespace servertest
