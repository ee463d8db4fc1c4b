// The Wayland card's rows and its clearing of the saved screen selection,
// against a fake of its core calls.
#include "models/wayland_card.h"

#include <gtest/gtest.h>

#include "fake_wayland_card_calls.h"

namespace {

using app::ManualScheduler;
using app::models::WaylandCardModel;
using app::testing::FakeWaylandCardCalls;
using Row = WaylandCardModel::Row;

TEST(WaylandCard, RowsFollowTheBuildAndTheToken) {
  struct Case {
    const char* name;
    bool installed, outgoingOnly, disableSettings, drm;
    std::string token;
    std::vector<Row> rows;
  } cases[] = {
      {"portable build with a token: only the clear button", false, false, false, true, "t0k", {Row::clearScreenSelection}},
      {"installed, no DRM, no token: no card", true, false, false, false, "", {}},
      {"installed with DRM and a token", true, false, false, true, "t0k", {Row::drmCapture, Row::clearScreenSelection}},
      {"installed with DRM, no token", true, false, false, true, "", {Row::drmCapture}},
      {"outgoing-only build: no DRM row", true, true, false, true, "", {}},
      {"settings disabled: no DRM row", true, false, true, true, "t0k", {Row::clearScreenSelection}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler s;
    FakeWaylandCardCalls calls(s);
    calls.installed = c.installed;
    calls.outgoingOnly = c.outgoingOnly;
    calls.disableSettings = c.disableSettings;
    calls.drmSupported = c.drm;
    calls.token = c.token;
    WaylandCardModel model(calls);
    int changes = 0;
    model.onChanged = [&] { ++changes; };
    model.load();
    EXPECT_EQ(calls.requests, (std::vector<std::string>{"wayland-restore-token get"}));
    EXPECT_FALSE(model.visible()) << "nothing before the answer";
    calls.answerAll();
    EXPECT_EQ(model.rows(), c.rows);
    EXPECT_EQ(model.visible(), !c.rows.empty());
    EXPECT_EQ(changes, 1);
  }
}

TEST(WaylandCard, AFailedTokenRequestShowsOnlyTheDrmRow) {
  ManualScheduler s;
  FakeWaylandCardCalls calls(s);
  calls.token = "t0k";
  WaylandCardModel model(calls);
  model.load();
  calls.answer(/*fail=*/true);
  EXPECT_FALSE(model.visible());
  calls.installed = calls.drmSupported = true;
  model.load();
  calls.answer(/*fail=*/true);
  EXPECT_EQ(model.rows(), (std::vector<Row>{Row::drmCapture}));
}

TEST(WaylandCard, ClearingAsksAgainAndAFailureKeepsTheButton) {
  ManualScheduler s;
  FakeWaylandCardCalls calls(s);
  calls.token = "t0k";
  WaylandCardModel model(calls);
  model.load();
  calls.answerAll();
  ASSERT_TRUE(model.has(Row::clearScreenSelection));

  // The core could not clear: its text comes back and nothing is asked again.
  calls.clearError = "Failed to clear, please try again.";
  auto failed = model.clear();
  calls.answer();
  ASSERT_TRUE(failed.done());
  EXPECT_EQ(**failed.result(), "Failed to clear, please try again.");
  EXPECT_EQ(calls.requests.back(), "wayland-restore-token clear");
  EXPECT_TRUE(model.has(Row::clearScreenSelection));

  // A call that fails is a failure to clear too.
  auto broken = model.clear();
  calls.answer(/*fail=*/true);
  EXPECT_EQ(**broken.result(), "the core is gone");
  EXPECT_TRUE(model.has(Row::clearScreenSelection));

  // Cleared: the card loads again and the button goes.
  calls.clearError.clear();
  auto cleared = model.clear();
  calls.answer();
  EXPECT_EQ(**cleared.result(), "");
  EXPECT_EQ(calls.requests.back(), "wayland-restore-token get");
  calls.answerAll();
  EXPECT_FALSE(model.visible());
}

TEST(WaylandCard, AnAnswerToAnOlderRequestOrAGoneModelIsDropped) {
  ManualScheduler s;
  FakeWaylandCardCalls calls(s);
  calls.token = "t0k";
  {
    WaylandCardModel model(calls);
    model.load();
    model.load();
    calls.answer();  // the first request, answered late, is dropped
    EXPECT_FALSE(model.visible());
    calls.token.clear();
    calls.answer();
    EXPECT_FALSE(model.visible());
    model.load();
  }
  calls.answerAll();  // the model is gone: nothing runs
}

}  // namespace
