// The window state of one engine: full screen, maximized, resize edges and
// border, the tab strip, remembered resolutions and the input source.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/common/debug_print.h"
#include "fake_core.h"
#include "models/state_model.h"

namespace app::models {
namespace {

using testing::FakeCore;

// The state's visible window facts in one line.
std::string facts(const StateGlobal& s) {
  // Full screen is tested first because the window can be maximized underneath it; "max" therefore
  // means maximized and not full screen. The sizes are cut to whole numbers to keep the line
  // short.
  return std::string(s.fullscreen().get() ? "full" : s.isMaximized().get() ? "max" : "win") +
         " edge=" + std::to_string(static_cast<int>(s.resizeEdgeSize().get())) +
         " border=" + std::to_string(static_cast<int>(s.windowBorderWidth().get())) +
         " tabs=" + (s.showTabBar().get() ? "shown" : "hidden") +
         " bar=" + std::to_string(static_cast<int>(s.tabBarHeight()));
}

// Gives each test a fresh state, with the native window calls and the debug lines recorded in two
// lists.
class AppStateGlobal : public ::testing::Test {
 protected:
  AppStateGlobal() {
    // The sink is shared by the process and this lambda refers to the fixture, so the former sink
    // is kept for putting back.
    previous_ = set_debug_print_sink([this](const std::string& l) { log.push_back(l); });
    state.setNativeWindow(&window_);
  }
  // The destructor body runs before the members go, so the sink is replaced while the list it
  // writes to still exists.
  ~AppStateGlobal() override { set_debug_print_sink(previous_); }

  StateGlobal state;
  std::vector<std::string> native;
  std::vector<std::string> log;

