// Type-ahead of lists and the count-down of the "Test" button, on a manual
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "models/list_search.h"
#include "models/stateful_controls.h"

namespace {

using app::ManualScheduler;
using app::Millis;

struct Typing {
  ManualScheduler clock;
  app::models::TimeoutStringBuffer buffer{clock};
  std::vector<std::string> calls;  // "s:<text>" or "n:<text>"
  void type(const std::string& text, int afterMs = 100) {
    clock.advance(Millis(afterMs));
    app::models::handleListSearchKey(
        buffer, text, [&](const std::string& t) { calls.push_back("n:" + t); },
        [&](const std::string& t) { calls.push_back("s:" + t); });
  }
};

TEST(TypeAhead, KeysBecomeSearchesOrNextMatches) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> keys;  // text, ms since the previous key
    std::vector<std::string> expect;
  };
  for (const Case& k : std::vector<Case>{
           {"same key again: next", {{"a", 0}, {"a", 100}, {"a", 100}}, {"s:a", "n:a", "n:a"}},
           {"different keys build up", {{"a", 0}, {"b", 100}}, {"s:a", "s:ab"}},
           {"after 1.5 s the buffer restarts", {{"a", 0}, {"b", 2000}}, {"s:a", "s:b"}},
           {"exactly 1.5 s still continues", {{"a", 0}, {"b", 1500}}, {"s:a", "s:ab"}},
           {"case is ignored", {{"A", 0}, {"a", 100}}, {"s:a", "n:a"}},
           {"only a one-character buffer turns into next", {{"a", 0}, {"b", 100}, {"b", 100}}, {"s:a", "s:ab", "s:abb"}},
           {"non-ASCII letters", {{"É", 0}, {"é", 100}}, {"s:é", "n:é"}},
       }) {
    Typing t;
    for (auto& [text, ms] : k.keys) t.type(text, ms);
    EXPECT_EQ(t.calls, k.expect) << k.what;
  }
}

TEST(TypeAhead, ControlKeysNeitherChangeTheBufferNorSearch) {
  Typing t;
  t.type("a");
  for (const char* key : {"\r", "\t", "\b", "\x1b", "\x7f", "\xc2\x85", ""}) t.type(key);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"s:a"}));
  EXPECT_EQ(t.buffer.buffer(), "a");
  EXPECT_FALSE(app::models::isSearchText("\xff"));  // not UTF-8
  EXPECT_TRUE(app::models::isSearchText(" "));
}

TEST(CountDown, DisabledForSixTicksAfterAPressThenBackToItsLabel) {
  ManualScheduler sched;
  app::models::CountDown cd(sched);
  int runs = 0;
  EXPECT_EQ(cd.text("Test"), "Test");
  cd.press([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  std::vector<std::string> shown{cd.text("Test")};
  for (int i = 0; i < 6; ++i) {
    cd.press([&] { ++runs; });  // disabled: ignored
    sched.advance(Millis(1000));
    shown.push_back(cd.text("Test"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"5 s", "4 s", "3 s", "2 s", "1 s", "0 s", "Test"}));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(cd.enabled());
  EXPECT_EQ(sched.pending(), 0u) << "the timer stopped";
}

TEST(CountDown, DestroyingTheControlStopsItsTimer) {
  ManualScheduler sched;
  {
    app::models::CountDown cd(sched);
    cd.press({});
    EXPECT_EQ(sched.pending(), 1u);
  }
  EXPECT_EQ(sched.pending(), 0u);
}

TEST(RefreshTurns, PressesAndEachRiseOfTheLoadingFlagAddATurn) {
  app::Observable<bool> loading(false);
  app::models::RefreshTurns turns(loading);
  loading.set(true);
  loading.set(false);
  loading.set(true);
  EXPECT_EQ(turns.turns().get(), 2.0);
  turns.onTurnEnd();  // still loading: another turn
  EXPECT_EQ(turns.turns().get(), 3.0);
  turns.addTurn();  // a press
  EXPECT_EQ(turns.turns().get(), 4.0);
  loading.set(false);
  turns.onTurnEnd();
  EXPECT_EQ(turns.turns().get(), 4.0);
  // Not shown: the flag rising adds nothing.
  turns.setMounted(false);
  loading.set(true);
  EXPECT_EQ(turns.turns().get(), 4.0);

  // Without a flag only presses turn it.
  app::models::RefreshTurns pressed;
  pressed.addTurn();
  pressed.onTurnEnd();
  EXPECT_EQ(pressed.turns().get(), 1.0);
}

TEST(TurnAnimation, MovesToItsTargetIn200MsFromWhereItIsDrawn) {
  app::models::TurnAnimation a;
  EXPECT_EQ(a.at(0), 0.0);
  a.setTarget(1, 1000);
  struct Case {
    std::int64_t now;
    double turns;
  };
  for (const Case& c : {Case{1000, 0.0}, Case{51000, 0.25}, Case{101000, 0.5}, Case{201000, 1.0}, Case{900000, 1.0}}) {
    EXPECT_DOUBLE_EQ(a.at(c.now), c.turns) << c.now;
  }
  // A second turn half way through starts from the angle drawn then.
  a.setTarget(2, 101000);
  EXPECT_DOUBLE_EQ(a.at(101000), 0.5);
  EXPECT_DOUBLE_EQ(a.at(201000), 1.25);
  EXPECT_FALSE(a.finishedAt(300000));
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(a.finishedAt(301000));
  EXPECT_FALSE(a.finishedAt(302000));  // told once
  EXPECT_EQ(a.at(400000), 2.0);
  a.setTarget(2, 500000);  // the same target: nothing moves
  EXPECT_FALSE(a.running());
}

}  // namespace
