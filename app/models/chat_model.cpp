#include "models/chat_model.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

#include "models/common/debug_print.h"
#include "models/server_model.h"

namespace app::models {

namespace {

std::string chatModelTrim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string kib(std::size_t bytes) { return std::to_string((bytes + 1023) / 1024); }

std::string uuid_v4() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

}  // namespace

ChatModel::ChatModel(ServerModel& server, std::function<std::string(const std::string&)> translate)
    : server_(server), translate_(std::move(translate)) {
  localUser.id = uuid_v4();
  localUser.firstName = translate_ ? translate_("Me") : "Me";
}

ChatModel::~ChatModel() { *alive_ = false; }

std::pair<MessageKey, MessageBody>* ChatModel::findEntry(const MessageKey& key) {
  for (auto& e : messages_)
    if (e.first == key) return &e;
  return nullptr;
}

const MessageBody* ChatModel::find(const MessageKey& key) const {
  for (const auto& e : messages_)
    if (e.first == key) return &e.second;
  return nullptr;
}

std::optional<ChatUser> ChatModel::currentUser() const {
  if (const auto* body = find(currentKey)) return body->chatUser;
  return std::nullopt;
}

ChatKeyResult ChatModel::keyRule(bool enter, bool leftShift, const std::string& text) {
  if (enter && text.empty()) return ChatKeyResult::consumed;
  if (!enter || leftShift) return ChatKeyResult::passOn;
  return ChatKeyResult::send;
}

void ChatModel::submitInput() {
  const std::string text = inputText ? inputText() : std::string();
  auto sendAndClear = [this, text] {
    send(text);
    if (clearInput) clearInput();
  };
  if (isConnManager) {
    checkSend(sendAndClear).detachLogged();
  } else {
    sendAndClear();
  }
}

void ChatModel::send(const std::string& raw) {
  const std::string text = chatModelTrim(raw);
  if (text.empty()) return;
  insertMessage(currentKey, ChatMessage{localUser, server_.scheduler().unix_ms(), text});
  // The controlling side's own conversation goes through its session, which
  // its session window sends; here only the host's conversations are sent.
  if (!currentKey.isOut()) server_.core().cmSendChat(currentKey.connId, text).detachLogged();
  notifyListeners();
  if (focusInput) focusInput();
}

Task<void> ChatModel::checkSend(std::function<void()> sendAction) {
  auto alive = alive_;
  const int connId = currentKey.connId;
  const std::string text = inputText ? inputText() : std::string();
  // Named first: a temporary inside the awaited expression is mishandled by
  // GCC 12's coroutines.
  std::function<void()> guarded = [this, alive, connId, text, sendAction] {
    if (!*alive) return;
    if (currentKey.connId != connId) return;
    if ((inputText ? inputText() : std::string()) != text) return;
    auto client = server_.findClient(connId);
    if (!client || client->disconnected) return;
    sendAction();
  };
  auto task = server_.checkClickTime(connId, std::move(guarded));
  (void)co_await task;
}

bool ChatModel::admit(const std::string& peerId) {
  Inflow& in = inflow_[peerId];
  const std::int64_t now = server_.scheduler().monotonic_ms();
  if (in.started) {
    in.tokens = std::min<double>(kChatBurst, in.tokens + static_cast<double>(now - in.atMs) / kChatRefillMs);
  }
  in.started = true;
  in.atMs = now;
  if (in.tokens < 1) return false;
  in.tokens -= 1;
  in.dropped = 0;  // the next drop starts a note of its own
  return true;
}

void ChatModel::noteDropped(const MessageKey& key, std::size_t count) {
  Inflow& in = inflow_[key.peerId];
  auto* entry = findEntry(key);
  // The count goes on in the newest note while nothing came after it.
  const bool counting = entry && in.dropped > 0 && !entry->second.messages.empty() &&
                        entry->second.messages.front().isNote;
  in.dropped = counting ? in.dropped + count : count;
  std::string text = std::to_string(in.dropped) +
                     (in.dropped == 1 ? " message from the peer was dropped: it came too fast"
                                      : " messages from the peer were dropped: they came too fast");
  if (counting) {
    entry->second.messages.front().text = std::move(text);
  } else {
    insertMessage(key, ChatMessage{ChatUser{}, server_.scheduler().unix_ms(), std::move(text), true});
  }
  // A flood must not rebuild the view at every message it loses.
  if (dropNotifyPending_) return;
  dropNotifyPending_ = true;
  dropNotify_ = Timer(server_.scheduler(), server_.scheduler().schedule(Millis(kChatRefillMs), [this] {
    dropNotifyPending_ = false;
    notifyListeners();
  }));
}

Task<void> ChatModel::receive(int connId, std::string text, std::size_t size, std::uint64_t dropped) {
  auto alive = alive_;
  if (text.empty() && dropped == 0) co_return;
  auto client = server_.findClient(connId);
  if (!client) {
    if (isConnManager) server_.showWindow();
    debugPrint("Failed to receive msg, peerId is null");
    co_return;
  }
  const MessageKey key{client->peerId, connId};
  // What the host dropped before this message goes in the note first, as
  // if this window had dropped it; the note alone raises nothing.
  if (dropped > 0) {
    if (!findEntry(key)) messages_.push_back({key, MessageBody{ChatUser{client->peerId, client->name}, {}}});
    noteDropped(key, static_cast<std::size_t>(std::min<std::uint64_t>(dropped, SIZE_MAX)));
  }
  if (text.empty()) co_return;
  // What comes faster than the rate is counted in a note, and nothing else
  // is done for it (no raise, no tab switch).
  if (!admit(client->peerId)) {
    noteDropped(key);
    co_return;
  }
  if (isConnManager) server_.showWindow();
  (void)co_await showChatPage(key);
  if (!*alive) co_return;
  client = server_.findClient(connId);
  if (!client) {
    debugPrint("Failed to receive msg, client is null");
    co_return;
  }
  server_.windowToFront();
  const int selected = server_.selectedTab();
  const int index = server_.tabIndexOf(client->tabKey());
  const bool focused = inputHasFocus && inputHasFocus();
  if (selected == index || !focused) {
    server_.jumpTo(connId);
  } else {
    client->unreadChatCount->set(client->unreadChatCount->get() + 1);
  }
  const std::size_t received = std::max(size, text.size());
  const bool cut = received > kChatMaxMessageBytes;
  if (cut) text = cutAtCharacter(text, kChatMaxMessageBytes);
  insertMessage(key, ChatMessage{ChatUser{client->peerId, client->name}, server_.scheduler().unix_ms(), std::move(text)});
  if (cut) {
    insertMessage(key, ChatMessage{ChatUser{}, server_.scheduler().unix_ms(),
                                   "The message above was cut to its first " + kib(kChatMaxMessageBytes) + " KiB of " +
                                       kib(received) + " KiB",
                                   true});
  }
  if (currentKey.peerId.empty()) currentKey = key;
  notifyListeners();
  server_.notifyListeners();
}

void ChatModel::insertMessage(const MessageKey& key, ChatMessage message) {
  updateConnIdOfKey(key);
  auto* entry = findEntry(key);
  if (!entry) {
    messages_.push_back({key, MessageBody{message.author, {}}});
    entry = &messages_.back();
  }
  entry->second.insert(std::move(message));
}

void ChatModel::updateConnIdOfKey(const MessageKey& key) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (it->first == key && it->first.connId != key.connId) {
      auto body = std::move(it->second);
      messages_.erase(it);
      messages_.push_back({key, std::move(body)});
      break;
    }
  }
  if (currentKey == key || currentKey.peerId.empty()) currentKey = key;
}

