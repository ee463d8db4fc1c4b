// The toolbar's docking: stored doubles, the drag geometry, the docking sync
// against the stored options (also while a drag or a newer sync intervenes)
// and the commit of a drag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/common/scheduler.h"
#include "fake_toolbar_calls.h"
#include "models/toolbar_docking.h"

namespace {

using namespace app::models;
using toolbartest::FakeToolbarCalls;

TEST(ToolbarStoredDoubles, ParseLenientlyRejectNonFiniteAndWriteShortestWithPointZero) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0.5", 0.5},   {" 0.25\n", 0.25}, {"1", 1.0},   {"+0.75", 0.75},     {"1e-1", 0.1},
      {"", {}},       {"  ", {}},        {"nan", {}},  {"inf", {}},         {"-infinity", {}},
      {"0.5x", {}},   {"abc", {}},       {"1e999", {}}, {"0,5", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStoredDouble(c.text), c.want) << c.text;

  EXPECT_EQ(formatStoredDouble(0.5), "0.5");
  EXPECT_EQ(formatStoredDouble(1.0), "1.0");
  EXPECT_EQ(formatStoredDouble(0.0), "0.0");
  EXPECT_EQ(formatStoredDouble(0.1), "0.1");
  for (double v : {1.0 / 3, 0.8, 2e-7, 123456.0}) EXPECT_EQ(parseStoredDouble(formatStoredDouble(v)), v) << v;
}

TEST(ToolbarGeometry, EdgesBoundsSizesAndOffsets) {
  EXPECT_EQ(edgeFromText("left"), ToolbarEdge::left);
  EXPECT_EQ(edgeFromText("bottom"), ToolbarEdge::bottom);
  for (const char* bad : {"Left", "", "middle", " top"}) EXPECT_EQ(edgeFromText(bad), ToolbarEdge::top) << bad;

  // Missing bounds are 0 and 1; a left above the right, or a bound outside
  // [0, 1], is no usable range: the whole edge.
  EXPECT_EQ(dragBounds({}, {}), (FractionBounds{0, 1}));
  EXPECT_EQ(dragBounds(0.25, {}), (FractionBounds{0.25, 1}));
  EXPECT_EQ(dragBounds(0.9, 0.1), (FractionBounds{0, 1}));
  EXPECT_EQ(dragBounds(-2, 0.5), (FractionBounds{0, 1}));
  EXPECT_EQ(dragBounds(0.2, 7), (FractionBounds{0, 1}));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::bottom, {0.2, 0.8}), (FractionBounds{0.2, 0.8}));
  EXPECT_EQ(fractionBoundsForEdge(ToolbarEdge::left, {0.2, 0.8}), (FractionBounds{0, 1}));

  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::top, "0.3", true, ""), "0.3");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::left, "0.3", true, ""), "0.5");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::left, "0.3", true, "0.9"), "0.9");
  EXPECT_EQ(toolbarRawFraction(ToolbarEdge::top, "", false, "0.9"), "0.5");

  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::top, std::nullopt), (ToolbarSize{360, 40}));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::right, std::nullopt), (ToolbarSize{40, 360}));
  EXPECT_EQ(toolbarSizeForEdge(ToolbarEdge::left, ToolbarSize{400, 40}), (ToolbarSize{40, 400}));

  const ToolbarSize win{1000, 800}, bar{400, 40}, side{40, 400};
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::top, win, bar, 0.5), (ToolbarPoint{300, 0}));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::bottom, win, bar, 1.0), (ToolbarPoint{600, 760}));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::right, win, side, 0.5), (ToolbarPoint{960, 200}));
  EXPECT_EQ(toolbarOffsetForEdge(ToolbarEdge::left, win, side, 0.0), (ToolbarPoint{0, 0}));
}

