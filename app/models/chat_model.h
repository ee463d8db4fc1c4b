// The chat between this machine's owner and the peers connected to it: one
// conversation per peer and side, kept across reconnections of the peer; the
// connection manager's side page that shows it (the window widens to make
// room); incoming messages that raise the window, switch to the sender's tab
// or count as unread while the owner types to someone else; and the send,
// guarded against the remote peer's own mouse like every other button.
//
// No widgets: the view binds the input's text and focus through the hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/observable.h"
#include "common/scheduler.h"
#include "common/task.h"

namespace app::models {

class ServerModel;

// The controlling side's own conversation.
inline constexpr int clientModeID = -1;

// One conversation: equal for the same peer and side whatever the
// connection id, so a reconnecting peer keeps its conversation.
struct MessageKey {
  std::string peerId;
  int connId = -2;
  bool isOut() const { return connId == clientModeID; }
  bool operator==(const MessageKey& o) const { return peerId == o.peerId && isOut() == o.isOut(); }
};
struct MessageKeyHash {
  std::size_t operator()(const MessageKey& k) const;
};

struct ChatUser {
  std::string id;
  std::string firstName;
  bool operator==(const ChatUser&) const = default;
};
struct ChatMessage {
  ChatUser author;
  std::int64_t createdAtMs = 0;  // local wall clock
  std::string text;
};
struct MessageBody {
  ChatUser chatUser;
  std::vector<ChatMessage> messages;  // newest first
  void insert(ChatMessage m) { messages.insert(messages.begin(), std::move(m)); }
};

// What the chat input does with a key.
enum class ChatKeyResult { consumed, passOn, send };

class ChatModel {
 public:
  ChatModel(ServerModel& server, std::function<std::string(const std::string&)> translate = {});
  ~ChatModel();
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  // The view's input: its text and whether it has the focus.
  std::function<std::string()> inputText;
  std::function<void()> clearInput;
  std::function<bool()> inputHasFocus;
  std::function<void()> focusInput;

  bool isConnManager = false;
  bool sidePageToggling = false;
  MessageKey currentKey{"", -2};
  ChatUser localUser;

  bool isShowCMSidePage() const { return showCMSidePage_; }
  ServerModel& server() { return server_; }
  // Conversations in insertion order.
  const std::vector<std::pair<MessageKey, MessageBody>>& conversations() const { return messages_; }
  const MessageBody* find(const MessageKey& key) const;
  // The chat user of the current conversation; none when it does not exist.
  std::optional<ChatUser> currentUser() const;

  Subscription listen(std::function<void()> l) const {
    return revision_.listen([l = std::move(l)](const std::uint64_t&) { l(); });
  }
  void notifyListeners() { revision_.set(revision_.get() + 1); }

  // The input's key rule: Enter on an empty input is swallowed, Shift+Enter
  // (or any other key) goes to the field, Enter sends.
  static ChatKeyResult keyRule(bool enter, bool leftShift, const std::string& text);
  // Enter pressed in the input: sends through the click guard.
  void submitInput();

  void send(const std::string& text);
  // The guarded send: it goes out only when, 120 ms later, the conversation,
  // the input and the peer's connection are still as they were.
  Task<void> checkSend(std::function<void()> sendAction);
  Task<void> receive(int connId, std::string text);
  void insertMessage(const MessageKey& key, ChatMessage message);
  void updateConnIdOfKey(const MessageKey& key);
  void changeCurrentKey(const MessageKey& key);
  Task<void> showChatPage(MessageKey key);
  Task<bool> toggleCMChatPage(MessageKey key);
  Task<bool> toggleCMFilePage();
  Task<bool> toggleCMSidePage();
  void requestChatInputFocus();

 private:
  std::pair<MessageKey, MessageBody>* findEntry(const MessageKey& key);

  ServerModel& server_;
  std::function<std::string(const std::string&)> translate_;
  std::vector<std::pair<MessageKey, MessageBody>> messages_;
  bool showCMSidePage_ = false;
  Observable<std::uint64_t> revision_;
  Timer focusTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
