// The generated fake of the UI's interface to the core, as model tests use
// it: calls are recorded with their arguments as values, answers are what
// the test set (an error naming the method otherwise), and a stream's callbacks are
// kept for the test to feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_core_api.h"

namespace {

using app_test::FakeCoreApi;
using Args = FakeCoreApi::Args;

TEST(FakeCoreApi, RecordsCallsAndAnswersWhatIsSet) {
  FakeCoreApi core;
  core.answers.mainGetOption = std::string("dark");
  core.answers.mainGetLocalOption = app::Err(std::string("refused"));

  const auto option = core.mainGetOption("theme");
  ASSERT_TRUE(option.done());
  EXPECT_EQ(**option.result(), "dark");
  EXPECT_EQ(core.mainGetLocalOption("k").error(), "refused");
  // nothing set: an error that names the call, never an empty success
  EXPECT_EQ(core.versionToNumber("1.2").error(), "not scripted: versionToNumber");
  EXPECT_EQ(core.mainSetOption("a", "b").result()->error(), "not scripted: mainSetOption");
  EXPECT_TRUE(core.sessionSendFiles("id", 3, "/p", "/q", 2, true, false, true).done());

  EXPECT_EQ(core.callsOf("mainGetOption"), (std::vector<Args>{{"theme"}}));
  EXPECT_EQ(core.callsOf("sessionSendFiles"),
            (std::vector<Args>{{"id", int32_t{3}, "/p", "/q", int32_t{2}, true, false, true}}));
  EXPECT_EQ(core.calls.size(), 5u);
  EXPECT_EQ(core.calls.front().method, "mainGetOption");
}

TEST(FakeCoreApi, KeepsAStreamsCallbacksForTheTestToFeed) {
  FakeCoreApi core;
  std::vector<std::string> events;
  auto sub = core.startGlobalEventStream("main", {.item = [&](std::string e) { events.push_back(e); }});
  ASSERT_TRUE(core.streams.startGlobalEventStream.item);
  core.streams.startGlobalEventStream.item(R"({"name":"theme"})");
  EXPECT_EQ(events, (std::vector<std::string>{R"({"name":"theme"})"}));
  EXPECT_EQ(core.callsOf("startGlobalEventStream"), (std::vector<Args>{{"main"}}));
}

}  // namespace
