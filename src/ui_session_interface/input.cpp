#include "ui_session_interface/input.h"

#include <shared_mutex>

#include "client/core/login.h"

namespace ui_session_interface {

bool is_keyboard_mode_supported(const client::Session& session, const std::string& mode) {
  if (mode != "legacy" && mode != "map" && mode != "translate" && mode != "auto") return false;
  const std::int64_t version = session.login_context()->read([](const client::LoginContext& c) { return c.version; });
  return client::keyboard_mode_supported(mode, version, session.peer_platform());
}

}  // namespace ui_session_interface
