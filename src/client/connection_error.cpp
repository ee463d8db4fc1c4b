#include "client/connection_error.h"

#include <cstring>
#include <shared_mutex>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace client {

using vexo_common::Task;

std::optional<int> os_error_of(std::string_view error) {
  // The descriptions of the system's error numbers, longest first so that a
  // description that contains another one wins.
  static const std::vector<std::pair<std::string, int>> table = [] {
    std::vector<std::pair<std::string, int>> t;
    for (int e = 1; e < 134; ++e) {
      const char* d = strerrordesc_np(e);
      if (d && *d) t.emplace_back(d, e);
    }
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
  }();
  for (const auto& [desc, code] : table)
    if (error.find(desc) != std::string_view::npos) return code;
  return std::nullopt;
}

void handle_connection_error(const Session& session, const std::string& error) {
  bool restarting = false, received = false;
  std::uint8_t direct = 2;
  {
    const auto& lc = session.login_context();
    std::shared_lock lk(lc->lock);
    const auto& c = lc->value;
    if (c.restarting_remote_device && c.restart_requested_at) {
      auto now = std::chrono::steady_clock::now();
      restarting = now < *c.restart_requested_at ||
                   std::chrono::duration_cast<std::chrono::seconds>(now - *c.restart_requested_at).count() < 300;
    }
    received = c.received;
    direct = c.direct;
  }
  if (restarting) {
    NV_INFO(LOG_TARGET, "Restart remote device, suppress connection error: {}", error);
    session.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
    return;
  }
  // The error's own number, never the thread's last errno: on a runtime
  // thread that belongs to whatever system call ran last.
  const std::optional<int> code = os_error_of(error);
  const char* desc = code ? strerrordesc_np(*code) : nullptr;
  NV_ERROR(LOG_TARGET, "Connection closed: {}({})", error, desc ? desc : "no system error");
  std::string type = "error";
  if (direct == 1) {
    bool hint = false;
    if (code == 104)
      hint = true;
    else if (error.find("104") != std::string::npos)
      hint = true;
    else if (error.find("Failed") != std::string::npos)
      hint = false;
    else if (error.find("deadline") != std::string::npos)
      hint = true;
    if (hint) type = received ? "relay-hint" : "relay-hint2";
  }
  session.msgbox(type, "Connection Error", error, "");
}

Task<bool> confirm_insecure_connection(const Session& session, CommandChannel& commands) {
  session.msgbox("insecure-connection-nocancel-hasclose", "Insecure Connection", "conn-e2ee-unavailable-tip", "");
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) co_return false;
    if (std::holds_alternative<cmd::ContinueInsecureConnection>(*c)) co_return true;
    if (std::holds_alternative<cmd::Close>(*c) || std::holds_alternative<cmd::CancelInsecureConnection>(*c))
      co_return false;
  }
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
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) co_return false;
    if (std::holds_alternative<cmd::ContinueInsecureConnection>(*c)) co_return true;
    if (std::holds_alternative<cmd::Close>(*c) || std::holds_alternative<cmd::CancelInsecureConnection>(*c))
      co_return false;
  }
}

std::string pk_fingerprint(const Bytes& key) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (auto b : key) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

}  // namespace client