 private:
  struct Recorder : NativeFullscreen {
    explicit Recorder(std::vector<std::string>& out) : out(out) {}
    void setFullscreen(std::int64_t id, bool on) override { out.push_back(std::to_string(id) + (on ? " enter" : " leave")); }
    // A reference to the fixture's list, which is declared earlier and therefore outlives the
    // recorder.
    std::vector<std::string>& out;
  };
  Recorder window_{native};
  DebugPrintSink previous_;
};

TEST_F(AppStateGlobal, StartsWindowedWithoutAnId) {
  // -1 stands for a window that has not been given an id yet.
  EXPECT_EQ(state.windowId(), -1);
  EXPECT_EQ(facts(state), "win edge=5 border=1 tabs=shown bar=28");
  EXPECT_FALSE(state.isMinimized());
  EXPECT_FALSE(state.isFocused().get());
  EXPECT_FALSE(state.portraitLayout().get());
  EXPECT_EQ(state.svcStatus().get(), SvcStatus::notReady);
  EXPECT_EQ(state.videoConnCount().get(), 0);
  EXPECT_TRUE(state.relativeMouseModeState().get().empty());
  // A state made with false starts without a resize edge, where the fixture's state has 5.
  EXPECT_EQ(StateGlobal(false).resizeEdgeSize().get(), 0.0);
}

TEST_F(AppStateGlobal, TransitionsBetweenWindowedMaximizedAndFullScreen) {
  // This id is the number at the front of each recorded native call.
  state.setWindowId(3);
  // Each step: the action and the facts after it.
  const std::vector<std::pair<std::function<void()>, std::string>> steps = {
      {[&] { state.setMaximized(true); }, "max edge=0 border=0 tabs=shown bar=28"},
      {[&] { state.setMaximized(false); }, "win edge=5 border=1 tabs=shown bar=28"},
      {[&] { state.setMaximized(true); }, "max edge=0 border=0 tabs=shown bar=28"},
      {[&] { state.setFullscreen(true); }, "full edge=0 border=0 tabs=hidden bar=0"},
      // Maximize changes are ignored in full screen, the border included.
      {[&] { state.setMaximized(false); }, "full edge=0 border=0 tabs=hidden bar=0"},
      // Leaving full screen while maximized: edge 0, border 1.
      {[&] { state.setFullscreen(false); }, "max edge=0 border=1 tabs=shown bar=28"},
      {[&] { state.setMaximized(false); }, "win edge=5 border=1 tabs=shown bar=28"},
      {[&] { state.setResizable(false); }, "win edge=0 border=1 tabs=shown bar=28"},
      {[&] { state.setFullscreen(true, /*procWnd=*/false); }, "full edge=0 border=0 tabs=hidden bar=0"},
      {[&] { state.setFullscreen(false); }, "win edge=0 border=1 tabs=shown bar=28"},
      {[&] { state.setResizable(true); }, "win edge=5 border=1 tabs=shown bar=28"},
  };
  // The steps run on one state, so each expectation depends on the steps before it, and a new step
  // in the middle can change the later ones.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].first();
    EXPECT_EQ(facts(state), steps[i].second) << "step " << i;
  }
  // The native window followed every change but the one made with procWnd
  // false.
  EXPECT_EQ(native, (std::vector<std::string>{"3 enter", "3 leave", "3 leave"}));
  // Three maximize changes came before the first full screen, so a first line about full screen
  // shows that they printed nothing.
  EXPECT_EQ(log.front(), "fullscreen: true, resizeEdgeSize: 0.0");
}

TEST_F(AppStateGlobal, FullScreenTwiceAsksTheNativeWindowOnceAndNotifiesOnce) {
  // The flag and the resize edge are counted separately, because a second request could leave one
  // alone and still notify the other.
  int changes = 0;
  auto sub = state.fullscreen().listen([&](const bool&) { ++changes; });
  int edges = 0;
  auto edge_sub = state.resizeEdgeSize().listen([&](const double&) { ++edges; });
  state.setFullscreen(true);
  // The state is full screen already, so neither the native window nor a listener may hear of this
  // call.
  state.setFullscreen(true);
  EXPECT_EQ(native.size(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(edges, 1);
  // The border follows maximize even when the flag did not change.
  state.setFullscreen(false);
  state.setMaximized(false);
  EXPECT_EQ(state.windowBorderWidth().get(), 1.0);
}

TEST_F(AppStateGlobal, RemembersResolutionsPerPeerAndDisplay) {
  EXPECT_EQ(state.getLastResolutionGroupValue("p", 0), std::nullopt);
  state.setLastResolutionGroupValue("p", 0, "1920x1080");
  // Storing no value reads the same as never having stored one.
  state.setLastResolutionGroupValue("p", 1, std::nullopt);
  state.setLastResolutionGroupValue("q", 0, "800x600");
  EXPECT_EQ(state.getLastResolutionGroupValue("p", 0), "1920x1080");
  EXPECT_EQ(state.getLastResolutionGroupValue("p", 1), std::nullopt);
  // Clears every display of this peer at once; the same display number of peer "q" keeps its
  // value.
  state.resetLastResolutionGroupValues("p");
  EXPECT_EQ(state.getLastResolutionGroupValue("p", 0), std::nullopt);
  EXPECT_EQ(state.getLastResolutionGroupValue("q", 0), "800x600");
}

TEST_F(AppStateGlobal, InputSourceIsCachedUntilForcedOrSet) {
  ManualScheduler s;
  FakeCore core(s);
  state.setCore(&core);
  core.inputSource = "Input source 1";
  EXPECT_EQ(state.getInputSource(), "Input source 1");
  core.inputSource = "Input source 2";
  // The core has changed meanwhile, but the first answer is still used.
  EXPECT_EQ(state.getInputSource(), "Input source 1");
  // Forcing asks the core again and also replaces the kept value, as the check after the set call
  // shows.
  EXPECT_EQ(state.getInputSource(/*force=*/true), "Input source 2");

  Task<void> set = state.setInputSource("sid", "Input source 1");
  EXPECT_EQ(state.inputSource(), "Input source 2");  // only after the core answered
  // The core's reply arrives here, and only then does the kept value change.
  s.run_pending();
  EXPECT_TRUE(set.done());
  EXPECT_EQ(state.inputSource(), "Input source 1");
  EXPECT_EQ(core.calls_of("mainSetInputSource"), (std::vector<std::string>{"mainSetInputSource sid Input source 1"}));
}

TEST(AppStateGlobalLifetime, ASetInputSourceThatFinishesAfterTheWindowIsHarmless) {
  ManualScheduler s;
  FakeCore core(s);
  auto state = std::make_unique<StateGlobal>();
  state->setCore(&core);
  // Nobody waits for the task; detached, it goes on without a handle.
  state->setInputSource("sid", "x").detach();
  // The state is destroyed while the core still owes its reply, so whatever runs afterwards must
  // not touch it.
  state.reset();
  s.run_pending();  // the reply arrives for a window that is gone
  // Reading the source back would need the state, so the call has to end before that point.
  EXPECT_TRUE(core.calls_of("mainGetInputSource").empty());
}

}  // namespace
}  // namespace app::models
