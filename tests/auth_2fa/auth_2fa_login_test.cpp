// Whole logins against a host whose owner requires an authenticator code
// after the password: the real admission and key exchange over loopback, the
// host on a manual clock, and the codes computed here with liboath from the
// secret the test stored (sealed) as option "2fa".
#include <gtest/gtest.h>

#include "auth_2fa/telegram_bot.h"
#include "http_test_server.h"
#include "second_factor_host.h"
#include "server/connection/login_failure_check.h"

namespace servertest {
namespace {

namespace lfc = server::login_failure_check;
namespace ps = vexo_common::password_security;

class SecondFactorLogin : public SecondFactorHostTest {
 protected:
  static void answer(TestPeer& peer, const std::string& code, bool trust = false) {
    jqb::Message m;
    m.mutable_auth_2fa()->set_code(code);
    m.mutable_auth_2fa()->set_trust_this_device(trust);
    peer.send(m);
  }
};

// Password, then "2FA Required"; a wrong code is refused and counted; a code
// of the neighbouring step logs in.
TEST_F(SecondFactorLogin, CodeAfterPassword) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  const jqb::Hash hash = peer.read_challenge();
  // A code before any "2FA Required" is not an answer to anything.
  answer(peer, code());
  ASSERT_TRUE(peer.round_trip(1));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();

  peer.login(hash, "Secret-1");
  EXPECT_EQ(error_of(peer.login_response()), "2FA Required");

  // Wrong codes: one two steps old, one with a trailing space.
  answer(peer, code(-2));
  EXPECT_EQ(error_of(peer.login_response()), "Wrong 2FA Code");
  answer(peer, code() + " ");
  EXPECT_EQ(error_of(peer.login_response()), "Wrong 2FA Code");
  EXPECT_EQ(lfc::record_of(lfc::SECOND_FACTOR_TABLE, "127.0.0.1").total, 2);
  EXPECT_EQ(lfc::record_of(lfc::PASSWORD_TABLE, "127.0.0.1").total, 0);

  answer(peer, code(-1));
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << error_of(res);
  EXPECT_EQ(lfc::record_of(lfc::SECOND_FACTOR_TABLE, "127.0.0.1").total, 0);

  // Once in, another code is dropped.
  answer(peer, code());
  ASSERT_TRUE(peer.round_trip(2));

  // A login of another session that replays the code seen on the way is
  // refused; the code of a later step logs it in.
  TestPeer replay;
  ASSERT_TRUE(replay.connect(host().port()));
  replay.login(replay.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.set_session_id(43); });
  EXPECT_EQ(error_of(replay.login_response()), "2FA Required");
  answer(replay, code(-1));
  EXPECT_EQ(error_of(replay.login_response()), "Wrong 2FA Code");
  answer(replay, code());
  EXPECT_EQ(error_of(replay.login_response()), "peer info");
}

// A wrong password never reaches the second factor, and a code sent after it
// logs nobody in.
TEST_F(SecondFactorLogin, WrongPasswordGetsNoCodeStep) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "wrong");
  EXPECT_EQ(error_of(peer.login_response()), "Wrong Password");
  answer(peer, code());
  ASSERT_TRUE(peer.round_trip(1));
  for (const auto& m : peer.skipped) EXPECT_FALSE(m.has_login_response()) << m.ShortDebugString();
}

// Too many wrong codes block further answers from that address.
TEST_F(SecondFactorLogin, WrongCodesAreLimited) {
  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  ASSERT_EQ(error_of(peer.login_response()), "2FA Required");
  std::string last;
  for (int i = 0; i < 40 && last != "Please try 1 minute later" && last.rfind("Too many", 0) != 0; ++i) {
    answer(peer, code(5));
    last = error_of(peer.login_response());
    if (last == "no answer") break;
  }
  EXPECT_TRUE(last == "Please try 1 minute later" || last.rfind("Too many", 0) == 0) << last;
  // Blocked: even the right code is refused with the limit's text.
  answer(peer, code());
  auto res = peer.login_response();
  EXPECT_FALSE(res && res->has_peer_info());
}

// A "2fa" value that is set but unusable (a secret stored in the clear, or
// a damaged record) refuses the login instead of letting the password alone
// through.
TEST_F(SecondFactorLogin, UnusableSecondFactorRefusesLogin) {
  const std::string clear = R"({"name":"1","secret":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],)"
                            R"("digits":6,"created_at":0})";
  for (const std::string& value : {clear, std::string("{damaged")}) {
    cfg::Config::set_option("2fa", value);
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res) << value;
    EXPECT_FALSE(res->has_peer_info()) << value;
    EXPECT_NE(res->error().find("Two-factor authentication is not usable"), std::string::npos) << res->error();
    EXPECT_TRUE(peer.ended_within(5000)) << value;
  }
}

