// The peer's messages to the host connection: the check that a logged-in
// peer keeps to its session's kind, then each message to the login, the
// test delay, the input, the features or the media state.
#include "server/connection/connection.h"

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace cfg = vexo_common::config;
using vexo_common::Task;

// ---- dispatcher ----------------------------------------------------------------------

Task<std::optional<bool>> Connection::check_session_scope(const jqb::Message& msg) {
  auto name = out_of_scope_message(records_.kind(), msg);
  if (!name) co_return std::nullopt;
  const std::string session(session_kind_name(records_.kind()));
  if (reported_out_of_scope_.contains(*name)) {
    NV_LOG_THROTTLED(log_throttle_, vexo_common::log::Level::Debug, LOG_TARGET,
                     "Received repeated out-of-scope message in {} session: {}", session, *name);
  } else {
    reported_out_of_scope_.insert(*name);
    NV_WARN(LOG_TARGET, "Received out-of-scope message in {} session: {}", session, *name);
    if (cfg::Config::get_bool_option("allow-scope-violation-alarm")) {
      audit_.post_alarm(AlarmType::ScopeViolation, nlohmann::json{{"id", login_.request().my_id()},
                                                                 {"name", login_.request().my_name()},
                                                                 {"ip", ip_},
                                                                 {"conn_type", session},
                                                                 {"message", *name}});
    }
  }
  if (cfg::Config::get_bool_option("allow-scope-violation-close")) {
    co_await send_close_reason_no_retry("Connection not allowed");
    co_await on_close("Session scope violation", true);
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::on_message(jqb::Message msg) {
  if (msg.has_misc() && msg.misc().has_close_reason()) {
    NV_INFO(LOG_TARGET, "receive close reason: {}", msg.misc().close_reason());
    co_await on_close("Peer close", true);
    remove_recent_session(id_, session_key());
    co_return false;
  }
  if (login_.authorized()) {
    if (msg.has_login_request()) co_return true;
    if (auto go_on = co_await check_session_scope(msg)) co_return *go_on;
  }
  switch (msg.union_case()) {
    case jqb::Message::kLoginRequest:
      co_return co_await handle_login_request(std::move(*msg.mutable_login_request()));
    case jqb::Message::kTestDelay:
      media_.on_test_delay(msg.test_delay());
      co_return true;
    case jqb::Message::kAuth2Fa:
      co_return co_await on_auth_2fa(msg.auth_2fa());
    case jqb::Message::kSwitchSidesResponse:
      co_return co_await on_switch_sides_response(msg.switch_sides_response());
    default:
      break;
  }
  if (!login_.authorized()) co_return true;
  if (port_forward_socket_) co_return true;
  if (on_input_message(msg)) co_return true;
  for (ConnectionFeature* feature : features_) {
    if (auto done = co_await feature->on_message(msg)) {
      // What the owner's window cannot answer any more is answered now.
      if (msg.has_voice_call_request() || (msg.has_misc() && msg.misc().has_chat_message()))
        co_await answer_peer_without_cm();
      co_return *done;
    }
  }
  if (msg.has_misc()) {
    if (auto done = co_await media_.on_misc(msg.misc())) co_return *done;
  }
  co_return true;
}

}  // namespace server::connection
