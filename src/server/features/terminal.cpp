#include "server/features/terminal.h"

#include "server/services/terminal_service.h"
#include "vexo_common/log.h"

namespace server::features {

namespace ts = server::terminal_service;

void TerminalFeature::start() {
  auto attached = ts::start_service(service_id, persistent, host_.login_request().my_id(), host_.handle());
  service_id = std::move(attached.service_id);
  if (core_) core_->join();
  core_ = std::move(attached.core);
}

vexo_common::Task<std::optional<bool>> TerminalFeature::on_message(jqb::Message& msg) {
  if (msg.has_terminal_action()) co_return co_await on_action(msg.terminal_action());
  if (msg.has_misc() && msg.misc().has_option() && host_.conn_type() == ConnType::Terminal) {
    if (auto flag = ts::update_persistent(service_id, msg.misc().option().terminal_persistent())) persistent = *flag;
  }
  co_return std::nullopt;
}

vexo_common::Task<bool> TerminalFeature::on_action(const jqb::TerminalAction& action) {
  if (!core_) {
    // Only a terminal session whose user was never settled has no service.
    log_ignored("Terminal user token is not set.");
    co_return true;
  }
  auto r = ts::handle_action(service_id, action);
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
  co_await host_.send(msg);
  co_return true;
}

void TerminalFeature::on_close() {
  if (!core_) return;
  core_->on_unsubscribe(host_.conn_id());
  core_->join();
  core_.reset();
  // The worker removes a non-persistent service when its loop ends, but a
  // worker stopped before it first ran never reaches that end.
  ts::end_attach(service_id);
}

}  // namespace server::features
