// The session's custom scale: the stored percent read leniently, the slider's
// mapping, the control that applies a change once the user paused, and the
// canvas drawing at that scale. The core's calls go to recording stand-ins
// (a real session needs a peer); time runs on a manual scheduler.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "../app_session_models/recording_bridge.h"
#include "fake_toolbar_calls.h"
#include "models/toolbar_custom_scale.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using app::Millis;
using app::Task;
using app::SharedStates;
using app::ConnectionTypeStates;
namespace shared_state = app::shared_state;

TEST(CustomScale, StoredPercentsAndSliderPositions) {
  // The stored text: whole numbers clamped into 5..1000, anything else 100.
  const std::vector<std::pair<std::optional<std::string>, int>> stored = {
      {"150", 150}, {" 75 ", 75}, {"3", 5}, {"5000", 1000}, {"-20", 5}, {"abc", 100}, {"1.5", 100},
      {"", 100},    {std::nullopt, 100},   {"99999999999999999999999", 1000}, {"+40", 40}};
  for (const auto& [text, want] : stored) {
    EXPECT_EQ(parseCustomScalePercent(text), want) << text.value_or("<none>");
  }
  EXPECT_DOUBLE_EQ(percentToScale(150), 1.5);
  EXPECT_DOUBLE_EQ(percentToScale(1), 0.05);

  // 5 % at the start, 100 % at one third, 1000 % at the end, and back.
  EXPECT_DOUBLE_EQ(customScalePosOfPercent(5), 0.0);
  EXPECT_DOUBLE_EQ(customScalePosOfPercent(100), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(customScalePosOfPercent(1000), 1.0);
  EXPECT_DOUBLE_EQ(customScalePosOfPercent(2000), 1.0);
  for (int p : {5, 6, 50, 99, 100, 101, 250, 999, 1000}) {
    EXPECT_EQ(customScalePercentOfPos(customScalePosOfPercent(p)), p);
  }
  EXPECT_EQ(customScalePercentOfPos(-0.5), 5);
  EXPECT_EQ(customScalePercentOfPos(1.5), 1000);
  EXPECT_EQ(customScalePercentOfPos(std::nan("")), 5);
  // The slider rests on 100 % near one third.
  EXPECT_DOUBLE_EQ(snapCustomScalePos(1.0 / 3.0 + 0.005), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(snapCustomScalePos(1.0 / 3.0 + 0.01), 1.0 / 3.0 + 0.01);
  EXPECT_DOUBLE_EQ(snapCustomScalePos(-1), 0.0);
  EXPECT_EQ(customScaleLabel(0), "5%");
  EXPECT_EQ(customScaleLabel(1), "1000%");
}

// The toolbar's core, whose store of a session UI option can fail (a
// session that went) and which notes the session each call named.
struct ScaleCalls final : toolbartest::FakeToolbarCalls {
  bool failStore = false;
  std::set<std::string> sessions;
  Task<std::optional<std::string>> sessionGetUiOption(const std::string& sid, const std::string& k) override {
    sessions.insert(sid);
    return FakeToolbarCalls::sessionGetUiOption(sid, k);
  }
  Task<void> sessionSetUiOption(const std::string& sid, const std::string& k, const std::string& v) override {
    sessions.insert(sid);
    if (failStore) return Task<void>::ready(app::Err(std::string("no session")));
    return FakeToolbarCalls::sessionSetUiOption(sid, k, v);
  }
  Task<void> sessionSetViewStyle(const std::string& sid, const std::string& v) override {
    sessions.insert(sid);
    return FakeToolbarCalls::sessionSetViewStyle(sid, v);
  }
};

struct ControlRig {
  ManualScheduler sched;
  ScaleCalls calls;
  std::vector<int> reported;
  int canvasUpdates = 0;
  std::unique_ptr<CustomScaleControls> controls;

  explicit ControlRig(std::optional<std::string> stored, std::optional<std::string> viewStyle = "original") {
    if (stored) calls.sessionUi[kCustomScalePercentOption] = *stored;
    calls.viewStyle = viewStyle;
    CustomScaleControls::Deps d;
    d.sched = &sched;
    d.core = std::shared_ptr<app::CoreApi>(std::shared_ptr<void>(), &calls);
    d.sessionId = "sid";
    d.updateViewStyle = [this] {
      ++canvasUpdates;
      return Task<void>::ready({});
    };
    d.onScaleChanged = [this](int p) { reported.push_back(p); };
    controls = std::make_unique<CustomScaleControls>(std::move(d));
    controls->load().detach();
  }
  std::string stored() { return calls.sessionUi[kCustomScalePercentOption]; }
};

TEST(CustomScale, ControlShowsTheStoredPercentOnceLoaded) {
  struct Case {
    std::optional<std::string> stored;
    int percent;
    double pos;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 100, 1.0 / 3.0},
                                         {"12.5", 100, 1.0 / 3.0},
                                         {"2000", 1000, 1.0},
                                         {"1", 5, 0.0},
                                         {"550", 550, 1.0 / 3.0 + 450.0 / 900 * 2 / 3}}) {
    ControlRig r(c.stored);
    EXPECT_EQ(r.controls->percent(), c.percent) << c.stored.value_or("<none>");
    EXPECT_NEAR(r.controls->position(), c.pos, 1e-12);
  }
}

