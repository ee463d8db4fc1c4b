#include <gtest/gtest.h>

#include <unordered_set>

#include "fake_cm.h"
#include "fake_core_api.h"
#include "models/chat_model.h"
#include "models/server_model.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using app::Millis;
using cmtest::clientJson;
using cmtest::FakeCmCore;
using cmtest::FakeWindow;
using json = nlohmann::json;

TEST(MessageKey, EqualityIgnoresTheConnectionIdButNotTheSide) {
  const MessageKey a{"111", 1}, b{"111", 7}, out{"111", clientModeID}, other{"222", 1};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == out);
  EXPECT_FALSE(a == other);
  EXPECT_EQ(MessageKeyHash{}(a), MessageKeyHash{}(b));
  std::unordered_set<MessageKey, MessageKeyHash> set{a, b, out};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ChatKeyRule, EnterShiftAndEmptyInput) {
  EXPECT_EQ(ChatModel::keyRule(true, false, ""), ChatKeyResult::consumed);
  EXPECT_EQ(ChatModel::keyRule(true, true, "hi"), ChatKeyResult::passOn);
  EXPECT_EQ(ChatModel::keyRule(false, false, "hi"), ChatKeyResult::passOn);
  EXPECT_EQ(ChatModel::keyRule(true, false, "hi"), ChatKeyResult::send);
}

class ChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chat.isConnManager = true;
    server.chat = &chat;
    chat.inputText = [this] { return input; };
    chat.clearInput = [this] { input.clear(); };
    chat.inputHasFocus = [this] { return focused; };
    server.visibility()->showCmWindow(true).detach();
    sched.run_pending();
  }
  void add(int id, const std::string& peer) {
    server.handleEvent({{"name", "add_connection"}, {"client", clientJson(id, peer, true).dump()}});
  }
  void message(int id, const std::string& text) {
    server.handleEvent({{"name", "chat_server_mode"}, {"id", std::to_string(id)}, {"text", text}});
    sched.run_pending();
  }

  ManualScheduler sched;
  FakeCmCore core{sched};
  FakeWindow window;
  ServerModel server{core, sched, &window, {.connectionManager = true, .poll = false}};
  ChatModel chat{server};
  std::string input;
  bool focused = false;
};

TEST_F(ChatModelTest, IncomingMessageOpensTheSidePageAndLandsInThePeersConversation) {
  add(1, "111");
  message(1, "hello");
  EXPECT_TRUE(chat.isShowCMSidePage());
  EXPECT_EQ(window.width, 700);
  const MessageBody* body = chat.find({"111", 1});
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->messages.size(), 1u);
  EXPECT_EQ(body->messages[0].text, "hello");
  EXPECT_EQ(body->chatUser.firstName, "user111");
  // An empty text is ignored; an unknown connection is dropped.
  message(1, "");
  message(9, "lost");
  EXPECT_EQ(chat.find({"111", 1})->messages.size(), 1u);

  // The peer reconnects under a new id: the same conversation, re-keyed.
  server.handleEvent({{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}});
  add(2, "111");
  message(2, "again");
  ASSERT_EQ(chat.conversations().size(), 1u);
  EXPECT_EQ(chat.conversations()[0].first.connId, 2);
  EXPECT_EQ(chat.conversations()[0].second.messages.size(), 2u);
}

TEST_F(ChatModelTest, AMessageFromBWhileTypingToARaisesBsBadge) {
  add(1, "AAA");
  add(2, "BBB");
  server.jumpTo(1);
  chat.changeCurrentKey({"AAA", 1});
  chat.toggleCMSidePage().detach();
  sched.run_pending();
  focused = true;
  message(2, "from B");
  EXPECT_EQ(server.selectedTab(), 0);
  EXPECT_EQ(server.clients[1]->unreadChatCount->get(), 1);
  // Not typing: the tab switches instead.
  focused = false;
  message(2, "again");
  EXPECT_EQ(server.selectedTab(), 1);
  EXPECT_EQ(server.clients[1]->unreadChatCount->get(), 1);
}

