#include "server/features/chat.h"

#include <algorithm>
#include <utility>

namespace server::features {

bool ChatFeature::admit() {
  const vexo_common::Instant now = host_.clock().now();
  if (counted_at_) {
    const double refilled = std::chrono::duration<double>(now - *counted_at_) / kPeerChatRefill;
    tokens_ = std::min<double>(kPeerChatBurst, tokens_ + std::max(0.0, refilled));
  }
  counted_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

vexo_common::Task<std::optional<bool>> ChatFeature::on_message(jqb::Message& msg) {
  if (!msg.has_misc() || !msg.misc().has_chat_message()) co_return std::nullopt;
  unanswered = true;
  host_.note_peer_activity();
  // A flood goes no further than here: nothing of it is queued, copied or
  // logged line by line.
  if (!admit()) {
    ++dropped_;
    co_return true;
  }
  ipc::data::ChatMessage chat{std::move(*msg.mutable_misc()->mutable_chat_message()->mutable_text())};
  if (dropped_ > 0) chat.dropped = std::exchange(dropped_, 0);
  host_.send_to_cm(std::move(chat));
  co_return true;
}

void ChatFeature::on_tick() {
  if (dropped_ == 0) return;
  ipc::data::ChatMessage note;
  note.dropped = std::exchange(dropped_, 0);
  host_.send_to_cm(std::move(note));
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