TEST(ToolbarGeometry, AlignedDragFractionAndNearestEdge) {
  // pos, grab, min, window, max, toolbar -> fraction
  struct Case {
    double pos, grab, lo, win, hi, bar, want;
  } cases[] = {
      {650, 50, 0, 1000, 1, 400, 1.0},    // the grabbed point follows the pointer
      {500, 50, 0, 1000, 1, 400, 0.75},
      {650, 50, 0, 1000, 0.8, 400, 0.8},  // the right bound
      {10, 50, 0.2, 1000, 1, 400, 0.2},   // the left bound
      {300, 0, 0, 300, 1, 400, 0.5},      // does not fit: centred
      {300, 0, 0.7, 300, 1, 400, 0.7},    // ... unless the bounds exclude 0.5
      {300, 0, 0, 300, 0.3, 400, 0.3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(fractionForAlignedDrag(c.pos, c.grab, c.lo, c.win, c.hi, c.bar), c.want) << c.pos << " " << c.hi;
  }

  const ToolbarSize win{1000, 800};
  // Preview top, pointer 100 below the top: the preview keeps a 50 margin.
  EXPECT_EQ(nearestToolbarEdge({60, 100}, win, true, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::top);
  EXPECT_EQ(nearestToolbarEdge({40, 100}, win, true, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::left);
  EXPECT_EQ(nearestToolbarEdge({40, 80}, win, true, ToolbarEdge::top, ToolbarEdge::left), ToolbarEdge::left);
  EXPECT_EQ(nearestToolbarEdge({100, 40}, win, true, ToolbarEdge::top, ToolbarEdge::left), ToolbarEdge::top);
  // Equal distances, no preview among them: the earlier of top, right, bottom, left.
  EXPECT_EQ(nearestToolbarEdge({500, 400}, {1000, 800}, true, ToolbarEdge::top, std::nullopt), ToolbarEdge::top);
  EXPECT_EQ(nearestToolbarEdge({30, 770}, win, true, ToolbarEdge::top, std::nullopt), ToolbarEdge::bottom);
  // Without multi-edge docking the edge never changes.
  EXPECT_EQ(nearestToolbarEdge({0, 400}, win, false, ToolbarEdge::top, ToolbarEdge::top), ToolbarEdge::top);
}

// One toolbar view's docking over the stand-in.
struct Dock {
  explicit Dock(std::string sid, bool peerInfo = true) : sid(std::move(sid)), peerInfo(peerInfo) {}
  std::shared_ptr<ToolbarDocking> make() {
    d = ToolbarDocking::create(calls, sched, sid, [this] { return peerInfo; });
    return d;
  }
  void start() {
    const bool force = d->applyCacheAtStart();
    d->sync(force).detach();
    sched.run_pending();
  }
  FakeToolbarCalls calls;
  app::ManualScheduler sched;
  std::string sid;
  bool peerInfo;
  std::shared_ptr<ToolbarDocking> d;
};

int nextSession = 0;
std::string freshSession() { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++nextSession); }

TEST(ToolbarDockingSync, StoredOptionsGiveEdgeAndFraction) {
  struct Case {
    const char* name;
    bool multi;
    std::map<std::string, std::string> peer, local;
    ToolbarEdge edge;
    double fraction;
    std::vector<std::string> writes;
  } cases[] = {
      {"nothing stored", false, {}, {}, ToolbarEdge::top, 0.5,
       {"peer remote-menubar-edge=top", "peer remote-menubar-frac=0.5"}},
      {"multi off keeps top whatever the stored edge", false,
       {{"remote-menubar-edge", "right"}, {"remote-menubar-drag-x", "0.25"}}, {}, ToolbarEdge::top, 0.25,
       {"peer remote-menubar-edge=top", "peer remote-menubar-frac=0.25"}},
      {"left, no fraction", true, {{"remote-menubar-edge", "left"}}, {}, ToolbarEdge::left, 0.5, {}},
      {"top takes drag-x without a fraction", true,
       {{"remote-menubar-edge", "top"}, {"remote-menubar-drag-x", "0.3"}}, {}, ToolbarEdge::top, 0.3, {}},
      {"an edge word in capitals is top", true, {{"remote-menubar-edge", "Left"}}, {}, ToolbarEdge::top, 0.5, {}},
      {"top clamps to drag-right", true, {{"remote-menubar-edge", "top"}, {"remote-menubar-frac", "0.95"}},
       {{"remote-menubar-drag-right", "0.8"}}, ToolbarEdge::top, 0.8, {}},
      {"the side edges ignore the drag bounds", true,
       {{"remote-menubar-edge", "left"}, {"remote-menubar-frac", "0.95"}}, {{"remote-menubar-drag-right", "0.8"}},
       ToolbarEdge::left, 0.95, {}},
      {"unreadable fraction", true, {{"remote-menubar-edge", "bottom"}, {"remote-menubar-frac", "nan"}}, {},
       ToolbarEdge::bottom, 0.5, {}},
      {"out of range fraction", true, {{"remote-menubar-edge", "right"}, {"remote-menubar-frac", "7.5"}}, {},
       ToolbarEdge::right, 1.0, {}},
      {"crossed drag bounds mean the whole edge", true,
       {{"remote-menubar-edge", "top"}, {"remote-menubar-frac", "0.95"}},
       {{"remote-menubar-drag-left", "0.9"}, {"remote-menubar-drag-right", "0.1"}}, ToolbarEdge::top, 0.95, {}},
  };
  for (const auto& c : cases) {
    Dock t(freshSession());
    t.calls.peer = c.peer;
    t.calls.local = c.local;
    if (c.multi) t.calls.local["allow-multi-edge-toolbar-dock"] = "Y";
    t.make();
    t.start();
    EXPECT_TRUE(t.d->dockingReady.get()) << c.name;
    EXPECT_EQ(t.d->edge.get(), c.edge) << c.name;
    EXPECT_DOUBLE_EQ(t.d->fraction.get(), c.fraction) << c.name;
    EXPECT_EQ(t.calls.log, c.writes) << c.name;
  }
}

TEST(ToolbarDockingSync, MultiEdgeSettingChangesAgainstTheCache) {
  // Docked on the right with multi-edge docking; the setting goes off: the
  // cache is skipped, the next view docks at the top and stores "top".
  const std::string sid = freshSession();
  {
    Dock t(sid);
    t.calls.local["allow-multi-edge-toolbar-dock"] = "Y";
    t.calls.peer = {{"remote-menubar-edge", "right"}, {"remote-menubar-frac", "0.2"}};
    t.make();
    t.start();
    ASSERT_EQ(t.d->edge.get(), ToolbarEdge::right);
  }
  {
    Dock t(sid);
    t.calls.peer = {{"remote-menubar-edge", "right"}, {"remote-menubar-frac", "0.2"}};
    t.make();
    EXPECT_TRUE(t.d->applyCacheAtStart());  // stale: forced sync, nothing shown yet
    EXPECT_FALSE(t.d->dockingReady.get());
    t.d->sync(true).detach();
    EXPECT_EQ(t.d->edge.get(), ToolbarEdge::top);
    EXPECT_EQ(t.calls.peer["remote-menubar-edge"], "top");
  }
  // The cache now says multi-edge off at the top, 0.5. Turning the setting on
  // reuses that place and writes it to the peer's options.
  {
    Dock t(sid);
    t.calls.local["allow-multi-edge-toolbar-dock"] = "Y";
    t.calls.peer = {{"remote-menubar-edge", "left"}};
    t.make();
    EXPECT_FALSE(t.d->applyCacheAtStart());
    EXPECT_TRUE(t.d->dockingReady.get());  // shown at once from the cache
    t.d->sync(false).detach();
    EXPECT_EQ(t.d->edge.get(), ToolbarEdge::top);
    EXPECT_EQ(t.calls.log, (std::vector<std::string>{"peer remote-menubar-edge=top", "peer remote-menubar-frac=0.5"}));
  }
}

TEST(ToolbarDockingSync, DragsDisposalAndMissingPeerInfoStopASyncInFlight) {
  // A drag that starts while the options are read: the result is dropped,
  // the sync runs again after the drag, and the dropped position wins.
  {
    Dock t(freshSession());
    t.calls.local["allow-multi-edge-toolbar-dock"] = "Y";
    t.calls.peer = {{"remote-menubar-edge", "right"}};
    t.make();
    t.start();
    ASSERT_EQ(t.d->edge.get(), ToolbarEdge::right);
    t.calls.peer["remote-menubar-edge"] = "bottom";
    t.calls.holdGets = true;
    t.d->sync(true).detach();
    t.d->dragStart({1000, 800});
    t.calls.release();
    t.calls.release();
    t.calls.release();
    EXPECT_EQ(t.d->edge.get(), ToolbarEdge::right);  // the read was dropped
    EXPECT_TRUE(t.d->syncPending());
    t.d->dragUpdate({10, 400}, {1000, 800});
    t.calls.holdGets = false;
    t.d->dragEnd();
    EXPECT_EQ(t.d->edge.get(), ToolbarEdge::left);
    t.sched.run_pending();  // the deferred sync: the cache is current now
    EXPECT_EQ(t.d->edge.get(), ToolbarEdge::left);
    EXPECT_FALSE(t.d->syncPending());
    EXPECT_EQ(t.calls.peer["remote-menubar-edge"], "left");
  }
  // The view goes while the sync waits: nothing applied, nothing written.
  {
    Dock t(freshSession());
    t.calls.holdGets = true;
    t.make();
    t.start();
    t.d->dispose();
    t.calls.release();
    t.calls.release();
    EXPECT_FALSE(t.d->dockingReady.get());
    EXPECT_TRUE(t.calls.log.empty());
    t.d.reset();  // and a view destroyed outright
  }
  // No cache and no peer information yet: nothing shown until a later sync.
  {
    Dock t(freshSession(), false);
    t.make();
    t.start();
    EXPECT_FALSE(t.d->dockingReady.get());
    t.peerInfo = true;
    t.d->sync(false).detach();
    EXPECT_TRUE(t.d->dockingReady.get());
  }
}

TEST(ToolbarDrag, GrabFollowsThePointerAndTheDropIsStored) {
  struct Case {
    const char* name;
    bool multi;
    std::map<std::string, std::string> local;
    ToolbarPoint press, to;
    ToolbarEdge edge;
    double fraction;
  } cases[] = {
      {"along the top", false, {}, {350, 20}, {650, 20}, ToolbarEdge::top, 1.0},
      {"stops at drag-right", false, {{"remote-menubar-drag-right", "0.8"}}, {350, 20}, {650, 20}, ToolbarEdge::top,
       0.8},
      {"multi-edge off never leaves the top", false, {}, {350, 20}, {5, 400}, ToolbarEdge::top, 0.0},
      {"to the left edge", true, {}, {350, 20}, {8, 300}, ToolbarEdge::left, (300.0 - 50) / 400},
  };
  for (const auto& c : cases) {
    Dock t(freshSession());
    t.calls.local = c.local;
    if (c.multi) t.calls.local["allow-multi-edge-toolbar-dock"] = "Y";
    t.make();
    t.start();
    t.calls.log.clear();
    t.d->loadDragBounds();
    t.d->measuredSize.set(ToolbarSize{400, 40});
    t.d->pointerDown(c.press);
    t.d->dragStart({1000, 800});
    EXPECT_TRUE(t.d->dragging.get());
    t.d->dragUpdate(c.to, {1000, 800});
    EXPECT_EQ(t.d->previewEdge.get(), c.edge) << c.name;
    t.d->dragEnd();
    EXPECT_FALSE(t.d->dragging.get());
    EXPECT_FALSE(t.d->previewEdge.get().has_value());
    EXPECT_EQ(t.d->edge.get(), c.edge) << c.name;
    EXPECT_DOUBLE_EQ(t.d->fraction.get(), c.fraction) << c.name;
    EXPECT_EQ(t.calls.peer["remote-menubar-edge"], edgeName(c.edge)) << c.name;
    EXPECT_EQ(parseStoredDouble(t.calls.peer["remote-menubar-frac"]), c.fraction) << c.name;
    // drag-x is the multi-edge-off position only.
    EXPECT_EQ(t.calls.peer.count("remote-menubar-drag-x") == 1, !c.multi) << c.name;
    const auto cached = cachedDockingOptions(t.sid);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->edge, c.edge);
  }
}

TEST(ToolbarDrag, BoundsAreLoadedOrResetAndADragWithoutMovesStoresThePlaceAgain) {
  Dock t(freshSession());
  t.calls.local = {{"remote-menubar-drag-left", "0.25"}, {"remote-menubar-drag-right", "garbage"}};
  t.make();
  t.start();
  t.calls.log.clear();
  t.d->loadDragBounds();
  EXPECT_EQ(t.d->drag(), (FractionBounds{0.25, 1.0}));
  EXPECT_EQ(t.calls.log, std::vector<std::string>{"local remote-menubar-drag-right=1.0"});

  t.calls.log.clear();
  t.d->dragStart({1000, 800});
  t.d->dragEnd();
  EXPECT_EQ(t.calls.log, (std::vector<std::string>{"peer remote-menubar-edge=top", "peer remote-menubar-frac=0.5",
                                                   "peer remote-menubar-drag-x=0.5"}));
}

}  // namespace