TEST(CustomScale, ADragStoresOnlyItsLastValueAfterThePauseAndSwitchesToCustom) {
  ControlRig r("150");
  for (double pos : {0.40, 0.45, 0.5, 0.55}) {
    r.controls->onSliderChanged(pos);
    r.sched.advance(Millis(100));
  }
  const int last = customScalePercentOfPos(0.55);
  // Every move is reported at once; nothing stored while the user moves.
  EXPECT_EQ(r.reported.size(), 4u);
  EXPECT_EQ(r.reported.back(), last);
  EXPECT_EQ(r.stored(), "150");
  EXPECT_EQ(r.canvasUpdates, 0);
  r.sched.advance(Millis(199));  // 299 ms after the last move
  EXPECT_EQ(r.stored(), "150");
  r.sched.advance(Millis(1));
  EXPECT_EQ(r.stored(), std::to_string(last));
  EXPECT_EQ(r.calls.viewStyle, "custom");
  EXPECT_EQ(r.canvasUpdates, 1);
  const std::vector<std::string> want{"session-ui custom_scale_percent=" + std::to_string(last), "view-style custom"};
  EXPECT_EQ(r.calls.log, want);
  EXPECT_EQ(r.calls.sessions, std::set<std::string>{"sid"});

  // The buttons step by one percent; a session already "custom" stays so.
  r.calls.log.clear();
  r.controls->nudgeScale(+1);
  r.controls->nudgeScale(+1);
  r.controls->nudgeScale(-1);
  r.sched.advance(Millis(300));
  EXPECT_EQ(r.stored(), std::to_string(last + 1));
  EXPECT_EQ(r.calls.log, std::vector<std::string>{"session-ui custom_scale_percent=" + std::to_string(last + 1)});
}

TEST(CustomScale, ChangesBackToTheStoredPercentAndAtTheEndsAreKept) {
  // Loaded at 150: a move to exactly 100 % is a change and is applied.
  ControlRig r("150");
  r.controls->onSliderChanged(1.0 / 3.0 + 0.004);  // snaps to 100 %
  EXPECT_EQ(r.controls->percent(), 100);
  r.sched.advance(Millis(300));
  EXPECT_EQ(r.stored(), "100");

  // At 1000 % the increase button stays at 1000.
  ControlRig top("1000");
  top.controls->nudgeScale(+1);
  EXPECT_EQ(top.controls->percent(), 1000);
  top.sched.advance(Millis(300));
  EXPECT_TRUE(top.calls.log.empty());
}

TEST(CustomScale, ClosingTheMenuRightAfterAMoveStillAppliesIt) {
  ControlRig r("100");
  r.controls->nudgeScale(+1);
  r.controls->dispose();
  r.sched.run_pending();
  EXPECT_EQ(r.stored(), "101");
  EXPECT_EQ(r.canvasUpdates, 1);
  r.controls.reset();
  r.sched.advance(Millis(1000));
  EXPECT_EQ(r.canvasUpdates, 1);
}

