// Shared per-peer holders, the timed event queue, the session records and
// the quality monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"
#include "models/event_loop.h"

namespace app::testing {
namespace {

using ::testing::ElementsAre;

TEST(SharedStateHolders, InitResetsAllButPrivacyAndRemoveIsQuiet) {
  SharedStates s;
  EXPECT_NO_THROW(shared_state::removeSharedStates(s, "p"));
  shared_state::initSharedStates(s, "p");
  EXPECT_TRUE(shared_state::KeyboardEnabledState.find(s, "p").get());
  shared_state::PrivacyModeState.find(s, "p").set("impl");
  shared_state::BlockInputState.find(s, "p").set(true);
  shared_state::UnreadChatCountState.find(s, "p").set(3);
  shared_state::initSharedStates(s, "p");
  EXPECT_EQ(shared_state::PrivacyModeState.find(s, "p").get(), "impl");
  EXPECT_FALSE(shared_state::BlockInputState.find(s, "p").get());
  EXPECT_EQ(shared_state::UnreadChatCountState.find(s, "p").get(), 0);
  EXPECT_EQ(shared_state::ZoomCursorOption.tag("p"), shared_state::peerBoolOptionTag("zoom-cursor", "p"));
  shared_state::removeSharedStates(s, "p");
  EXPECT_THROW(shared_state::FingerprintState.find(s, "p"), SharedStateMissing);
  EXPECT_EQ(s.size(), 0u);
  shared_state::initRemoteCount(s);
  s.find<std::int64_t>(shared_state::kRemoteCountTag).set(4);
  shared_state::initRemoteCount(s);
  EXPECT_EQ(s.find<std::int64_t>(shared_state::kRemoteCountTag).get(), 1);
}

// A queue whose hooks record what happens.
class TestLoop : public utils::BaseEventLoop<std::string, int> {
 public:
  using BaseEventLoop::BaseEventLoop;
  std::vector<std::string> log;

