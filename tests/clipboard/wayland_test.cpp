// The Wayland clipboard: the change source and the read/write backend over
// data-control. Against sway (headless, run as an unprivileged user, as it
// refuses root) with wl-copy and wl-paste for what a real compositor and real
// programs do; against a scripted compositor of our own (tests/support) for
// what sway cannot show: the ext protocol (sway here has only wlr), a
// compositor offering neither, a first selection that never comes, and a
// device that finishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "clipboard/access.h"
#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "data_control_compositor.h"
#include "headless_sway.h"
#include "test_support.h"

using namespace clipboard;
using namespace clipboard::clipboard_listener;
using namespace std::chrono_literals;
using cliptest::ScriptedCompositor;
using clipboard::wayland::WaylandOutcome;

namespace {

// One run of the change source on its own thread, with one subscriber.
struct SourceRun {
  std::shared_ptr<std::pair<std::mutex, Subscribers>> subs = std::make_shared<std::pair<std::mutex, Subscribers>>();
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<Readiness> ready = std::make_shared<Readiness>();
  StopSignal stop;
  std::future<WaylandOutcome> outcome;

  explicit SourceRun(const std::string& socket, bool stop_first = false) {
    subs->second["test"] = events;
    if (stop_first) stop.close();
    outcome = std::async(std::launch::async, [this, socket] {
      ClipboardListenerHandler handler(subs, ready);
      return wayland::run_wayland_clipboard_source(handler, stop, socket);
    });
  }
  ~SourceRun() {
    if (outcome.valid()) {
      stop.close();
      outcome.wait();
    }
  }
  WaylandOutcome end() {
    stop.close();
    return outcome.get();
  }
  // The next event, waiting at most `limit`.
  std::optional<ClipboardListenerEvent> next(std::chrono::milliseconds limit = 10000ms) {
    return events->receive_for(*vexo_common::system_clock(), limit);
  }
};

const char* event_name(const std::optional<ClipboardListenerEvent>& e) {
  if (!e) return "nothing";
  return std::visit(
      [](const auto& v) -> const char* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Changed>) return "Changed";
        if constexpr (std::is_same_v<T, InitialSelection>) return "InitialSelection";
        if constexpr (std::is_same_v<T, Stopped>) return "Stopped";
        return "StoppedWithError";
      },
      *e);
}

Bytes small_png() {
  ImageRgba img{2, 2, Bytes(16, 0)};
  for (std::size_t i = 0; i < 16; i += 4) {
    img.pixels[i] = static_cast<std::uint8_t>(40 * i);
    img.pixels[i + 3] = 255;
  }
  return encode_png(img);
}

std::vector<LocalClipboardFormat> kinds(std::initializer_list<LocalClipboardFormat::Kind> ks) {
  std::vector<LocalClipboardFormat> out;
  for (auto k : ks) out.push_back({k, {}});
  return out;
}

class ScriptedWayland : public ::testing::Test {
 protected:
  testsupport::TempDir runtime{"norvalis-wl"};
  testsupport::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  void TearDown() override { CLIPBOARD_CLOCK().set(nullptr); }
};

}  // namespace