// The owner's bot gets the code and the peer's address at each login that
// needs one; a failed delivery logs without the bot token and the login goes on.
TEST_F(SecondFactorLogin, BotReceivesTheCode) {
  const std::string token = "123456:bot-token-SECRET";
  testsupport::HttpTestServer bot_api([](const testsupport::HttpTestServer::Request&) {
    return testsupport::HttpTestServer::Reply{200, R"({"ok":true})", {}};
  });
  ASSERT_TRUE(bot_api.ok());
  auto sealed = ps::encrypt_vec_or_original(auth_2fa::Bytes(token.begin(), token.end()), "00", 1024);
  ASSERT_TRUE(sealed);
  nlohmann::ordered_json bot{{"token", *sealed}, {"chat_id", "-1001"}};
  cfg::Config::set_option("bot", bot.dump());
  cfg::Config::set_option(auth_2fa::TELEGRAM_API_OPTION, bot_api.url());

  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1");
  EXPECT_EQ(error_of(peer.login_response()), "2FA Required");
  ASSERT_TRUE(testsupport::wait_until([&] { return !bot_api.requests().empty(); }));
  const auto sent = bot_api.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/bot" + token + "/sendMessage");
  auto body = nlohmann::json::parse(sent.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << sent.body;
  EXPECT_EQ(body["chat_id"], "-1001");
  const std::string text = body["text"].get<std::string>();
  EXPECT_EQ(text.rfind("2FA code: " + code() + "\n\nA new connection has been established to your device with ID ", 0), 0u)
      << text;
  EXPECT_NE(text.find("The source IP address is 127.0.0.1."), std::string::npos) << text;
  // The delivered code logs in.
  answer(peer, code());
  auto res = peer.login_response();
  EXPECT_TRUE(res && res->has_peer_info()) << error_of(res);

  // A re-login of that session within the recent-session window skips
  // the code.
  TestPeer again;
  ASSERT_TRUE(again.connect(host().port()));
  again.login(again.read_challenge(), "Secret-1");
  auto res_again = again.login_response();
  EXPECT_TRUE(res_again && res_again->has_peer_info()) << error_of(res_again);

  // The bot service cannot be reached: another session's login still asks
  // for the code, and the error line has no token.
  cfg::Config::set_option(auth_2fa::TELEGRAM_API_OPTION, "http://127.0.0.1:1");
  TestPeer second;
  ASSERT_TRUE(second.connect(host().port()));
  second.login(second.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) { lr.set_session_id(43); });
  EXPECT_EQ(error_of(second.login_response()), "2FA Required");
  ASSERT_TRUE(testsupport::wait_until([&] { return logged("Failed to send 2fa code to telegram bot"); }));
  EXPECT_FALSE(logged("SECRET"));
}

// Setting up the bot: the chat that wrote to it, or the reason there is none.
TEST_F(SecondFactorLogin, BotDiscovery) {
  std::string reply;
  testsupport::HttpTestServer bot_api([&](const testsupport::HttpTestServer::Request&) {
    return testsupport::HttpTestServer::Reply{200, reply, {}};
  });
  ASSERT_TRUE(bot_api.ok());
  cfg::Config::set_option(auth_2fa::TELEGRAM_API_OPTION, bot_api.url());
  const std::string token = "42:abc";
  const std::string kNoChat = "The Telegram API named a chat that is neither a chat number nor a channel name";
  struct Case {
    std::string reply, message, chat;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":[]})", auth_2fa::BOT_ACTIVATION_TEXT, ""},
      {R"({"ok":true,"result":[{"update_id":1}]})", auth_2fa::BOT_ACTIVATION_TEXT, ""},
      {R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "Telegram API error: Unauthorized (error_code: 401)", ""},
      {R"({"ok":false,"error_code":404})", "Telegram API error: Unknown error occurred (error_code: 404)", ""},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":-100123}}}]})", "", "-100123"},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"@owner"}}}]})", "", "@owner"},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"@Owner_channel_with_32_characters"}}}]})", "",
       "@Owner_channel_with_32_characters"},
      // A text that is no channel name is not stored: here the token itself,
      // which would then lie in clear beside its sealed copy.
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"42:abc"}}}]})", kNoChat, ""},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"@own"}}}]})", kNoChat, ""},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"@Owner_channel_with_33_characters_"}}}]})", kNoChat, ""},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":""}}}]})", kNoChat, ""},
      {R"({"ok":true,"result":[{"message":{"chat":{"id":"@own er"}}}]})", kNoChat, ""},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto found = auth_2fa::discover_bot(token);
    EXPECT_EQ(found.message, c.message) << c.reply;
    if (c.chat.empty()) {
      EXPECT_FALSE(found.value) << c.reply;
      continue;
    }
    ASSERT_TRUE(found.value) << c.reply;
    EXPECT_EQ(found.value->find(token), std::string::npos) << "the token is stored sealed";
    auto bot = auth_2fa::parse_bot(*found.value);
    ASSERT_TRUE(bot) << bot.error();
    EXPECT_EQ(bot->token, token);
    EXPECT_EQ(bot->chat_id, c.chat);
  }
  EXPECT_EQ(bot_api.requests().back().path, "/bot42:abc/getUpdates");
  EXPECT_EQ(bot_api.requests().back().method, "GET");
  EXPECT_FALSE(auth_2fa::parse_bot(R"({"token":[48,48,65,65],"chat_id":"1"})")) << "a token that does not unseal";
  EXPECT_FALSE(auth_2fa::parse_bot(R"({"token":[1]})"));
  cfg::Config::set_option("bot", "");
  auto none = auth_2fa::TelegramBot::get();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace servertest
