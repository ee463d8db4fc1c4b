#include "client/core/connection_error.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "common/secure_tcp.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace client {

namespace cfg = vexo_common::config;
using vexo_common::Task;

namespace {

// Waits for the user's answer to a question about the link: go on, or not
// (Close, a refusal, or a channel that closed). Other commands are dropped.
Task<bool> wait_for_link_answer(CommandChannel& commands) {
  for (;;) {
    auto c = co_await commands.receive();
    if (!c) co_return false;
    if (std::holds_alternative<cmd::ContinueInsecureConnection>(*c)) co_return true;
    if (std::holds_alternative<cmd::Close>(*c) || std::holds_alternative<cmd::CancelInsecureConnection>(*c))
      co_return false;
  }
}

}  // namespace

void handle_connection_error(const Session& session, const std::string& error) {
  if (session.is_restarting_remote_device()) {
    NV_INFO(LOG_TARGET, "Restart remote device, suppress connection error: {}", error);
    session.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
    return;
  }
  const auto [direct, received] = session.login_context()->read(
      [](const LoginContext& c) { return std::pair(c.direct, c.received); });
  // The error's own number, never the thread's last errno: on a runtime
  // thread that belongs to whatever system call ran last.
  const std::optional<int> code = os_error_of(error);
  const char* desc = code ? strerrordesc_np(*code) : nullptr;
  NV_ERROR(LOG_TARGET, "Connection closed: {}({})", error, desc ? desc : "no system error");
  std::string type = "error";
  if (direct == Direct::Yes && relay_may_help(error)) type = received ? "relay-hint" : "relay-hint2";
  session.msgbox(type, "Connection Error", error, "");
}

Task<bool> confirm_insecure_connection(const Session& session, CommandChannel& commands) {
  session.msgbox("insecure-connection-nocancel-hasclose", "Insecure Connection", "conn-e2ee-unavailable-tip", "");
  co_return co_await wait_for_link_answer(commands);
}

Task<bool> confirm_changed_host_key(const Session& session, CommandChannel& commands, const std::string& address,
                                    const std::string& old_fingerprint, const std::string& new_fingerprint) {
  NV_WARN(LOG_TARGET, "The host key of {} has changed: it was {}, it is now {}", address, old_fingerprint,
          new_fingerprint);
  session.msgbox("insecure-connection-nocancel-hasclose", "Host Key Changed",
                 "The host at " + address +
                     " presented another identity key than at the last connection. Someone may be "
                     "intercepting the connection. Go on only if the host was reinstalled or its key was reset.\n"
                     "Previous key: " + old_fingerprint + "\nPresented key: " + new_fingerprint,
                 "");
  co_return co_await wait_for_link_answer(commands);
}

std::string pk_fingerprint(const Bytes& key) { return common::format_key_fingerprint(key); }

}  // namespace client
