// The peer side of the uinput peer checks, run in a second process: takes
// the user UID, connects to the mouse channel of the application APP and asks
// for a refresh. Prints "served" when the answer comes, "closed" when the
// server dropped the connection, "timeout" otherwise.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/channel.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/password_security.h"

namespace uinputtest {

inline int run_peer(const std::string& app, const std::string& postfix, const std::string& uid_text) {
  namespace cfg = vexo_common::config;
  {
    auto& a = cfg::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = app;
  }
  if (const char* home = std::getenv("HOME"))
    vexo_common::password_security::set_machine_id_files_for_tests({std::string(home) + "/machine-id"});
  const auto uid = static_cast<uid_t>(std::stoul(uid_text));
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::printf("error: cannot drop to uid %u\n", uid);
    return 2;
  }
  boost::asio::io_context io;
  const std::string out =
      vexo_common::async_util::block_on(io, [postfix]() -> boost::asio::awaitable<std::string> {
        auto conn = co_await ipc::connect(2000, postfix);
        if (!conn) co_return "error: " + conn.error();
        const ipc::Data request = ipc::data::Mouse{ipc::mouse::Refresh{}};
        if (auto st = co_await conn->send(request); !st) co_return "closed";
        auto answer = co_await conn->next_timeout(10000);
        if (answer && *answer && std::holds_alternative<ipc::data::Empty>(**answer)) co_return "served";
        // A reset or the end of the stream: the server dropped the connection.
        if (!answer && !answer.is(vexo_common::ErrorKind::Timeout)) co_return "closed";
        co_return "timeout";
      }());
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace uinputtest
