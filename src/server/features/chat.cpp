#include "server/features/chat.h"

namespace server::features {

vexo_common::Task<std::optional<bool>> ChatFeature::on_message(jqb::Message& msg) {
  if (!msg.has_misc() || !msg.misc().has_chat_message()) co_return std::nullopt;
  host_.send_to_cm(ipc::data::ChatMessage{msg.misc().chat_message().text()});
  unanswered = true;
  host_.note_peer_activity();
  co_return true;
}

vexo_common::Task<std::optional<bool>> ChatFeature::on_cm_data(const ipc::Data& data) {
  auto* chat = std::get_if<ipc::data::ChatMessage>(&data);
  if (!chat) co_return std::nullopt;
  unanswered = false;
  jqb::Message msg;
  msg.mutable_misc()->mutable_chat_message()->set_text(chat->text);
  co_await host_.send(msg);
  co_return true;
}

}  // namespace server::features