TEST_F(ScriptedWayland, TheExtProtocolWinsInEitherAnnouncementOrderAndWlrServesAlone) {
  struct Case {
    const char* name;
    bool ext, wlr, wlr_first;
    int want_ext, want_wlr;
  };
  for (const Case& c : {Case{"ext first", true, true, false, 1, 0}, Case{"wlr first", true, true, true, 1, 0},
                        Case{"wlr only", false, true, false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    ScriptedCompositor comp({.ext = c.ext, .wlr = c.wlr, .wlr_first = c.wlr_first});
    SourceRun run(comp.socket_name());
    ASSERT_TRUE(run.ready->ready_for(*vexo_common::system_clock(), 10000ms));
    EXPECT_EQ(comp.ext_devices(), c.want_ext);
    EXPECT_EQ(comp.wlr_devices(), c.want_wlr);
    // The compositor had a selection already: one InitialSelection, then a
    // copy is a change.
    EXPECT_STREQ(event_name(run.next()), "InitialSelection");
    comp.set_selection({"text/plain"});
    EXPECT_STREQ(event_name(run.next()), "Changed");
    EXPECT_EQ(run.end().kind, WaylandOutcome::Finished);
    EXPECT_STREQ(event_name(run.next(0ms)), "nothing");
  }
}

TEST_F(ScriptedWayland, AnEmptyStartIsNoEventAndPrimarySelectionsAreNoChanges) {
  ScriptedCompositor comp({.initial = ScriptedCompositor::Initial::Empty});
  SourceRun run(comp.socket_name());
  ASSERT_TRUE(run.ready->ready_for(*vexo_common::system_clock(), 10000ms));
  // Events keep their order: had the empty start or the primary selection
  // been reported, it would come before the copy's change.
  comp.set_primary_selection({"text/plain"});
  comp.set_selection({"text/plain"});
  EXPECT_STREQ(event_name(run.next()), "Changed");
  EXPECT_EQ(run.end().kind, WaylandOutcome::Finished);
  EXPECT_STREQ(event_name(run.next(0ms)), "nothing");
}

TEST_F(ScriptedWayland, WithoutSeatOrDataControlTheSourceCannotStart) {
  struct Case {
    const char* name;
    ScriptedCompositor::Options options;
  };
  for (const Case& c : {Case{"no data-control", {.ext = false, .wlr = false}}, Case{"no seat", {.seat = false}}}) {
    SCOPED_TRACE(c.name);
    ScriptedCompositor comp(c.options);
    SourceRun run(comp.socket_name());
    auto outcome = run.outcome.get();
    EXPECT_EQ(outcome.kind, WaylandOutcome::CannotStart);
    EXPECT_NE(outcome.error.find("Cannot get seat and data manager"), std::string::npos) << outcome.error;
    EXPECT_TRUE(run.ready->empty());
    EXPECT_STREQ(event_name(run.next(0ms)), "nothing");
  }
  // No compositor at all.
  SourceRun run("wayland-nobody-listens");
  EXPECT_EQ(run.outcome.get().kind, WaylandOutcome::CannotStart);
}

TEST_F(ScriptedWayland, AFirstSelectionThatNeverComesTimesOutAfterFiveSecondsUnlessStopped) {
  ScriptedCompositor comp({.initial = ScriptedCompositor::Initial::Never});
  {
    auto clock = std::make_shared<vexo_common::ManualClock>();
    CLIPBOARD_CLOCK().set(clock);
    const auto start = clock->now();
    SourceRun run(comp.socket_name());
    auto outcome = run.outcome.get();
    EXPECT_EQ(outcome.kind, WaylandOutcome::CannotStart);
    EXPECT_EQ(outcome.error, "Timed out waiting for the initial Wayland clipboard selection");
    EXPECT_GE(clock->now() - start, 5s);
    EXPECT_LT(clock->now() - start, 5s + 100ms);
    EXPECT_TRUE(run.ready->empty());
    CLIPBOARD_CLOCK().set(nullptr);
  }
  // A stop during the wait ends the run without a fallback.
  SourceRun run(comp.socket_name(), /*stop_first=*/true);
  auto outcome = run.outcome.get();
  EXPECT_EQ(outcome.kind, WaylandOutcome::Finished);
  EXPECT_STREQ(event_name(run.next(0ms)), "nothing");
}

TEST_F(ScriptedWayland, AFinishedDeviceEndsTheRunWithOneErrorForEachSubscriber) {
  ScriptedCompositor comp({.initial = ScriptedCompositor::Initial::Empty});
  SourceRun run(comp.socket_name());
  ASSERT_TRUE(run.ready->ready_for(*vexo_common::system_clock(), 10000ms));
  comp.finish_devices();
  auto e = run.next();
  ASSERT_STREQ(event_name(e), "StoppedWithError");
  EXPECT_EQ(std::get<StoppedWithError>(*e).error,
            "Clipboard listener error: Wayland clipboard listener failed: Wayland ext_data_control_v1 device finished");
  // After readiness the run itself ends normally.
  EXPECT_EQ(run.outcome.get().kind, WaylandOutcome::Finished);
  EXPECT_STREQ(event_name(run.next(0ms)), "nothing");
}

TEST_F(ScriptedWayland, TheBackendReadsOthersAndItsOwnContentOverExtAndFailsOnceFinished) {
  ScriptedCompositor comp({.wlr = false});
  auto access = wayland::open(comp.socket_name());
  ASSERT_TRUE(access) << access.error();
  auto got = (*access)->get(kinds({LocalClipboardFormat::Kind::Text, LocalClipboardFormat::Kind::Html}));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE((*got)[0]);
  EXPECT_EQ(std::get<Text>(*(*got)[0]).text, "scripted");
  EXPECT_FALSE((*got)[1]) << "not offered";

  std::vector<ClipboardData> entries{Text{"mine"}, Html{"<b>mine</b>"}};
  add_owner_marker(entries, ClipboardSide::Client);
  ASSERT_TRUE((*access)->set(entries, Selection::Clipboard));
  std::vector<LocalClipboardFormat> back = kinds({LocalClipboardFormat::Kind::Text, LocalClipboardFormat::Kind::Html});
  back.push_back({LocalClipboardFormat::Kind::Special, OWNER_MARKER_NAME});
  got = (*access)->get(back);
  ASSERT_TRUE(got) << got.error();
  std::vector<ClipboardData> read;
  for (auto& e : *got)
    if (e) read.push_back(*e);
  EXPECT_EQ(read, entries);

  comp.finish_devices();
  EXPECT_TRUE(testsupport::wait_until([&] { return !(*access)->set({Text{"late"}}, Selection::Clipboard); }));
}

// ---- sway

namespace {

// One headless sway for the whole suite.
using Sway = testsupport::HeadlessSway;

Sway* g_sway = nullptr;

class SwayWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_sway = new Sway(); }
  static void TearDownTestSuite() {
    delete g_sway;
    g_sway = nullptr;
  }
  void SetUp() override {
    if (!g_sway->ok()) GTEST_SKIP() << g_sway->why();
    xdg_.emplace("XDG_RUNTIME_DIR", g_sway->runtime());
    wd_.emplace("WAYLAND_DISPLAY", "wayland-1");
  }
  std::optional<testsupport::ScopedEnv> xdg_, wd_;
};

}  // namespace

