#include "ui_session_interface/control.h"

#include <nlohmann/json.hpp>

#include "common/blocking_request.h"
#include "ui_session_interface/display.h"
#include "ui_session_interface/options.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace ui_session_interface {

using client::LoginContext;
using client::Session;

void send_note(const Session& session, const std::string& note) {
  const std::string url = get_audit_server("conn");
  const auto [id, conn_session_id] = session.login_context()->read(
      [](const LoginContext& c) { return std::make_pair(c.id, c.session_id); });
  session.last_audit_note().set(note);
  nlohmann::ordered_json body;
  body["id"] = id;
  body["session_id"] = conn_session_id;
  body["note"] = note;
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The thread owns copies of everything it uses and shares nothing with
  // the session.
  vexo_common::run_in_background("session-note", [url, text = std::move(text)] {
    auto sent = common::post_request_sync(url, text, "");
    if (!sent) NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}:1", sent.error(), LOG_TARGET, __FILE__, __LINE__);
  });
}

}  // namespace ui_session_interface