TEST_F(ChatModelTest, SendTrimsAndGoesThroughTheClickGuard) {
  add(1, "111");
  chat.changeCurrentKey({"111", 1});
  input = "  hi there \n";
  chat.submitInput();
  sched.advance(Millis(200));
  EXPECT_EQ(core.calls_of("cmSendChat"), std::vector<std::string>{"cmSendChat 1 hi there"});
  EXPECT_EQ(input, "");
  EXPECT_EQ(chat.find({"111", 1})->messages[0].author, chat.localUser);

  // Spaces are not sent.
  input = "   ";
  chat.submitInput();
  sched.advance(Millis(200));
  EXPECT_EQ(core.calls_of("cmSendChat").size(), 1u);

  // The input changed during the check: dropped, the text stays.
  input = "first";
  chat.submitInput();
  input = "first, edited";
  sched.advance(Millis(200));
  EXPECT_EQ(core.calls_of("cmSendChat").size(), 1u);
  EXPECT_EQ(input, "first, edited");

  // The peer's connection ended during the check: dropped.
  input = "late";
  chat.submitInput();
  server.clients[0]->disconnected = true;
  sched.advance(Millis(200));
  EXPECT_EQ(core.calls_of("cmSendChat").size(), 1u);
}

TEST_F(ChatModelTest, SidePageToggleIgnoresASecondToggleWhileResizing) {
  add(1, "111");
  window.holdResize = true;
  auto first = chat.toggleCMSidePage();
  auto second = chat.toggleCMSidePage();
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(**second.result());
  EXPECT_FALSE(chat.isShowCMSidePage());
  window.heldResizes.back().complete({});
  EXPECT_TRUE(chat.isShowCMSidePage());
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(**first.result());
  EXPECT_EQ(window.width, 700);
  window.holdResize = false;
  chat.toggleCMSidePage().detach();
  EXPECT_FALSE(chat.isShowCMSidePage());
  EXPECT_EQ(window.width, 300);
}

// A peer's flood: 60,000 messages of 1 KiB and 400 of 1 MiB, as fast as the
// host passes them on. The conversation keeps a bounded number of messages
// of bounded length, and notes say what was cut or dropped.
TEST_F(ChatModelTest, AFloodKeepsTheConversationBoundedAndSaysWhatWasDropped) {
  add(1, "111");
  int listened = 0;
  auto sub = chat.listen([&] { ++listened; });
  const std::string kib(1024, 'k');
  const std::string mib = std::string(1024 * 1024 - 2, 'm') + "\xc3\xa9";  // ends in a two-byte character
  for (int i = 0; i < 60000; ++i) message(1, kib);
  for (int i = 0; i < 400; ++i) message(1, mib);
  const MessageBody* body = chat.find({"111", 1});
  ASSERT_NE(body, nullptr);
  // The burst came in; everything after it in the same instant was dropped
  // and counted in one note, which the view heard of without a rebuild per
  // message.
  std::size_t kept = 0, notes = 0, bytes = 0;
  for (const auto& m : body->messages) {
    (m.isNote ? notes : kept) += 1;
    bytes += m.text.size();
  }
  EXPECT_EQ(kept, static_cast<std::size_t>(kChatBurst));
  EXPECT_EQ(notes, 1u);
  // (Texts are compared whole but shown short: a kept flood would print megabytes.)
  const auto newest = [&](std::size_t i) { return body->messages.at(i).text.substr(0, 100); };
  EXPECT_EQ(newest(0), std::to_string(60400 - kChatBurst) + " messages from the peer were dropped: they came too fast");
  EXPECT_LT(listened, 2 * kChatBurst + 5);

  // Messages come in again at the rate; a long one is cut at a character's
  // boundary, with a note beneath it.
  sched.advance(Millis(kChatRefillMs));
  message(1, mib);
  ASSERT_GE(body->messages.size(), 2u);
  EXPECT_TRUE(body->messages[0].isNote);
  EXPECT_EQ(newest(0), "The message above was cut to its first 4 KiB of 1024 KiB");
  EXPECT_TRUE(body->messages[1].text == std::string(kChatMaxMessageBytes, 'm')) << body->messages[1].text.size();
  // A text the core passed on cut says the size the peer sent.
  sched.advance(Millis(kChatRefillMs));
  server.handleEvent({{"name", "chat_server_mode"}, {"id", "1"}, {"text", std::string(65536, 'c')}, {"size", "2097152"}});
  sched.run_pending();
  EXPECT_EQ(newest(0), "The message above was cut to its first 4 KiB of 2048 KiB");
  const std::string cutInside = std::string(kChatMaxMessageBytes - 1, 'x') + "\xc3\xa9";
  sched.advance(Millis(kChatRefillMs));
  message(1, cutInside);
  EXPECT_TRUE(body->messages[1].text == std::string(kChatMaxMessageBytes - 1, 'x')) << body->messages[1].text.size();

  // A steady flood at the rate's pace for longer than the conversation
  // holds: the oldest leave, and the view says older messages were removed.
  for (std::size_t i = 0; i < 2 * kChatMaxMessagesKept; ++i) {
    sched.advance(Millis(kChatRefillMs));
    message(1, kib);
    message(1, kib);  // one too many each time
  }
  EXPECT_EQ(body->messages.size(), kChatMaxMessagesKept);
  EXPECT_TRUE(body->olderDropped);
  std::size_t longest = 0;
  for (const auto& m : body->messages) longest = std::max(longest, m.text.size());
  EXPECT_LE(longest, kChatMaxMessageBytes);
  EXPECT_TRUE(body->messages.front().isNote);
  EXPECT_EQ(newest(0), "1 message from the peer was dropped: it came too fast");
  EXPECT_TRUE(body->messages[1].text == kib) << body->messages[1].text.size();
}

