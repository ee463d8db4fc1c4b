// The login: password hashing, where the password comes from, the login
// request and what a successful login leaves in the peer's record.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "client/core/client_context.h"
#include "client/core/login.h"
#include "client/io_loop/session_runner.h"
#include "vexo_common/config/account_caches.h"
#include "client_fixture.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/password_security.h"

namespace asio = boost::asio;
namespace au = vexo_common::async_util;
namespace cfg = vexo_common::config;
using client::Bytes;
using client::PasswordSource;
using client::Session;
using client::SessionInit;

namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

class LoginTest : public clienttest::ClientTest {
 protected:
  asio::io_context io;

  // Runs the challenge answer and returns the message the peer received.
  std::optional<jqb::Message> answer(const Session& s, const jqb::Hash& hash) {
    auto pair = clienttest::connected_pair(io);
    au::block_on(io, client::handle_login_challenge(s.login_context(), s.password(), hash, s, nullptr, pair.client));
    auto f = au::block_on(io, pair.host.next_timeout(2000));
    if (!f || !*f) return std::nullopt;
    auto m = base::protos::decode_message(view(**f));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  static jqb::Hash hash(const std::string& salt = "salt0123", const std::string& challenge = "challenge-A") {
    jqb::Hash h;
    h.set_salt(salt);
    h.set_challenge(challenge);
    return h;
  }
};

}  // namespace

TEST(LoginProof, KnownVectors) {
  const Bytes stored = client::stored_hash("Secret-42", "salt0123");
  EXPECT_EQ(hex(stored), "3a81c7d761ab3834bcc7273529619a23de32034116712fdf1476b718439f367c");
  EXPECT_EQ(hex(client::challenge_answer(stored, "challenge-A")),
            "426ebc5334567809515593dd9cf8ab8f3c6eec17ff9970c1a41d59abd893ccf9");
  // An empty salt hashes the password alone.
  const Bytes nosalt = client::stored_hash("pw", "");
  EXPECT_EQ(hex(nosalt), "30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4");
  EXPECT_EQ(hex(client::challenge_answer(nosalt, "c")),
            "33954c4b27fb3fefb3798a222b5f8597d323ed784101a958ad6e40e90b38c4b3");

  const auto shared = PasswordSource::shared_ab("Secret-42");
  EXPECT_TRUE(shared.hashes_to(stored, "salt0123"));
  EXPECT_FALSE(shared.hashes_to(stored, "other"));
  EXPECT_FALSE(PasswordSource::personal_ab(stored).hashes_to(stored, "salt0123"));
  EXPECT_FALSE(shared.hashes_to(Bytes(stored.begin(), stored.end() - 1), "salt0123"));
}

TEST_F(LoginTest, PasswordSourcePrecedence) {
  const std::string salt = "salt0123", challenge = "challenge-A";
  auto stored = [&](const std::string& pw) { return client::stored_hash(pw, salt); };
  auto answer_of = [&](const Bytes& s) {
    auto a = client::challenge_answer(s, challenge);
    return std::string(a.begin(), a.end());
  };
  struct Case {
    const char* name;
    std::string launch;
    std::optional<std::string> shared;
    std::string saved;                // in the peer record
    std::optional<Bytes> context;     // already in the login context
    std::string builtin;              // "default-connect-password"
    std::optional<Bytes> expect;      // stored hash the answer is made from; none: empty answer
    PasswordSource::Kind kind;
  };
  const Case cases[] = {
      {"launch", "launch-pw", {}, "", {}, "", stored("launch-pw"), PasswordSource::Kind::Undefined},
      {"launch beats saved", "launch-pw", {}, "saved", {}, "", stored("launch-pw"), PasswordSource::Kind::Undefined},
      {"shared beats all", "launch-pw", "shared-pw", "saved", {}, "b", stored("shared-pw"), PasswordSource::Kind::SharedAb},
      {"empty shared ignored", "", "", "saved", {}, "", bytes("saved"), PasswordSource::Kind::Undefined},
      {"context kept", "launch-pw", {}, "", bytes("ctx"), "", bytes("ctx"), PasswordSource::Kind::Undefined},
      {"saved", "", {}, "saved", {}, "b", bytes("saved"), PasswordSource::Kind::Undefined},
      {"built-in", "", {}, "", {}, "builtin-pw", stored("builtin-pw"), PasswordSource::Kind::SharedAb},
      {"nothing", "", {}, "", {}, "", std::nullopt, PasswordSource::Kind::Undefined},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "10.0.0." + std::to_string(++n) + ":21118";
    if (!c.saved.empty()) {
      cfg::PeerConfig rec = cfg::PeerConfig::default_record();
      rec.password = bytes(c.saved);
      rec.store(id);
    }
    set_map(cfg::BUILDIN_OPTIONS(), c.builtin.empty() ? cfg::OptionMap{} : cfg::OptionMap{{"default-connect-password", c.builtin}});
    Session s = Session::add(client::make_client_context(), {id, client::DEFAULT_CONN, c.launch, false, {}, c.shared, ""});
    if (c.context) {
      std::unique_lock lk(s.login_context()->lock);
      s.login_context()->value.password = *c.context;
    }
    clienttest::Window w;
    s.ui_handler().add_window({1}, w.handler());
    auto msg = answer(s, hash(salt, challenge));
    ASSERT_TRUE(msg && msg->has_login_request());
    EXPECT_EQ(msg->login_request().password(), c.expect ? answer_of(*c.expect) : "");
    std::shared_lock lk(s.login_context()->lock);
    EXPECT_EQ(s.login_context()->value.password_source.kind, c.kind);
    EXPECT_FALSE(s.login_context()->value.shared_password) << "taken out once used";
    EXPECT_EQ(w.last("msgbox").has_value(), !c.expect) << "the user is asked only when nothing is known";
  }
  // The built-in password never reaches the log.
  for (const auto& r : logs()) EXPECT_EQ(r.message.find("builtin-pw"), std::string::npos) << r.message;
}

