// The host connection's terminal part: the attach to its terminal service
// once the terminal login is done, the peer's terminal actions and the
// persistent option, and the detach when the connection ends.
#include "server/connection_terminal.h"

#include "server/connection.h"

#include "server/terminal_service.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace ts = server::terminal_service;

void TerminalHooks::start(Connection& c) {
  auto attached = ts::start_service(c.terminal_service_id_, c.terminal_persistent_, c.login_request_.my_id(),
                                    c.handle());
  c.terminal_service_id_ = std::move(attached.service_id);
  if (c.terminal_core_) c.terminal_core_->join();
  c.terminal_core_ = std::move(attached.core);
}

vexo_common::Task<bool> TerminalHooks::on_action(Connection& c, const jqb::TerminalAction& action) {
  if (!c.terminal_core_) co_return true;
  auto r = ts::handle_action(c.terminal_service_id_, action);
  jqb::Message msg;
  if (!r) {
    auto* e = msg.mutable_terminal_response()->mutable_error();
    e->set_terminal_id(0);
    e->set_message("Failed to handle action: " + r.error());
  } else if (*r) {
    *msg.mutable_terminal_response() = std::move(**r);
  } else {
    co_return true;
  }
  co_await c.send(msg);
  co_return true;
}

void TerminalHooks::on_option(Connection& c, const jqb::OptionMessage& option) {
  if (!c.terminal_) return;
  if (auto flag = ts::update_persistent(c.terminal_service_id_, option.terminal_persistent()))
    c.terminal_persistent_ = *flag;
}

void TerminalHooks::stop(Connection& c) {
  if (!c.terminal_core_) return;
  c.terminal_core_->on_unsubscribe(c.id_);
  c.terminal_core_->join();
  c.terminal_core_.reset();
}

}  // namespace server::connection