TEST_F(SwayWayland, ACopyInAnotherProgramIsReportedAndRead) {
  SourceRun run("");
  ASSERT_TRUE(run.ready->ready_for(*vexo_common::system_clock(), 10000ms));
  // Whatever the clipboard held before: the next copy is a change.
  ASSERT_EQ(g_sway->run("wl-copy", {"--primary", "selected"}).exit_code, 0);
  ASSERT_EQ(g_sway->run("wl-copy", {"copied by wl-copy"}).exit_code, 0);
  std::optional<ClipboardListenerEvent> e;
  do e = run.next();
  while (e && std::holds_alternative<InitialSelection>(*e));
  EXPECT_STREQ(event_name(e), "Changed");
  EXPECT_STREQ(event_name(run.next(0ms)), "nothing") << "the primary selection is no change";

  auto access = wayland::open();
  ASSERT_TRUE(access) << access.error();
  auto got = (*access)->get(kinds({LocalClipboardFormat::Kind::Text}));
  ASSERT_TRUE(got && (*got)[0]);
  EXPECT_EQ(std::get<Text>(*(*got)[0]).text, "copied by wl-copy");
  EXPECT_EQ(run.end().kind, WaylandOutcome::Finished);
}

TEST_F(SwayWayland, WhatOtherProgramsCopyIsReadInItsKind) {
  auto access = wayland::open();
  ASSERT_TRUE(access) << access.error();
  const Bytes png = small_png();
  struct Case {
    const char* type;
    std::string input;
    LocalClipboardFormat::Kind kind;
    ClipboardData want;
  };
  for (const Case& c : {
           Case{"text/html", "<i>rich</i>", LocalClipboardFormat::Kind::Html, Html{"<i>rich</i>"}},
           Case{"image/png", std::string(png.begin(), png.end()), LocalClipboardFormat::Kind::ImagePng,
                Image{ImagePng{png}}},
           Case{"text/uri-list", "file:///srv/a%20b.txt\r\nfile:///srv/dir\r\n", LocalClipboardFormat::Kind::FileUrl,
                FileUrl{{"/srv/a b.txt", "/srv/dir"}}},
       }) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(g_sway->run("wl-copy", {"--type", c.type}, c.input).exit_code, 0);
    std::optional<ClipboardData> got;
    // wl-copy's server takes the selection just after it returns.
    ASSERT_TRUE(testsupport::wait_until([&] {
      auto r = (*access)->get({{c.kind, {}}});
      got = r && (*r)[0] ? (*r)[0] : std::nullopt;
      return got && *got == c.want;
    })) << (got ? "another content" : "nothing");
  }
}