void ChatModel::changeCurrentKey(const MessageKey& key) {
  updateConnIdOfKey(key);
  std::string name;
  for (const auto& c : server_.clients) {
    if (c->peerId == key.peerId) {
      name = c->name;
      break;
    }
  }
  if (auto* entry = findEntry(key)) {
    if (!name.empty()) entry->second.chatUser.firstName = name;
  } else {
    messages_.push_back({key, MessageBody{ChatUser{key.peerId, name}, {}}});
  }
  currentKey = key;
  notifyListeners();
}

Task<void> ChatModel::showChatPage(MessageKey key) {
  if (isConnManager && !showCMSidePage_) {
    auto task = toggleCMChatPage(std::move(key));
    (void)co_await task;
  }
}

Task<bool> ChatModel::toggleCMChatPage(MessageKey key) {
  if (!(currentKey == key) || currentKey.connId != key.connId) changeCurrentKey(key);
  auto r = co_await toggleCMSidePage();
  co_return r && *r;
}

Task<bool> ChatModel::toggleCMFilePage() {
  auto r = co_await toggleCMSidePage();
  co_return r && *r;
}

Task<bool> ChatModel::toggleCMSidePage() {
  if (sidePageToggling) co_return false;
  auto alive = alive_;
  sidePageToggling = true;
  CmWindowOps* window = server_.window();
  if (showCMSidePage_) {
    showCMSidePage_ = false;
    notifyListeners();
    server_.showWindow();
    if (window) (void)co_await window->setSizeAlignment(kCmWindowWidth, kCmWindowHeight);
  } else {
    const int selected = server_.selectedTab();
    if (selected >= 0 && selected < static_cast<int>(server_.clients.size()))
      server_.clients[static_cast<std::size_t>(selected)]->unreadChatCount->set(0);
    requestChatInputFocus();
    server_.showWindow();
    if (window) (void)co_await window->setSizeAlignment(kCmWindowWidthWithSidePage, kCmWindowHeight);
    if (!*alive) co_return false;
    showCMSidePage_ = true;
    notifyListeners();
  }
  if (!*alive) co_return false;
  sidePageToggling = false;
  server_.notifyListeners();
  co_return true;
}

void ChatModel::requestChatInputFocus() {
  focusTimer_ = Timer(server_.scheduler(), server_.scheduler().schedule(Millis(100), [this] {
    if (focusInput) focusInput();
  }));
}

}  // namespace app::models
