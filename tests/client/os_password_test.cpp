// The OS password typing thread on a session whose commands land in a
// channel the test reads, with a manual clock for its pauses.
#include <gtest/gtest.h>

#include "client/core/client_context.h"
#include "client/features/os_password.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"

namespace {

class OsPasswordTest : public clienttest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    session.emplace(client::Session::add(client::make_client_context(), {"10.0.0.5:21118", client::DEFAULT_CONN, "", false, {}, {}, ""}));
    session->set_sender(channel, 0);
  }
  std::vector<jqb::Message> sent() {
    std::vector<jqb::Message> out;
    for (auto& c : channel->drain())
      if (auto* m = std::get_if<client::cmd::SendMessage>(&c)) out.push_back(std::move(m->message));
    return out;
  }

  std::optional<client::Session> session;
  std::shared_ptr<client::CommandChannel> channel = std::make_shared<client::CommandChannel>();
  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
};

// Mouse events as "mask x y", key events as "key <seq or control key> down press mode".
std::vector<std::string> describe(const std::vector<jqb::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m.has_mouse_event()) {
      out.push_back(std::to_string(m.mouse_event().mask()) + " " + std::to_string(m.mouse_event().x()) + " " +
                    std::to_string(m.mouse_event().y()));
    } else if (m.has_key_event()) {
      const auto& k = m.key_event();
      std::string what = k.has_seq() ? k.seq() : jqb::ControlKey_Name(k.control_key());
      out.push_back("key " + what + " " + std::to_string(k.down()) + std::to_string(k.press()) +
                    std::to_string(k.mode()) + " mods " + std::to_string(k.modifiers_size()));
    }
  }
  return out;
}

}  // namespace

TEST_F(OsPasswordTest, WakesTheScreenThenTypesThePasswordAndReturn) {
  using V = std::vector<std::string>;
  using std::chrono::milliseconds;
  client::os_password_typing_thread("s3cret é", *session, true, clock);
  // No click before the keys: it would move the focus away from the window
  // they are for.
  EXPECT_EQ(describe(sent()),
            (V{"10 0 0", "0 0 0", "0 3 3", "key s3cret é 010 mods 0", "key Return 010 mods 0"}));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{milliseconds(50), milliseconds(50),
                                                                      milliseconds(50), milliseconds(1200)}));

  // No password: the wake-up ends with a right click, and no key is sent.
  client::os_password_typing_thread("", *session, true, clock);
  EXPECT_EQ(describe(sent()), (V{"10 0 0", "0 0 0", "0 3 3", "17 0 0", "18 0 0"}));
  // Without waking: only the keys, at once.
  client::os_password_typing_thread("pw", *session, false, clock);
  EXPECT_EQ(describe(sent()), (V{"key pw 010 mods 0", "key Return 010 mods 0"}));
  EXPECT_EQ(clock->sleeps().size(), 8u) << "the two wake-ups paused, the keys alone did not";
}

TEST_F(OsPasswordTest, AutoLoginFollowsThePeersSettingsPlatformAndVersion) {
  using client::AutoLogin;
  struct Case {
    bool lock_after_end;
    const char* auto_login;
    const char* password;
    const char* platform;
    const char* version;
    int displays;
    AutoLogin how;
  };
  const Case cases[] = {
      {true, "Y", "pw", "Windows", "1.5.1", 1, AutoLogin::OsLoginMessage},
      {true, "Y", "pw", "Mac OS", "1.6.0", 2, AutoLogin::OsLoginMessage},
      {true, "Y", "pw", "Windows", "1.5.0", 1, AutoLogin::Typing},
      {true, "Y", "pw", "windows", "1.5.1", 1, AutoLogin::Typing},
      {true, "Y", "pw", "Linux", "1.6.0", 1, AutoLogin::Typing},
      {true, "Y", "", "Windows", "1.5.1", 1, AutoLogin::None},
      {true, "", "pw", "Windows", "1.5.1", 1, AutoLogin::None},
      {false, "Y", "pw", "Windows", "1.5.1", 1, AutoLogin::None},
      {true, "Y", "pw", "Windows", "1.5.1", 0, AutoLogin::None},
  };
  for (const auto& c : cases) {
    {
      const auto lc = session->login_context();
      std::unique_lock lk(lc->lock);
      lc->value.config.lock_after_session_end = c.lock_after_end;
      lc->value.config.options["auto-login"] = c.auto_login;
      lc->value.config.options["os-password"] = c.password;
    }
    const auto plan = client::plan_auto_login(*session, c.platform, c.version, c.displays);
    EXPECT_EQ(plan.how, c.how) << c.platform << " " << c.version << " " << c.auto_login << c.password << c.lock_after_end;
    if (c.how != AutoLogin::None) {
      EXPECT_EQ(plan.password, c.password);
    }
  }
  // A session that is not an ordinary remote-control one never logs in.
  auto files = client::Session::add(client::make_client_context(),
                                    {"10.0.0.6:21118", client::FILE_TRANSFER, "", false, {}, {}, ""});
  {
    const auto lc = files.login_context();
    std::unique_lock lk(lc->lock);
    lc->value.config.lock_after_session_end = true;
    lc->value.config.options["auto-login"] = "Y";
    lc->value.config.options["os-password"] = "pw";
  }
  EXPECT_EQ(client::plan_auto_login(files, "Windows", "1.5.1", 1).how, AutoLogin::None);
}

TEST_F(OsPasswordTest, OsLoginWakesTheScreenThenSendsThePasswordWithoutAUserName) {
  using std::chrono::milliseconds;
  {
    const auto lc = session->login_context();
    std::unique_lock lk(lc->lock);
    lc->value.config.options["os-username"] = "alice";
  }
  client::os_login_thread(*session, "s3cret", clock);
  const auto msgs = sent();
  EXPECT_EQ(describe(msgs), (std::vector<std::string>{"10 0 0", "0 0 0", "0 3 3"}));
  ASSERT_FALSE(msgs.empty());
  ASSERT_TRUE(msgs.back().has_os_login()) << "the login message comes last";
  EXPECT_EQ(msgs.back().os_login().username(), "");
  EXPECT_EQ(msgs.back().os_login().password(), "s3cret");
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{milliseconds(50), milliseconds(50),
                                                                      milliseconds(50), milliseconds(1200)}));
}