TEST_F(SwayWayland, WhatWeWritePastesInOtherProgramsWithTheMarker) {
  auto access = wayland::open();
  ASSERT_TRUE(access) << access.error();
  const Bytes png = small_png();
  std::vector<ClipboardData> entries{Text{"plain ü"}, Html{"<b>bold</b>"}, Image{ImagePng{png}}};
  add_owner_marker(entries, ClipboardSide::Host);
  ASSERT_TRUE((*access)->set(entries, Selection::Clipboard));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {Case{{"--no-newline", "--type", "text/plain;charset=utf-8"}, "plain ü"},
                        Case{{"--no-newline", "--type", "text/html"}, "<b>bold</b>"},
                        Case{{"--no-newline", "--type", "image/png"}, std::string(png.begin(), png.end())},
                        Case{{"--no-newline", "--type", OWNER_MARKER_NAME}, std::string(1, '\x01')}}) {
    SCOPED_TRACE(c.args.back());
    auto r = g_sway->run("wl-paste", c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  ASSERT_TRUE((*access)->set({FileUrl{{"/srv/a b.txt"}}}, Selection::Clipboard));
  EXPECT_EQ(g_sway->run("wl-paste", {"--no-newline", "--type", "text/uri-list"}).out, "file:///srv/a%20b.txt\r\n");
  // The primary selection is a selection of its own.
  ASSERT_TRUE((*access)->set({Text{"middle click"}}, Selection::Primary));
  EXPECT_EQ(g_sway->run("wl-paste", {"--no-newline", "--primary"}).out, "middle click");
  EXPECT_EQ(g_sway->run("wl-paste", {"--no-newline", "--type", "text/uri-list"}).out, "file:///srv/a%20b.txt\r\n");
}

// The product's own path: a Wayland session picks the data-control backend
// and source, so what was written for a peer is recognised and not sent
// back, and a copy in another program reaches the listener's subscribers.
TEST_F(SwayWayland, InAWaylandSessionWritesForAPeerAreNotEchoedAndCopiesAreHeard) {
  auto events = std::make_shared<EventChannel>();
  ASSERT_TRUE(subscribe("wayland-test", events));
  auto ready = ready_receiver();
  ASSERT_TRUE(ready);
  ASSERT_TRUE((*ready)->ready_for(*vexo_common::system_clock(), 10000ms));

  auto next_changed = [&] {
    while (auto e = events->receive_for(*vexo_common::system_clock(), 10000ms))
      if (std::holds_alternative<Changed>(*e)) return true;
    return false;
  };
  // The listener reports our own writes as well; readers skip them.
  set_clipboard({Text{"from the peer"}}, ClipboardSide::Client);
  ASSERT_TRUE(next_changed());
  EXPECT_EQ(g_sway->run("wl-paste", {"--no-newline"}).out, "from the peer");
  std::optional<ClipboardContext> ctx;
  EXPECT_FALSE(get_clipboard_msg(ctx, false)) << "marked content is not sent";
  auto with_marked = get_clipboard_msg(ctx, true);
  ASSERT_TRUE(with_marked);
  ASSERT_EQ(with_marked->multi_clipboards().clipboards_size(), 1);
  EXPECT_EQ(with_marked->multi_clipboards().clipboards(0).content(), "from the peer");

  ASSERT_EQ(g_sway->run("wl-copy", {"typed here"}).exit_code, 0);
  ASSERT_TRUE(next_changed());
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto msg = get_clipboard_msg(ctx, false);
    return msg && msg->multi_clipboards().clipboards(0).content() == "typed here";
  }));
  unsubscribe("wayland-test");
}
