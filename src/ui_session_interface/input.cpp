#include "ui_session_interface/input.h"

#include <shared_mutex>

#include "client/core/login.h"

namespace ui_session_interface {

bool is_keyboard_mode_supported(const client::Session& session, const std::string& mode) {
  if (mode != "legacy" && mode != "map" && mode != "translate" && mode != "auto") return false;
  const std::int64_t version = session.login_context()->read([](const client::LoginContext& c) { return c.version; });
  return client::keyboard_mode_supported(mode, version, session.peer_platform());
}

std::vector<std::string> supported_keyboard_modes(const client::Session& session) {
  std::vector<std::string> out;
  for (const char* m : {"legacy", "map", "translate", "auto"})
    if (is_keyboard_mode_supported(session, m)) out.emplace_back(m);
  return out;
}

}  // namespace ui_session_interface