// With nothing entered or saved, the hash kept for the peer in the personal
// address book answers, but only from a cache of the account signed in now;
// a saved record still comes first.
TEST_F(LoginTest, PersonalAddressBookHashAnswersWithNothingElseKnown) {
  const Bytes book = client::stored_hash("book-pw", "salt0123");
  const std::string book64 = vexo_common::password_security::base64_encode(book);
  struct Case {
    const char* name;
    const char* token;  // local "access_token"
    const char* saved;  // in the peer record
    bool from_book;
  };
  int n = 0;
  for (const Case& c : {Case{"book", "tok", "", true}, Case{"another account", "other", "", false},
                        Case{"signed out", "", "", false}, Case{"saved first", "tok", "saved", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = "10.0.1." + std::to_string(++n) + ":21118";
    cfg::Ab::store(R"({"access_token":"tok","ab_entries":[{"name":"My address book","peers":[{"id":")" + id +
                   R"(","hash":")" + book64 + R"("}]}]})");
    cfg::LocalConfig::set_option("access_token", c.token);
    if (*c.saved) {
      cfg::PeerConfig rec = cfg::PeerConfig::default_record();
      rec.password = bytes(c.saved);
      rec.store(id);
    }
    Session s = Session::add(client::make_client_context(), {id, client::DEFAULT_CONN, "", false, {}, {}, ""});
    clienttest::Window w;
    s.ui_handler().add_window({1}, w.handler());
    auto msg = answer(s, hash());
    ASSERT_TRUE(msg && msg->has_login_request());
    const Bytes used = c.from_book ? book : *c.saved ? bytes(c.saved) : Bytes{};
    const auto expect = used.empty() ? Bytes{} : client::challenge_answer(used, "challenge-A");
    EXPECT_EQ(msg->login_request().password(), std::string(expect.begin(), expect.end()));
    std::shared_lock lk(s.login_context()->lock);
    EXPECT_EQ(s.login_context()->value.password_source.kind,
              c.from_book ? PasswordSource::Kind::PersonalAb : PasswordSource::Kind::Undefined);
  }
}

TEST_F(LoginTest, RequestApprovalSendsNoPassword) {
  Session s = Session::add(client::make_client_context(), {"10.0.0.9", client::DEFAULT_CONN, "launch-pw", false, {}, {}, "request-approval"});
  clienttest::Window w;
  s.ui_handler().add_window({1}, w.handler());
  auto msg = answer(s, hash());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->login_request().password(), "");
  EXPECT_EQ(msg->login_request().username(), "10.0.0.9");
  EXPECT_EQ(w.last("msgbox")->at("type"), "wait-remote-accept-nook");

  Session other = Session::add(client::make_client_context(), {"10.0.0.8", client::DEFAULT_CONN, "", false, {}, {}, "magic"});
  EXPECT_EQ(count_logs("Failed to initialize login method: magic"), 1);
}