TEST(CustomScale, AFailedStoreSkipsTheRestAndKeepsTheShownPercent) {
  ControlRig r("100");
  r.calls.failStore = true;
  r.controls->nudgeScale(-1);
  r.sched.advance(Millis(300));
  EXPECT_EQ(r.controls->percent(), 99);
  EXPECT_EQ(r.calls.viewStyle, "original");
  EXPECT_EQ(r.canvasUpdates, 0);
}

// The canvas of a session over the recording core, whose stand-in answers
// the peer's UI options from a map.
class ScaleCore : public app::testing::RecordingCore {
 public:
  using RecordingCore::RecordingCore;
  std::map<std::string, std::string> uiOptions;
  Task<std::optional<std::string>> sessionGetUiOption(const std::string&, const std::string& k) override {
    return later<std::optional<std::string>>("sessionGetUiOption " + k,
                                             uiOptions.count(k) ? std::optional(uiOptions[k]) : std::nullopt);
  }
};

TEST(CustomScale, TheCanvasDrawsAtTheSessionsScale) {
  struct Case {
    std::string style;
    std::optional<std::string> percent;
    double ratio;  // the window's device pixel ratio
    double viewW, viewH;
    double scale, x, y;
  };
  const std::vector<Case> cases = {
      {"custom", "50", 1, 1280, 800, 0.5, 160, 130},
      {"custom", "150", 2, 1280, 800, 0.75, -80, -5},
      {"custom", "3", 1, 1280, 800, 0.05, 592, 373},
      {"custom", "abc", 1, 1920, 1080, 1.0, 0, 0},
      {"custom", std::nullopt, 1, 1920, 1080, 1.0, 0, 0},
      {"original", "50", 2, 960, 540, 0.5, 0, 0},
      {"adaptive", "50", 2, 960, 540, 0.5, 0, 0},
      {"adaptive", std::nullopt, 1, 1000, 540, 0.5, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style + " " + c.percent.value_or("<none>") + " x" + std::to_string(c.ratio));
    ManualScheduler sched;
    ScaleCore core(sched);
    SharedStates states;
    ConnectionTypeStates connTypes;
    app::testing::RecordingUi ui;
    SessionEnv env;
    env.core = &core;
    env.sched = &sched;
    env.states = &states;
    env.connTypes = &connTypes;
    env.ui = &ui;
    env.isSessionWindow = true;
    auto ffi = FFI::create(env, std::string("sid"));
    ffi->setInputModel(std::make_shared<app::testing::RecordingInput>());
    core.viewStyle = c.style;
    if (c.percent) core.uiOptions[kCustomScalePercentOption] = *c.percent;
    ffi->canvasModel().setViewSize(c.viewW, c.viewH, c.ratio);
    shared_state::initSharedStates(states, "peer1");
    connTypes.init("peer1");
    ffi->start("peer1", {});
    core.push(generated_bridge::event_to_ui::Event{
        Json{{"name", "peer_info"},
             {"version", "1.4.0"},
             {"platform", "Linux"},
             {"username", "u"},
             {"hostname", "h"},
             {"current_display", "0"},
             {"displays", Json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}).dump()}}
            .dump()});
    sched.run_pending();
    // A new percent is taken on the next update even with nothing else changed.
    const auto& cv = ffi->canvasModel();
    EXPECT_DOUBLE_EQ(cv.scale(), c.scale);
    EXPECT_DOUBLE_EQ(cv.x(), c.x);
    EXPECT_DOUBLE_EQ(cv.y(), c.y);
    if (c.style == "custom") {
      core.uiOptions[kCustomScalePercentOption] = "200";
      ffi->canvasModel().updateViewStyle().detach();
      sched.run_pending();
      EXPECT_DOUBLE_EQ(cv.scale(), 2.0 / c.ratio);
      EXPECT_TRUE(cv.imageOverflow().get());
    }
  }
}

}  // namespace
