// The remote-desktop window's state: one tab per peer, the window calls of
// other windows, and the texts of a tab's tooltip. The window runs without a
// core library here (its calls fail and are logged); the session window with
// the real core is the end-to-end test's.
#include <gtest/gtest.h>

#include "common/shared_state.h"
#include "desktop/pages/remote_tab_page.h"
#include "models/platform_model.h"
#include "models/state_model.h"

namespace app::desktop {
namespace {

class RemoteTabPage : public ::testing::Test {
 protected:
  models::PlatformFFI ffi;
  models::StateGlobal state;
  std::shared_ptr<GlibScheduler> sched = std::make_shared<GlibScheduler>();
  RemoteTabPageState window{7, ffi, state, sched};

  std::optional<std::string> call(const std::string& method, const std::string& arg = "") {
    std::optional<std::string> answer;
    window.handleWindowCall(method, arg, [&](Result<std::optional<std::string>> r) {
      ASSERT_TRUE(r) << r.error();
      answer = *r;
    });
    return answer;
  }
};

// A second request for a peer already open selects its tab and builds
// nothing: the running session's shared states are left as they are.
TEST_F(RemoteTabPage, PeerAlreadyOpenKeepsItsTabAndState) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  RemotePage* first = window.page("111");
  ASSERT_NE(first, nullptr);
  shared_state::FingerprintState.find(window.states(), "111").set("ab:cd");
  shared_state::KeyboardEnabledState.find(window.states(), "111").set(false);
  window.connTypes().find("111").setSecure(true);

  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}, {"password", "x"}}));
  EXPECT_EQ(window.controller().length(), 2);
  EXPECT_EQ(window.page("111"), first);
  EXPECT_EQ(window.controller().state().selected, 0);
  EXPECT_EQ(shared_state::FingerprintState.find(window.states(), "111").get(), "ab:cd");
  EXPECT_FALSE(shared_state::KeyboardEnabledState.find(window.states(), "111").get());
  EXPECT_EQ(window.connTypes().find("111").secure.get(), "secure");
}

TEST_F(RemoteTabPage, WindowCalls) {
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "111"}, {"session_id", "6F1C2A3B-0000-4000-8000-00000000000A"}}));
  ASSERT_TRUE(window.newRemoteDesktop({{"id", "222"}}));
  EXPECT_EQ(call("get_remote_list"), "111,222");
  const std::string ids = call("get_session_id_list").value_or("");
  EXPECT_EQ(ids.substr(0, 41), "111,6f1c2a3b-0000-4000-8000-00000000000a;");
  EXPECT_EQ(ids.substr(41, 4), "222,");
  EXPECT_EQ(call("active_session", "111"), "true");
  EXPECT_EQ(call("active_session", "333"), "false");
  EXPECT_EQ(window.states().find<std::int64_t>(shared_state::kRemoteCountTag).get(), 2);

  // A bad session id or JSON fails the call; nothing is added.
  bool failed = false;
  window.handleWindowCall("new_remote_desktop", R"({"id":"333","session_id":"nope"})",
                          [&](Result<std::optional<std::string>> r) { failed = !r; });
  EXPECT_TRUE(failed);
  window.handleWindowCall("new_remote_desktop", "{", [&](Result<std::optional<std::string>> r) { failed = !r; });
  EXPECT_TRUE(failed);
  EXPECT_EQ(window.controller().length(), 2);

  call("onDestroy");
  EXPECT_EQ(window.controller().length(), 0);
}

TEST(RemoteTabTexts, ConnectionAndFingerprint) {
  EXPECT_EQ(getConnectionText(true, false, "Relay"), "Relayed and encrypted connection (TCP)");
  EXPECT_EQ(getConnectionText(true, true, ""), "Direct and encrypted connection");
  EXPECT_EQ(getConnectionText(false, true, "UDP"), "Direct and unencrypted connection (UDP)");
  EXPECT_EQ(fingerprintTooltipText(""), "N/A");
  const std::string fp41 = std::string(39, 'a') + "XZ";
  EXPECT_EQ(fingerprintTooltipText(fp41), std::string(39, 'a') + "\nZ");
  EXPECT_EQ(fingerprintTooltipText("ab cd"), "ab cd");
}

}  // namespace
}  // namespace app::desktop
