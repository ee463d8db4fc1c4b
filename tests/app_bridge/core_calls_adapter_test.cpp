// The UI's core-call adapters over the binding (BridgeCoreApi as the
// app-wide helpers and the home page use it, BridgeSessionCalls): a call
// that cannot be made, on a binding not yet started or with a session id
// that is not a UUID, answers an error (or the empty value the interface
// names) and never throws into the loop; on the started core the calls
// answer.
#include <gtest/gtest.h>

#include <optional>

#include "app_bridge_fixture.h"
#include "models/core_api_bridge.h"
#include "models/session_calls_bridge.h"

namespace app_bridge_test {
namespace {

using namespace app::models;

template <class T>
const app::Result<T>& finished(const app::Task<T>& t) {
  EXPECT_TRUE(run_until([&] { return t.done(); }));
  return *t.result();
}

TEST(AppBridgeCoreCallsAdapter, UnboundBindingAnswersErrorsNotExceptions) {
  PlatformFFI ffi;  // never started: every call finds no binding
  BridgeCoreApi core(ffi);
  BridgeSessionCalls session(ffi);
  const std::string sid = generated_bridge::SessionId::generate().to_string();

  EXPECT_FALSE(core.mainGetOptionSync("k").ok());
  EXPECT_FALSE(core.isCustomClient().ok());
  auto option = core.mainGetOption("k");
  ASSERT_TRUE(option.done()) << "a call that cannot start fails at once";
  EXPECT_FALSE(option.result()->ok());
  EXPECT_FALSE(finished(core.mainGetMyId()).ok());

  EXPECT_FALSE(core.isIncomingOnly().ok());
  EXPECT_FALSE(core.mainGetBuildinOption("k").ok());

  EXPECT_FALSE(startSessionStream(session, sid, "peer", std::nullopt, [](generated_bridge::EventToUI) {}));
  EXPECT_FALSE(session.sessionGetRgbaSize(sid, 0).ok());
  EXPECT_FALSE(session.sessionNextRgba(sid, 0).ok());
  EXPECT_FALSE(session.getRgba(sid, 0, 16).has_value());
  EXPECT_FALSE(finished(session.sessionClose(sid)).ok());
  EXPECT_FALSE(finished(session.sessionInputKey(sid, "VK_A", true, true, false, false, false, false)).ok());
  EXPECT_FALSE(finished(session.sessionSendMouse(sid, "{}")).ok());
  EXPECT_FALSE(session.getNextTextureKey().ok());
}

using AppBridgeCoreCallsAdapterOnCore = CoreTest;

TEST_F(AppBridgeCoreCallsAdapterOnCore, CallsAnswerAndABadSessionIdIsAnError) {
  PlatformFFI ffi;
  bool started = false;
  ffi.init("main", {}, [&] { started = true; });
  ASSERT_TRUE(run_until([&] { return started; }));
  BridgeCoreApi core(ffi);
  BridgeSessionCalls session(ffi);

  auto local = core.mainGetLocalOption("an-option-nobody-set");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, "");
  EXPECT_TRUE(finished(core.mainGetMyId()).ok());
  EXPECT_TRUE(core.isCustomClient().ok());

  const std::string bad = "not-a-uuid";
  auto refreshing = core.sessionRefresh(bad, 0);
  const auto& refresh = finished(refreshing);
  ASSERT_FALSE(refresh);
  EXPECT_NE(refresh.error().find("not a session id"), std::string::npos) << refresh.error();
  EXPECT_FALSE(finished(core.mainSetInputSource(bad, "x")).ok());
  EXPECT_FALSE(finished(session.sessionGetOption(bad, "k")).ok());
  EXPECT_FALSE(session.sessionGetToggleOptionSync(bad, "k").ok());
  EXPECT_FALSE(startSessionStream(session, bad, "peer", std::nullopt, [](generated_bridge::EventToUI) {}));
  EXPECT_FALSE(finished(session.setCurSessionId(bad)).ok());
}

}  // namespace
}  // namespace app_bridge_test