 protected:
  Task<void> onPreConsume(const Event& e) override {
    log.push_back("pre " + e.type);
    co_return;
  }
  Task<void> onEventsClear() override {
    log.push_back("clear");
    co_return;
  }
};

TEST(TimedEventQueue, HandlesEventsInOrderOnePerRunAndSurvivesFailures) {
  ManualScheduler sched;
  LogCapture captured;
  TestLoop loop(sched);
  auto event = [&](std::string type) {
    TestLoop::Event e;
    e.type = type;
    e.data = 1;
    e.findCallback = [&loop](const std::string& t) -> std::optional<TestLoop::Event::Callback> {
      if (t == "gone") return std::nullopt;  // its model went away
      return [&loop, t](const int&) -> Task<void> {
        if (t == "throws") throw std::runtime_error("callback failed");
        loop.log.push_back("run " + t);
        co_return;
      };
    };
    return e;
  };
  loop.onReady();
  loop.add(event("a"));
  loop.add(event("throws"));
  loop.add(event("gone"));
  loop.add(event("b"));
  sched.advance(Millis(100));
  EXPECT_THAT(loop.log, ElementsAre("pre a", "run a", "pre throws", "pre gone", "pre b", "run b", "clear"));
  EXPECT_EQ(captured.count("callback failed"), 1u);
  EXPECT_TRUE(loop.timerRunning());
  loop.add(event("c"));
  sched.advance(Millis(100));
  EXPECT_EQ(loop.log.back(), "clear");
  EXPECT_EQ(loop.log[loop.log.size() - 2], "run c");

  loop.close();
  loop.add(event("d"));
  sched.advance(Millis(1000));
  EXPECT_EQ(loop.pending(), 1u);
  EXPECT_FALSE(loop.timerRunning());
}

TEST(SessionRecords, DisplaysAndTheirRectangles) {
  PeerInfo pi;
  Display a{0, 0, 1920, 1080, false, 1920, 1080, 1.5};
  Display b{1920, 0, 2880, 1620, false, 1920, 1080, 1.5};
  pi.setDisplays({a, b});
  EXPECT_FALSE(a.isOriginalResolution());
  EXPECT_TRUE(b.isOriginalResolution());
  Display c = a;
  c.scale = 0.5;
  c.originalWidth = 5;
  EXPECT_EQ(a, c);  // scale and original size do not count
  pi.currentDisplay = -1;
  EXPECT_FALSE(pi.tryGetDisplayIfNotAllDisplay());
  EXPECT_FALSE(pi.getDisplayRect(-1));
  EXPECT_EQ(pi.getDisplayRect(1), (Rect{1920, 0, 4800, 1620}));
  EXPECT_EQ(pi.getCurDisplays().size(), 2u);
  pi.setDisplays({c});
  EXPECT_DOUBLE_EQ(pi.scaleOfDisplay(0), 1.0);
  EXPECT_EQ(versionCmp("1.1.9", "1.2.0"), -1);
  EXPECT_EQ(versionCmp("1.2", "1.2.0"), 0);
  // A peer's part too long for a number is the newest, never a wrapped one.
  EXPECT_EQ(versionCmp("99999999999999999999", "1.4.8"), 1);
  EXPECT_EQ(versionCmp("1.99999999999999999999", "1.18446744073709551615"), 0);
  EXPECT_EQ(versionCmp("1.4.99999999999999999999", "1.5"), -1);
}

TEST(SessionRecords, CachedPeerDataTextForm) {
  CachedPeerData d;
  d.peerInfo = {{"version", "1.4.0"}};
  (*d.permissions)["keyboard"] = true;
  d.secure = true;
  d.direct = std::nullopt;
  d.streamType = "tcp";
  const std::string text = d.toString();
  EXPECT_EQ(text.substr(0, 22), R"({"updatePrivacyMode":{)");
  auto back = CachedPeerData::fromString(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peerInfo, d.peerInfo);
  EXPECT_TRUE(back->permissions->at("keyboard"));
  EXPECT_EQ(back->secure, true);
  EXPECT_FALSE(back->direct);

  LogCapture log;
  Json noStream = Json::parse(text);
  noStream.erase("streamType");
  EXPECT_FALSE(CachedPeerData::fromString(noStream.dump()));
  Json noSecure = Json::parse(text);
  noSecure.erase("secure");
  auto s = CachedPeerData::fromString(noSecure.dump());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->secure);
  EXPECT_FALSE(CachedPeerData::fromString("{"));
  EXPECT_EQ(log.count("Failed to parse CachedPeerData: "), 2u);
}

TEST(QualityMonitor, FiguresFromTheirEvent) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(3, 0));
  auto& q = r.ffi->qualityMonitorModel();
  auto notified = q.notifications();
  r.event({{"name", "update_quality_status"}, {"delay", "20ms"}});
  EXPECT_EQ(q.data().delay, "20ms");
  EXPECT_FALSE(q.data().speed);
  EXPECT_EQ(q.notifications(), notified + 1);

  r.event({{"name", "update_quality_status"}, {"fps", R"({"1":30})"}});
  EXPECT_FALSE(q.data().fps);  // display 0 is shown
  r.ffi->ffiModel().pi().currentDisplay = -1;
  r.event({{"name", "update_quality_status"}, {"fps", R"({"0":60,"2":15})"}});
  EXPECT_EQ(q.data().fps, "60 0 15");

  notified = q.notifications();
  r.event({{"name", "update_quality_status"}, {"speed", 5}, {"fps", R"({"0":1})"}});
  EXPECT_EQ(q.data().fps, "60 0 15");
  EXPECT_EQ(q.notifications(), notified);

  r.core.toggles["show-quality-monitor"] = true;
  q.checkShowQualityMonitor("sid").detach();
  r.sched.run_pending();
  EXPECT_TRUE(q.show());
}

TEST(Elevation, WindowsPeerWithoutSasCanBeAskedUntilThePortableServiceRuns) {
  Rig r;
  r.start();
  Json pi = Rig::peerInfo(1);
  pi["platform"] = "Windows";
  pi["sas_enabled"] = "true";
  r.event(pi);
  EXPECT_FALSE(r.ffi->elevationModel().canElevate);
  pi["sas_enabled"] = "false";
  r.event(pi);
  EXPECT_TRUE(r.ffi->elevationModel().canElevate);
  r.event({{"name", "portable_service_running"}, {"running", "true"}});
  EXPECT_TRUE(r.ffi->elevationModel().running);
}

}  // namespace
}  // namespace app::testing