// What the host dropped before a message is counted in the same note as
// what this window drops, ahead of the message; a count alone adds to the
// note.
TEST_F(ChatModelTest, DropsTheHostCountedGoInTheNote) {
  add(1, "111");
  message(1, "first");
  const MessageBody* body = chat.find({"111", 1});
  ASSERT_NE(body, nullptr);
  const auto counted = [&](int id, const std::string& text, const std::string& dropped) {
    server.handleEvent({{"name", "chat_server_mode"}, {"id", std::to_string(id)}, {"text", text}, {"dropped", dropped}});
    sched.run_pending();
  };
  sched.advance(Millis(kChatRefillMs));
  counted(1, "second", "480");
  ASSERT_EQ(body->messages.size(), 3u);
  EXPECT_EQ(body->messages[0].text, "second");
  EXPECT_TRUE(body->messages[1].isNote);
  EXPECT_EQ(body->messages[1].text, "480 messages from the peer were dropped: they came too fast");
  // A count alone, then one more that this window drops itself: one note.
  counted(1, "", "7");
  EXPECT_EQ(body->messages[0].text, "7 messages from the peer were dropped: they came too fast");
  // The window's own rate has kChatBurst - 1 left after "second".
  for (int i = 0; i < kChatBurst - 1; ++i) message(1, "burst");
  message(1, "one too many");
  ASSERT_TRUE(body->messages[0].isNote);
  EXPECT_EQ(body->messages[0].text, "1 message from the peer was dropped: it came too fast");
  counted(1, "", "7");
  EXPECT_EQ(body->messages[0].text, "8 messages from the peer were dropped: they came too fast");
}

}  // namespace

// ---- the insecure-connection prompt ----------------------------------------------------------

#include "models/insecure_prompt.h"

TEST(InsecurePrompt, ContinueGoesOnAtOnceDisconnectWaitsForTheCoreThenCloses) {
  using app::Completer;
  EXPECT_TRUE(isInsecureConnectionType("insecure-connection-nocancel-hasclose"));
  EXPECT_FALSE(isInsecureConnectionType("error"));
  EXPECT_EQ(insecurePromptTag("s1", "t", "Insecure Connection", "x", ""), "s1-t-Insecure Connection-x-");

  std::vector<std::string> log;
  // The core takes the answer and completes the call later.
  struct Core : app_test::FakeCoreApi {
    std::vector<std::string>& log;
    std::vector<Completer<void>> pending;
    explicit Core(std::vector<std::string>& l) : log(l) {}
    app::Task<void> sessionSetCommon(const std::string& sid, const std::string& key, const std::string& value) override {
      log.push_back(sid + " " + key + "=" + value);
      pending.emplace_back();
      return pending.back().task();
    }
  } core(log);

  insecurePromptContinue(core, "s1", [&] { log.push_back("dismiss"); });
  EXPECT_EQ(log, (std::vector<std::string>{"s1 continue-insecure-connection=Y", "dismiss"}));

  log.clear();
  insecurePromptDisconnect(core, "s1", [&] { log.push_back("close"); }).detach();
  EXPECT_EQ(log, std::vector<std::string>{"s1 continue-insecure-connection=N"});
  core.pending.back().complete({});
  EXPECT_EQ(log, (std::vector<std::string>{"s1 continue-insecure-connection=N", "close"}));
}
