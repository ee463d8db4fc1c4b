// The UI's generated interface to the core over the binding (BridgeCoreApi):
// each kind of row reaches its export and answers in the interface's shape;
// a call that cannot be made (no binding yet, a session id that is not a
// UUID) is an error result, never an exception into the loop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_bridge_fixture.h"
#include "models/core_api_bridge.h"

namespace app_bridge_test {
namespace {

using app::models::BridgeCoreApi;
using app::models::PlatformFFI;

template <class T>
const app::Result<T>& finished(const app::Task<T>& t) {
  EXPECT_TRUE(run_until([&] { return t.done(); }));
  return *t.result();
}

TEST(AppBridgeCoreApi, UnboundBindingAnswersErrors) {
  PlatformFFI ffi;
  BridgeCoreApi core(ffi);
  EXPECT_FALSE(core.mainGetLocalOption("k").ok());
  EXPECT_FALSE(finished(core.mainSetLocalOption("k", "v")).ok());
  auto id = core.mainGetMyId();
  ASSERT_TRUE(id.done()) << "a call that cannot start fails at once";
  EXPECT_FALSE(id.result()->ok());
  std::vector<std::string> errors;
  auto sub = core.startGlobalEventStream("main", {.error = [&](const std::string& e) { errors.push_back(e); }});
  EXPECT_EQ(errors.size(), 1u);
}

using AppBridgeCoreApiOnCore = CoreTest;

TEST_F(AppBridgeCoreApiOnCore, EachKindOfRowAnswersThroughItsExport) {
  PlatformFFI ffi;
  bool started = false;
  ffi.init("main", {}, [&] { started = true; });
  ASSERT_TRUE(run_until([&] { return started; }));
  BridgeCoreApi core(ffi);

  // asynchronous and synchronous rows, with and without a result
  ASSERT_TRUE(finished(core.mainSetLocalOption("core-api-probe", "seen")).ok());
  auto local = core.mainGetLocalOption("core-api-probe");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, "seen");
  auto number = core.versionToNumber("1.2.3");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, 1002030);
  EXPECT_TRUE(finished(core.mainGetMyId()).ok());

  // a session id that is not a UUID fails the call, of either kind
  auto asking = core.sessionGetOption("not-a-uuid", "k");
  const auto& bad = finished(asking);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not a session id"), std::string::npos) << bad.error();
  EXPECT_FALSE(core.sessionIsMultiUiSession("not-a-uuid").ok());

  // a stream delivers the core's items until its subscription goes
  std::vector<std::string> events;
  auto sub = core.startGlobalEventStream("remote,41", {.item = [&](std::string e) { events.push_back(e); }});
  ASSERT_TRUE(finished(core.mainChangeTheme("dark")).ok());
  ASSERT_EQ(events.size(), 1u) << "the event of a change right after the start was lost";
  EXPECT_EQ(events.front(), R"({"dark":"dark","name":"theme"})");
  sub.cancel();
  events.clear();
  ASSERT_TRUE(finished(core.mainChangeTheme("light")).ok());
  drain();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace app_bridge_test
