// The chat between this machine's owner and the peers connected to it: one
// conversation per peer and side, kept across reconnections of the peer; the
// connection manager's side page that shows it (the window widens to make
// room); incoming messages that raise the window, switch to the sender's tab
// or count as unread while the owner types to someone else; and the send,
// guarded against the remote peer's own mouse like every other button.
//
// What a conversation keeps is bounded, as chat programs bound theirs: a
// message's length, the number of messages kept and the rate a peer's
// messages are taken in. What is cut or dropped is said in the chat by a note.
//
// No widgets: the view binds the input's text and focus through the hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/server_model.h"

namespace app::models {

struct ChatUser {
  std::string id;
  std::string firstName;
  bool operator==(const ChatUser&) const = default;
};
// The longest text a message keeps (bytes); a longer one is cut at a
// character's boundary and a note says so.
inline constexpr std::size_t kChatMaxMessageBytes = 4096;
// The messages (notes included) a conversation keeps and shows; the oldest
// leave. The view lays each one out again when the conversation changes.
inline constexpr std::size_t kChatMaxMessagesKept = 200;
// A peer's messages are taken in at this rate: a burst of kChatBurst, then
// one every kChatRefillMs. Those beyond are dropped and counted in one note.
inline constexpr int kChatBurst = 20;
inline constexpr std::int64_t kChatRefillMs = 200;

struct ChatMessage {
  ChatUser author;
  std::int64_t createdAtMs = 0;  // local wall clock
  std::string text;
  // A line of the window's own about the conversation (what was cut or
  // dropped), shown apart from the messages.
  bool isNote = false;
};
struct MessageBody {
  ChatUser chatUser;
  std::vector<ChatMessage> messages;  // newest first
  // Older messages left the conversation to keep it within its bound.
  bool olderDropped = false;
  // How many messages were ever inserted: a view that showed the body at
  // one count adds only the newer ones.
  std::uint64_t inserted = 0;
  void insert(ChatMessage m) {
    messages.insert(messages.begin(), std::move(m));
    ++inserted;
    if (messages.size() > kChatMaxMessagesKept) {
      messages.resize(kChatMaxMessagesKept);
      olderDropped = true;
    }
  }
};

// What the chat input does with a key.
enum class ChatKeyResult { consumed, passOn, send };

class ChatModel : public CmChatSide {
 public:
  ChatModel(ServerModel& server, std::function<std::string(const std::string&)> translate = {});
  ~ChatModel() override;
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
  // `size`: the size the peer's text had when `text` is only its start;
  // `dropped`: the peer's messages the host dropped before it, counted in
  // the note as those dropped here are.
  Task<void> receive(int connId, std::string text, std::size_t size = 0, std::uint64_t dropped = 0) override;
  void insertMessage(const MessageKey& key, ChatMessage message);
  void updateConnIdOfKey(const MessageKey& key) override;
  void changeCurrentKey(const MessageKey& key);
  Task<void> showChatPage(MessageKey key);
  Task<bool> toggleCMChatPage(MessageKey key);
  Task<bool> toggleCMFilePage();
  Task<bool> toggleCMSidePage();
  void requestChatInputFocus();

 private:
  std::pair<MessageKey, MessageBody>* findEntry(const MessageKey& key);
  // Whether the rate lets one more of the peer's messages in now.
  bool admit(const std::string& peerId);
  // Counts `count` dropped messages in the conversation's latest note (a
  // new one when the newest entry is no such note); the view hears of it at
  // most once per kChatRefillMs.
  void noteDropped(const MessageKey& key, std::size_t count = 1);

  // The rate of each peer's incoming messages: tokens left and when they
  // were last counted.
  struct Inflow {
    double tokens = kChatBurst;
    std::int64_t atMs = 0;
    bool started = false;
    std::size_t dropped = 0;  // counted in the newest note
  };
  std::map<std::string, Inflow> inflow_;
  Timer dropNotify_;
  bool dropNotifyPending_ = false;

  ServerModel& server_;
  std::function<std::string(const std::string&)> translate_;
  std::vector<std::pair<MessageKey, MessageBody>> messages_;
  bool showCMSidePage_ = false;
  Observable<std::uint64_t> revision_;
  Timer focusTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