TEST_F(LoginTest, LoginRequestOptions) {
  set_map(cfg::FIXED_OPTIONS(), {{"custom-rendezvous-server", ""}});
  cfg::PeerConfig rec = cfg::PeerConfig::default_record();
  rec.image_quality = "custom";
  rec.custom_image_quality = {200};
  rec.options["custom-fps"] = "60";
  rec.options["trust-this-device"] = "y";
  rec.view_only = true;
  rec.store("10.0.0.1");
  Session s = Session::add(client::make_client_context(), {"10.0.0.1", client::DEFAULT_CONN, "", false, {}, {}, ""});
  auto build = [&] {
    std::shared_lock lk(s.login_context()->lock);
    return s.login_context()->value.build_login_request("", "", bytes("answer")).login_request();
  };
  auto lr = build();
  EXPECT_EQ(lr.version(), client::LOGIN_VERSION);
  EXPECT_EQ(lr.my_platform(), "Linux");
  EXPECT_EQ(lr.option().custom_image_quality(), 50 << 8) << "relayed: a quality above 100 is not allowed";
  EXPECT_EQ(lr.option().custom_fps(), 30);
  EXPECT_EQ(lr.option().disable_keyboard(), jqb::OptionMessage::Yes);
  EXPECT_EQ(lr.option().disable_clipboard(), jqb::OptionMessage::Yes);
  EXPECT_TRUE(lr.option().has_supported_decoding());
  EXPECT_TRUE(lr.hwid().empty()) << "only exactly \"Y\" trusts the device";
  {
    std::unique_lock lk(s.login_context()->lock);
    s.login_context()->value.direct = client::Direct::Yes;
    s.login_context()->value.set_option("trust-this-device", "Y");
  }
  lr = build();
  EXPECT_EQ(lr.option().custom_image_quality(), 200 << 8);
  EXPECT_EQ(lr.option().custom_fps(), 60);
  Bytes uid = vexo_common::password_security::get_machine_uid();
  Bytes digest(32);
  crypto_hash_sha256(digest.data(), uid.data(), uid.size());
  EXPECT_EQ(lr.hwid(), std::string(digest.begin(), digest.end()));

  EXPECT_EQ(client::capitalize_words("  jane   doe \t"), "Jane Doe");
  EXPECT_EQ(client::capitalize_words("élodie"), "Élodie");
  cfg::LocalConfig::set_option("user_info", R"({"display_name":"","name":"ann lee","avatar":"/avatar/7.png"})");
  EXPECT_EQ(client::login_display_name(), "Ann Lee");
  cfg::Config::set_option("api-server", "https://api.example.com/");
  EXPECT_EQ(build().avatar(), "https://api.example.com/avatar/7.png") << "a path is sent against the account server";
  cfg::LocalConfig::set_option("user_info", "not json");
  EXPECT_EQ(build().avatar(), "");
}

TEST_F(LoginTest, SuccessfulLoginRemembersOrForgetsThePassword) {
  jqb::PeerInfo info;
  info.set_username("alice");
  info.set_hostname("box");
  info.set_platform("Linux");
  info.set_version("1.1.0");
  const std::string salt = "salt0123";
  struct Case {
    const char* name;
    bool remember;
    PasswordSource source;
    Bytes password;
    Bytes saved_before;
    Bytes saved_after;
    bool posted;
  };
  const Bytes typed = client::stored_hash("typed", salt);
  const Bytes shared = client::stored_hash("shared", salt);
  const Bytes ab(32, 0xCD);
  const Case cases[] = {
      {"remember typed", true, PasswordSource::undefined(), typed, {}, typed, true},
      {"remember shared", true, PasswordSource::shared_ab("shared"), shared, {}, {}, false},
      {"forget typed", false, PasswordSource::undefined(), typed, bytes("old"), {}, false},
      {"keep address book", false, PasswordSource::personal_ab(ab), ab, {}, ab, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "peer" + std::to_string(++n);
    cfg::PeerConfig rec = cfg::PeerConfig::default_record();
    rec.password = c.saved_before;
    rec.keyboard_mode = "translate";
    rec.store(id);
    std::vector<std::string> posted;
    clienttest::EventRecorder recorder([&](const std::string&, const std::string& j) { posted.push_back(j); });
    auto lc = client::LoginContext::create({id, client::DEFAULT_CONN, false, {}, {}, "", {}});
    lc.remember = c.remember;
    lc.password_source = c.source;
    lc.password = c.password;
    lc.hash.set_salt(salt);
    lc.handle_peer_info(info, &recorder);
    auto back = cfg::PeerConfig::load(id);
    EXPECT_EQ(back.password, c.saved_after);
    EXPECT_EQ(back.info.platform, "Linux");
    EXPECT_EQ(back.keyboard_mode, "legacy") << "translate needs a peer of 1.2.0 or later";
    EXPECT_EQ(lc.version, vexo_common::version_to_number("1.1.0"));
    EXPECT_EQ(posted.size(), c.posted ? 1u : 0u);
  }
}
