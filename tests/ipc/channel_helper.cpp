// A second program for the channel tests: serves a channel, or connects to
// one as another executable (optionally after dropping to another uid).
//
//   ipc_channel_helper --serve APP POSTFIX [KEY=VALUE...]
//       sets the options, then serves POSTFIX with the generic server; the
//       pair switch-sides-code=PEER/UUID is instead the one pending switch of
//       sides the server confirms (once when consumed)
//   ipc_channel_helper --sync APP [UID]
//       sends a configuration-sync request on "_service" and prints
//       "answered", "refused" (no answer, connection closed) or "error: ..."
#include <grp.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host_services_double.h"
#include "ipc/channel.h"
#include "ipc/server.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"

namespace asio = boost::asio;
namespace cfg = vexo_common::config;

namespace {

void set_app_name(const std::string& name) {
  auto& a = cfg::APP_NAME();
  std::unique_lock lk(a.lock);
  a.value = name;
}

// The host server of the helper: one switch-sides code, accepted once.
struct HelperHost final : testsupport::HostServicesDouble {
  std::string peer, code;
  bool used = false;
  bool check_switch_sides_code(const std::string& uuid, bool consume, const std::string& peer_id) override {
    if (used || code.empty() || peer_id != peer || uuid != code) return false;
    if (consume) used = true;
    return true;
  }
};

int serve(const std::string& postfix, int argc, char** argv, int first) {
  auto services = std::make_shared<HelperHost>();
  // The root service's channel has no host server behind it.
  if (postfix != "_service") ipc::set_host_services(services);
  if (const char* home = std::getenv("HOME")) {
    vexo_common::password_security::set_machine_id_files_for_tests({std::string(home) + "/machine-id"});
  }
  for (int i = first; i < argc; ++i) {
    const std::string kv = argv[i];
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    if (kv.substr(0, eq) == "switch-sides-code") {
      const std::string pair = kv.substr(eq + 1);
      const auto slash = pair.find('/');
      services->peer = pair.substr(0, slash);
      services->code = pair.substr(slash + 1);
      continue;
    }
    cfg::Config::set_option(kv.substr(0, eq), kv.substr(eq + 1));
  }
  asio::io_context io;
  asio::co_spawn(
      io,
      [postfix]() -> asio::awaitable<void> {
        auto st = co_await ipc::start(postfix);
        std::printf("server ended: %s\n", st ? "ok" : st.error().c_str());
        std::fflush(stdout);
        std::_Exit(3);
      },
      asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return 0;
}

int sync(const std::string& uid_text) {
  if (!uid_text.empty()) {
    const auto id = static_cast<uid_t>(std::stoul(uid_text));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      std::printf("error: cannot drop to uid %u\n", id);
      return 2;
    }
  }
  asio::io_context io;
  const std::string out = vexo_common::async_util::block_on(io, []() -> asio::awaitable<std::string> {
    auto conn = co_await ipc::connect(2000, "_service");
    if (!conn) co_return "error: " + conn.error();
    // Named: GCC 12 destroys braced temporaries inside a co_await expression twice.
    const ipc::Data request = ipc::data::SyncConfig{};
    if (auto st = co_await conn->send(request); !st) co_return "refused";
    auto answer = co_await conn->next_timeout(5000);
    if (!answer) co_return "refused";
    if (*answer && std::holds_alternative<ipc::data::SyncConfig>(**answer)) co_return "answered";
    co_return "error: unexpected answer";
  }());
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  set_app_name(argv[2]);
  if (mode == "--serve" && argc >= 4) return serve(argv[3], argc, argv, 4);
  if (mode == "--sync") return sync(argc >= 4 ? argv[3] : "");
  return 64;
}
