// A session view's container and event dispatcher over the recording
// bridge (a stand-in: a real session needs a connected peer): stream items,
// the event table, peer info and displays, reconnects on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/model_overlay.h"
#include "models/toolbar_menus.h"
#include "peak_memory.h"
#include "rig.h"

namespace app::testing {
namespace {

using ::testing::ElementsAre;

// ---- stream items ------------------------------------------------------------------

TEST(SessionStream, EveryServedFrameIsAcknowledgedOnceAndOnlyGoodOnesAreShown) {
  Rig r;
  LogCapture log;
  r.start();
  r.event(Rig::peerInfo(1));
  // size 0: no frame read at all
  r.core.push(item_kind::Rgba{0});
  // a frame that vanished between its size and its read
  r.core.frames[0] = std::vector<std::uint8_t>(16, 1);
  r.core.vanished.insert(0);
  r.core.push(item_kind::Rgba{0});
  r.core.vanished.clear();
  // a frame whose byte count does not match the display (1920x1080)
  r.core.push(item_kind::Rgba{0});
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionNextRgba 0"), 3u);
  EXPECT_EQ(r.ffi->imageModel().image(), nullptr);
  EXPECT_EQ(log.count("ImageDescriptor.raw failed"), 1u);
  EXPECT_EQ(log.count("has no bytes"), 1u);
  EXPECT_EQ(log.count("is gone"), 1u);

  r.frame(0);
  EXPECT_EQ(r.core.count("sessionNextRgba 0"), 4u);
  ASSERT_NE(r.ffi->imageModel().image(), nullptr);
  EXPECT_EQ(r.ffi->imageModel().image()->width, 1920);
  // Only the good frame reached the display's texture, whole.
  EXPECT_THAT(r.textures.stores, ElementsAre("0 1920x1080 128"));
  EXPECT_EQ(r.ffi->framesAcknowledged(), 4u);
}

TEST(SessionStream, DisplaySizesFromThePeerNeverReadPastTheFrame) {
  // Sizes whose byte count overflows, or that no image can have: the frame
  // is dropped with a log line, acknowledged, and nothing crashes.
  for (const Json& size : {Json::array({2147483647, 2147483647}), Json::array({1073741824, 16}),
                           Json::array({1e300, -1e300}), Json::array({-5, 7})}) {
    Rig r;
    LogCapture log;
    r.start();
    Json ds = Json::array({{{"x", 0}, {"y", 0}, {"width", size[0]}, {"height", size[1]}}});
    r.event({{"name", "peer_info"}, {"version", "1.4.0"}, {"current_display", "0"}, {"displays", ds.dump()}});
    r.frame(0, 4, 4);
    EXPECT_EQ(r.core.count("sessionNextRgba 0"), 1u) << size;
    EXPECT_EQ(r.ffi->imageModel().image(), nullptr) << size;
  }
}

TEST(SessionStream, CloseItemEndsServiceAndBadEventTextIsLoggedOnly) {
  Rig r;
  LogCapture log;
  r.start();
  r.core.push(item_kind::Event{"{not json"});
  r.core.push(item_kind::Event{"[1,2]"});
  EXPECT_EQ(log.count("json.decode fail1(): "), 2u);
  r.core.push(item_kind::Event{"close"});
  EXPECT_TRUE(r.ffi->closed());
  r.core.frames[0] = std::vector<std::uint8_t>(16, 1);
  r.core.push(item_kind::Rgba{0});
  r.event(Rig::peerInfo(1));
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionNextRgba"), 0u);
  EXPECT_FALSE(r.ffi->ffiModel().pi().isSet.get());
}

TEST(SessionStream, FirstFrameWorkRunsOnceAndAppliesPendingRestore) {
  Rig r;
  int callbacks = 0;
  r.ffi->imageModel().addCallbackOnFirstImage([&](const std::string& peer) {
    EXPECT_EQ(peer, "peer1");
    ++callbacks;
  });
  r.start();
  r.event(Rig::peerInfo(2, 0));
  // The user had picked display 1 before a reconnect; the peer reports 0.
  r.ffi->ffiModel().lastSelectedDisplay = 1;
  r.event(Rig::peerInfo(2, 0));
  EXPECT_EQ(r.ffi->ffiModel().pendingRestoreDisplay(), 1);
  r.frame(0);
  r.frame(0);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(r.core.count("sessionGetScrollStyle"), 2u);  // once by the first-frame work, once by the image model
  EXPECT_THAT(r.ui.of("openMonitorInTheSameTab"), ElementsAre("openMonitorInTheSameTab 1"));
  EXPECT_FALSE(r.ffi->ffiModel().pendingRestoreDisplay());
  EXPECT_FALSE(r.ffi->ffiModel().waitForFirstImage.get());
  // Without a frame, the restore comes from its own 1500 ms timer.
  r.ffi->ffiModel().lastSelectedDisplay = 1;
  r.event(Rig::peerInfo(2, 0));
  r.sched.advance(Millis(1499));
  EXPECT_EQ(r.ui.of("openMonitorInTheSameTab").size(), 1u);
  r.sched.advance(Millis(1));
  EXPECT_EQ(r.ui.of("openMonitorInTheSameTab").size(), 2u);
}

TEST(SessionStream, HandlersWaitingWhileTheViewClosesChangeNothingAfterwards) {
  Rig r;
  int callbacks = 0;
  r.ffi->imageModel().addCallbackOnFirstImage([&](const std::string&) { ++callbacks; });
  r.start();
  r.event(Rig::peerInfo(1));
  // A frame whose first-frame work waits for the core, and a peer_info whose
  // handler waits for the touch-mode option: the view closes meanwhile.
  const auto notified = r.ffi->ffiModel().notifications();
  r.core.frames[0] = std::vector<std::uint8_t>(1920u * 1080u * 4u, 0x80);
  r.core.push(item_kind::Rgba{0});
  r.core.push(item_kind::Event{Rig::peerInfo(2).dump()});
  r.ffi->close().detach();
  r.sched.run_pending();
  EXPECT_EQ(r.ffi->imageModel().image(), nullptr);
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(r.ffi->ffiModel().pi().isSet.get());
  EXPECT_EQ(r.ffi->ffiModel().pi().displays.get().size(), 0u);
  EXPECT_EQ(r.ffi->ffiModel().notifications(), notified);
  EXPECT_EQ(r.core.count("sessionNextRgba 0"), 1u);
}

TEST(SessionStream, UnknownStoredScrollStyleReadsAsAutoAndTheFrameStillShows) {
  Rig r;
  LogCapture log;
  r.core.scrollStyle = "scrollsideways";
  r.start();
  r.event(Rig::peerInfo(1));
  r.frame(0);
  EXPECT_NE(r.ffi->imageModel().image(), nullptr);
  EXPECT_EQ(r.ffi->canvasModel().scrollStyle(), ScrollStyle::scrollauto);
  EXPECT_GE(log.count("Unknown ScrollStyle string value: 'scrollsideways'"), 1u);
  EXPECT_EQ(log.count("onRgba error"), 0u);
}

TEST(SessionStream, GpuTextureWithoutGpuRenderingChangesNothing) {
  Rig r;
  r.start();
  r.core.push(item_kind::Texture{0, true});
  r.sched.run_pending();
  EXPECT_FALSE(r.ffi->textureModel().control(0)->isGpuTexture);
  EXPECT_TRUE(r.ffi->ffiModel().waitForFirstImage.get());
  r.core.push(item_kind::Texture{0, false});
  r.sched.run_pending();
  EXPECT_FALSE(r.ffi->ffiModel().waitForFirstImage.get());
}

TEST(SessionStream, MovedTabWithDisplayButNoDisplaysOpensNothing) {
  Rig r;
  StartArgs a;
  a.tabWindowId = 3;
  a.display = 1;
  r.start("peer1", a);
  EXPECT_EQ(r.core.count("sessionAdd"), 0u);
  EXPECT_FALSE(r.core.streamOpen);
}

TEST(SessionStream, MovedTabRestoresCachedPeerData) {
  Rig r;
  // The window that gives the tab away answers with its cache.
  Rig giver;
  giver.start();
  giver.event(Rig::peerInfo(2, 1));
  giver.event({{"name", "permission"}, {"keyboard", "true"}, {"clipboard", "false"}});
  giver.event({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}, {"stream_type", "tcp"}});
  r.ui.cachedAnswer = giver.ffi->ffiModel().cachedPeerData.toString();

  StartArgs a;
  a.tabWindowId = 7;
  a.display = 1;
  a.displays = std::vector<std::int32_t>{1};
  r.start("peer1", a);
  EXPECT_EQ(r.core.count("sessionStartWithDisplays peer1"), 1u);
  r.core.push(item_kind::Event{R"({"name":"toast","text":"x"})"});
  r.sched.run_pending();
  EXPECT_THAT(r.ui.of("requestCachedSessionData"),
              ElementsAre(R"(requestCachedSessionData 7 {"close":false,"id":"peer1"})"));
  auto& m = r.ffi->ffiModel();
  EXPECT_EQ(m.pi().displays.get().size(), 2u);
  EXPECT_EQ(m.pi().currentDisplay, 1);
  EXPECT_FALSE(m.permissions().at("clipboard"));
  EXPECT_EQ(r.connTypes.find("peer1").direct.get(), "_relay");
  EXPECT_EQ(r.core.count("sessionRequestNewDisplayInitMsgs 1"), 1u);
}

TEST(SessionStream, CloseStoresCanvasOnlyAfterAFrameAndKeepsSessionWhenAsked) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(1));
  r.ffi->close(false).detach();
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionSetUiOption canvas"), 0u);
  EXPECT_EQ(r.core.count("sessionClose"), 0u);
  EXPECT_EQ(r.ffi->id(), "");

  Rig s;
  s.start();
  s.event(Rig::peerInfo(1));
  s.frame(0);
  s.ffi->close().detach();
  s.sched.run_pending();
  ASSERT_EQ(s.core.count("sessionSetUiOption canvas"), 1u);
  EXPECT_NE(s.core.of("sessionSetUiOption canvas")[0].find(R"({"xCursor":1.0,"yCursor":1.0,)"), std::string::npos);
  EXPECT_EQ(s.core.count("sessionClose"), 1u);
  EXPECT_EQ(s.ffi->imageModel().image(), nullptr);
}

// ---- the event table ---------------------------------------------------------------

TEST(SessionDispatch, EventsReachTheirHandlers) {
  struct Case {
    Json event;
    std::string shown;  // a line the window must have recorded ("" for none)
    bool mainWindow = false;
    bool sessionWindow = true;
  };
  const std::vector<Case> cases = {
      {{{"name", "clipboard"}, {"content", "hello"}}, "clipboard hello"},
      {{{"name", "cancel_msgbox"}, {"tag", "t1"}}, "dismiss sid-t1"},
      {{{"name", "toast"}, {"text", "done"}}, "toast done 2000"},
      {{{"name", "toast"}, {"type", "error"}, {"text", "bad"}, {"dur_msec", 500}}, "toast bad 500 error"},
      {{{"name", "toast"}, {"text", ""}}, "loadingIndicator 2000"},
      {{{"name", "chat_client_mode"}, {"text", "hi"}}, "forward chat_client_mode"},
      {{{"name", "job_done"}, {"id", "1"}}, "forward job_done"},
      {{{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "1"}, {"hash", "h"}},
       "forward sync_peer_hash_password_to_personal_ab", true},
      {{{"name", "sync_peer_hash_password_to_personal_ab"}, {"id", "1"}, {"hash", "h"}}, ""},
      {{{"name", "on_url_scheme_received"}, {"url", " close "}}, "closeAllWindowsThenMain"},
      {{{"name", "on_url_scheme_received"}, {"url", "other"}}, "bringMainToFront"},
      {{{"name", "msgbox"}, {"type", "input-password"}, {"title", "t"}, {"text", "x"}}, "typed input-password"},
      {{{"name", "selected_files"}}, ""},
      {{{"name", "send_emptry_dirs"}}, ""},
  };
  for (const auto& c : cases) {
    Rig r(c.sessionWindow, c.mainWindow);
    LogCapture log;
    r.start();
    r.event(c.event);
    SCOPED_TRACE(c.event.dump());
    if (c.shown.empty()) {
      EXPECT_TRUE(r.ui.shown.empty());
    } else {
      EXPECT_EQ(r.ui.of(c.shown).size(), 1u);
    }
    EXPECT_EQ(log.count("not handled"), 0u);
  }
}

// A folder's listing, tens of MiB in one event, as the core streams it to
// the window: the event's text goes once it is read, and the event reaches
// the window's file manager where it lies, not copied into a dispatch on
// the way. So when it arrives only the event itself is held.
TEST(SessionDispatch, AHugeForwardedEventArrivesUncopied) {
  Rig r;
  r.start();
  constexpr std::size_t kValue = 40u << 20;
  std::string text = Json{{"name", "file_dir"}, {"is_local", "false"}, {"value", std::string(kValue, 'x')}}.dump();
  std::size_t arrived_mib = 0, value_size = 0;
  r.ui.onForward = [&](const Json& e) {
    arrived_mib = testsupport::kept_mib();
    value_size = e.at("value").get_ref<const std::string&>().size();
  };
  const std::size_t start = testsupport::kept_mib();  // the text as it came counts here
  r.core.push(item_kind::Event{std::move(text)});
  r.sched.run_pending();
  ASSERT_EQ(r.ui.of("forward file_dir").size(), 1u);
  EXPECT_EQ(value_size, kValue);
  // The event in place of its text: about as much as the text, no more.
  EXPECT_LT(arrived_mib, start + (kValue >> 20) / 2) << "start " << start << " MiB";
  std::printf("a %zu MiB event arrived at %zu MiB resident (%zu before)\n", kValue >> 20, arrived_mib, start);
}

TEST(SessionDispatch, UnknownNamesAreLoggedOnceAndFlagsFollowTheirEvents) {
  Rig r;
  LogCapture log;
  r.start();
  r.event({{"name", "no_such_event"}});
  EXPECT_EQ(log.count("Event is not handled in the fixed branch: no_such_event"), 1u);

  r.event({{"name", "fingerprint"}, {"fingerprint", "ab:cd"}});
  EXPECT_EQ(shared_state::FingerprintState.find(r.states, "peer1").get(), "ab:cd");
  r.event({{"name", "update_block_input_state"}, {"input_state", "on"}});
  EXPECT_TRUE(shared_state::BlockInputState.find(r.states, "peer1").get());
  r.event({{"name", "record_status"}, {"start", "true"}});
  EXPECT_TRUE(r.ffi->recordingModel().start());
  r.event({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}});
  auto& ct = r.connTypes.find("peer1");
  EXPECT_EQ(ct.secure.get() + "|" + ct.direct.get() + "|" + ct.streamType.get(), "secure|_relay|");
  EXPECT_TRUE(ct.isValid());

  // The privacy toggle is on and the core has no implementation key.
  r.core.toggles["privacy-mode"] = true;
  r.event({{"name", "update_privacy_mode"}});
  r.sched.run_pending();
  EXPECT_EQ(shared_state::PrivacyModeState.find(r.states, "peer1").get(), "privacy_mode_impl_mag");

  // The main window's container, and the session windows that do not show a
  // remote screen (the file-transfer page is a session window too).
  Rig global(false);
  global.start();
  global.event({{"name", "record_status"}, {"start", "true"}});
  EXPECT_FALSE(global.ffi->recordingModel().start());
  for (bool StartArgs::*kind : {&StartArgs::isFileTransfer, &StartArgs::isPortForward, &StartArgs::isTerminal}) {
    StartArgs args;
    args.*kind = true;
    Rig page;
    page.start("peer1", args);
    page.event({{"name", "record_status"}, {"start", "true"}});
    EXPECT_FALSE(page.ffi->recordingModel().start());
  }
  StartArgs cameraArgs;
  cameraArgs.isViewCamera = true;
  Rig camera;
  camera.start("peer1", cameraArgs);
  camera.event({{"name", "record_status"}, {"start", "true"}});
  EXPECT_TRUE(camera.ffi->recordingModel().start());
}

TEST(SessionDispatch, SwitchBackClosesOnlyTheNamedTabAfterTheSwitch) {
  Rig r;
  r.start();
  r.core.push(item_kind::Event{Json{{"name", "switch_back"}, {"peer_id", "other"}}.dump()});
  EXPECT_EQ(r.core.count("sessionSwitchSides"), 1u);
  EXPECT_TRUE(r.ui.of("closeTab").empty());  // not before the switch answered
  r.sched.run_pending();
  EXPECT_THAT(r.ui.of("closeTab"), ElementsAre("closeTab other"));
}

TEST(SessionDispatch, KeyboardPermissionLossLeavesRelativeModeOnce) {
  Rig r;
  r.start();
  r.input->relative = true;
  const Json off = {{"name", "permission"}, {"keyboard", "false"}};
  r.event(off);
  r.input->relative = true;
  r.event(off);
  EXPECT_EQ(r.ui.of("toast rel-mouse-permission-lost-tip").size(), 1u);
  EXPECT_FALSE(shared_state::KeyboardEnabledState.find(r.states, "peer1").get());
  r.event({{"name", "permission"}, {"clipboard", "true"}});
  EXPECT_FALSE(r.ffi->ffiModel().permissions().at("keyboard"));
  EXPECT_FALSE(r.ffi->ffiModel().keyboard());
}

// ---- peer info ---------------------------------------------------------------------

// The view asks for its picture on displaysKnown: that comes as soon as the
// displays are read, not after the options still read from the core (the
// touch mode, whose answer waits behind the main loop's queue).
TEST(SessionPeerInfo, DisplaysAreKnownBeforeTheOptionsReadFromTheCoreAreIn) {
  Rig r;
  r.start();
  auto& pi = r.ffi->ffiModel().pi();
  std::vector<std::string> order;
  auto a = pi.displaysKnown.listen([&](const bool&) { order.push_back("displays " + std::to_string(pi.displaysCount.get())); });
  auto b = pi.isSet.listen([&](const bool&) { order.push_back("set"); });
  r.core.push(item_kind::Event{Rig::peerInfo(2, 1).dump()});
  EXPECT_EQ(order, (std::vector<std::string>{"displays 2"}));
  EXPECT_EQ(pi.currentDisplay, 1);
  EXPECT_FALSE(pi.isSet.get());
  EXPECT_EQ(r.core.count("sessionGetOption touch-mode"), 1u);
  r.sched.run_pending();
  EXPECT_EQ(order, (std::vector<std::string>{"displays 2", "set"}));
  // A peer_info again (a reconnect) notifies neither a second time.
  r.event(Rig::peerInfo(2, 1));
  EXPECT_EQ(order.size(), 2u);
}

// A reconnect ends the voice call of the link before it: the toolbar's call
// button must not go on showing a call that no longer runs.
TEST(SessionPeerInfo, APeerInfoEndsTheVoiceCallOfThePreviousLink) {
  Rig r;
  r.start();
  voiceCallStatus("sid").set(VoiceCallStatus::connected);
  r.event(Rig::peerInfo(1));
  EXPECT_EQ(voiceCallStatus("sid").get(), VoiceCallStatus::notStarted);
}

TEST(SessionPeerInfo, DisplaysSizesAndResolutions) {
  Rig r;
  r.start();
  Json pi = Rig::peerInfo(2, 1);
  pi["resolutions"] =
      R"({"resolutions":[{"width":1920,"height":1080},{"width":1920,"height":1200},{"width":1280,"height":720},{"width":0,"height":600}]})";
  pi["features"] = R"({"privacy_mode":true})";
  pi["platform_additions"] = R"({"is_wayland":true})";
  r.event(pi);
  auto& m = r.ffi->ffiModel();
  EXPECT_TRUE(m.pi().isSet.get());
  EXPECT_EQ(m.pi().displaysCount.get(), 2);
  EXPECT_EQ(m.pi().currentDisplay, 1);
  EXPECT_EQ(m.pi().primaryDisplay, 1);
  EXPECT_EQ(shared_state::CurrentDisplayState.find(r.states, "peer1").get(), 1);
  EXPECT_EQ(m.rect(), (Rect{1920, 0, 3840, 1080}));
  EXPECT_TRUE(m.pi().features.privacyMode);
  EXPECT_TRUE(m.pi().isWayland());
  std::vector<std::string> res;
  for (const auto& x : m.pi().resolutions) res.push_back(x.toString());
  EXPECT_THAT(res, ElementsAre("Resolution(1920,1200)", "Resolution(1920,1080)", "Resolution(1280,720)"));
  EXPECT_EQ(r.core.count("sessionSetSize 1 1920x1080"), 1u);
  EXPECT_EQ(r.core.count("sessionSetKeyboardMode map"), 1u);
  EXPECT_FALSE(m.cachedPeerData.peerInfo.contains("resolutions"));
  // The cursor moved to the shown display's origin.
  EXPECT_EQ(r.ffi->cursorModel().displayOriginX(), 1920);
}

// The display whose video decides whether the peer's cursor is painted over
// the frame: the current one when it is in the list, else the first; none
// (so the cursor layer stays) without displays.
TEST(SessionPeerInfo, DisplayThatDecidesTheCursorLayer) {
  PeerInfo pi;
  EXPECT_FALSE(pi.tryGetDisplay());
  EXPECT_FALSE(pi.cursorEmbedded());
  Display first, second;
  first.x = 0;
  second.x = 1920;
  second.cursorEmbedded = true;
  pi.displays.set({first, second});
  struct Case {
    std::int64_t current;
    double x;
  } cases[] = {{1, 1920}, {0, 0}, {-1, 0}, {5, 0}, {-3, 0}};
  for (const auto& c : cases) {
    pi.currentDisplay = c.current;
    ASSERT_TRUE(pi.tryGetDisplay()) << c.current;
    EXPECT_EQ(pi.tryGetDisplay()->x, c.x) << c.current;
    EXPECT_EQ(pi.cursorEmbedded(), c.x == 1920) << c.current;
  }
}

TEST(SessionPeerInfo, ScaledWidthGivesTheDisplayScale) {
  struct Case {
    Json scaled;
    double scale;
    bool logged;
  };
  const std::vector<Case> cases = {{"1280", 2.0, false}, {"3000", 1.0, false}, {"0", 1.0, true}, {"x", 1.0, true}};
  for (const auto& c : cases) {
    LogCapture log;
    Display d = FfiModel::evtToDisplay({{"width", 2560}, {"height", 1440}, {"scaled_width", c.scaled}});
    EXPECT_DOUBLE_EQ(d.scale, c.scale) << c.scaled;
    EXPECT_EQ(log.count("Invalid scaled_width"), c.logged ? 1u : 0u) << c.scaled;
  }
}

// Places and sizes no display has (beyond 32 bits) keep their defaults, and
// a view with such a display lays out without overflow.
TEST(SessionPeerInfo, DisplayPlacesAndSizesBeyondThirtyTwoBitsAreLeftOut) {
  const Display d = FfiModel::evtToDisplay({{"x", 1e308},
                                            {"y", -2147483648.0},
                                            {"width", 4294967296.0},
                                            {"height", 2147483647},
                                            {"original_width", -1e19},
                                            {"original_height", 3000}});
  EXPECT_EQ(d.x, 0.0);
  EXPECT_EQ(d.y, -2147483648.0);
  EXPECT_EQ(d.width, 1080);
  EXPECT_EQ(d.height, 2147483647);
  EXPECT_EQ(d.originalWidth, -1);
  EXPECT_EQ(d.originalHeight, 3000);
  Rig r;
  r.start();
  const Json ds = Json::array({{{"x", 1e308}, {"y", -1e308}, {"width", 1e30}, {"height", 16}}});
  r.event({{"name", "peer_info"}, {"version", "1.4.0"}, {"current_display", "0"}, {"displays", ds.dump()}});
  EXPECT_EQ(r.ffi->canvasModel().getDisplayWidth(), 1080);
}

TEST(SessionPeerInfo, SecondViewOfOnePeerKeepsItsDisplay) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(2, 1));
  r.core.sessionsCount = 2;
  r.event(Rig::peerInfo(2, 0));
  EXPECT_EQ(r.ffi->ffiModel().pi().currentDisplay, 1);
  // another view's display: ignored
  r.event({{"name", "switch_display"}, {"display", "0"}, {"width", "800"}, {"height", "600"}});
  EXPECT_EQ(r.ffi->ffiModel().pi().displays.get()[0].width, 1920);
  r.event({{"name", "switch_display"}, {"display", "1"}, {"width", "1280"}, {"height", "720"}});
  EXPECT_EQ(r.ffi->ffiModel().pi().displays.get()[1].width, 1280);
}

// A Linux peer lays its displays out at their scaled size: its HiDPI display
// (3840x2160 at scale 2, right of a plain 1920x1080 one) covers 1920x1080 of
// the session's rectangle, and the view is fitted, scrolled and pointed at
// in those coordinates; another peer's displays count at their pixel size.
TEST(SessionPeerInfo, LinuxPeerDisplaysCountAtTheirScaledSize) {
  struct Case {
    std::string platform;
    std::int64_t current;
    std::optional<Rect> rect;
  };
  const std::vector<Case> cases = {
      {"Linux", -1, Rect{0, 0, 3840, 1080}},   {"Linux", 1, Rect{1920, 0, 3840, 1080}},
      {"Linux", 0, Rect{0, 0, 1920, 1080}},    {"Windows", -1, Rect{0, 0, 5760, 2160}},
      {"Windows", 1, Rect{1920, 0, 5760, 2160}}, {"Linux", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig r;
    r.core.viewStyle = "adaptive";
    r.start();
    r.ffi->canvasModel().setViewSize(960, 540, 1);
    Json pi = Rig::peerInfo(2, 0);
    pi["platform"] = c.platform;
    pi["displays"] = Json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                  {{"x", 1920}, {"y", 0}, {"width", 3840}, {"height", 2160}, {"scaled_width", 1920}}})
                         .dump();
    r.event(pi);
    r.frame(0);
    r.ffi->ffiModel().pi().currentDisplay = c.current;
    r.ffi->ffiModel().updateCurDisplay().detach();
    r.sched.run_pending();
    const std::string name = c.platform + " " + std::to_string(c.current);
    EXPECT_EQ(r.ffi->ffiModel().displaysRect(), c.rect) << name;
    if (!c.rect) continue;
    EXPECT_EQ(r.ffi->ffiModel().rect(), c.rect) << name;
    EXPECT_EQ(r.ffi->cursorModel().displayOriginX(), c.rect->left) << name;
    // The picture fills the view's width (or height) at the fitted scale, and
    // the view's corners are the rectangle's.
    auto& cm = r.ffi->canvasModel();
    EXPECT_DOUBLE_EQ(cm.scale(), std::min(960 / c.rect->width(), 540 / c.rect->height())) << name;
    const double pw = cm.getDisplayWidth() * cm.scale(), ph = cm.getDisplayHeight() * cm.scale();
    EXPECT_EQ(cm.viewToRemote(cm.x(), cm.y()), std::make_pair(c.rect->left, c.rect->top)) << name;
    EXPECT_FALSE(cm.viewToRemote(cm.x() + pw, cm.y() + ph / 2)) << name;
    EXPECT_FALSE(cm.viewToRemote(cm.x() + pw / 2, cm.y() + ph)) << name;
  }
}

TEST(SessionPeerInfo, AllDisplaysIgnoreFollowAndKeepCurrentOnSwitch) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(2, 0));
  r.ffi->ffiModel().switchToNewDisplay(-1, "peer1").detach();
  r.sched.run_pending();
  EXPECT_EQ(r.ffi->ffiModel().rect(), (Rect{0, 0, 3840, 1080}));
  r.event({{"name", "follow_current_display"}, {"display_idx", "1"}});
  EXPECT_EQ(r.ffi->ffiModel().pi().currentDisplay, -1);
  r.event({{"name", "switch_display"}, {"display", "1"}, {"x", "1920"}, {"width", "2560"}, {"height", "1440"}});
  EXPECT_EQ(r.ffi->ffiModel().pi().currentDisplay, -1);
  EXPECT_EQ(r.ffi->ffiModel().rect(), (Rect{0, 0, 4480, 1440}));
}

TEST(SessionPeerInfo, DisplayListChanges) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(2, 1));
  // display 1 was unplugged: back to the primary one (1 is gone, so 0)
  Json one = Json::array({{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}});
  r.event({{"name", "sync_peer_info"}, {"displays", one.dump()}});
  EXPECT_EQ(r.ui.of("msgbox custom-nook-nocancel-hasclose-info|Prompt|display_is_plugged_out_msg").size(), 1u);
  EXPECT_EQ(r.core.count("sessionSwitchDisplay 0"), 1u);
  r.event({{"name", "sync_peer_info"}, {"displays", "[]"}});
  EXPECT_EQ(r.ui.of("msgbox nocancel-error|Prompt|No Displays").size(), 1u);
  // platform additions: the empty text drops only the virtual-display keys
  r.event({{"name", "sync_platform_additions"}, {"platform_additions", R"({"a":1,"amyuni_virtual_displays":2})"}});
  EXPECT_EQ(r.ffi->ffiModel().pi().amyuniVirtualDisplayCount(), 2);
  r.event({{"name", "sync_platform_additions"}, {"platform_additions", ""}});
  EXPECT_EQ(r.ffi->ffiModel().pi().platformAdditions.dump(), R"({"a":1})");
}

// The display menu's choice in the session's own tab: the core streams the
// displays shown, the session follows, and leaving "all displays" for one
// refits the view at the next frame.
TEST(SessionPeerInfo, OpenMonitorInTheSameTab) {
  Rig r;
  r.start();
  r.event(Rig::peerInfo(2, 0));
  r.frame(0);
  r.ffi->ffiModel().lastSelectedDisplay = 0;
  r.event(Rig::peerInfo(2, 1));  // a reconnect on display 1: a restore of 0 waits
  ASSERT_TRUE(r.ffi->ffiModel().pendingRestoreDisplay());

  auto& pi = r.ffi->ffiModel().pi();
  const auto* before = r.ffi->imageModel().image().get();
  openMonitorInTheSameTab(-1, *r.ffi).detach();
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionSwitchDisplay 0 1"), 1u);
  EXPECT_EQ(pi.currentDisplay, -1);
  EXPECT_EQ(shared_state::CurrentDisplayState.find(r.states, "peer1").get(), -1);
  EXPECT_EQ(r.ffi->imageModel().image().get(), before);  // all displays keep the picture
  EXPECT_EQ(r.ffi->ffiModel().lastSelectedDisplay, -1);
  EXPECT_FALSE(r.ffi->ffiModel().pendingRestoreDisplay());
  ASSERT_TRUE(r.ffi->ffiModel().displaysRect());
  EXPECT_EQ(r.ffi->ffiModel().displaysRect()->width(), 3840);

  openMonitorInTheSameTab(1, *r.ffi).detach();
  r.sched.run_pending();
  EXPECT_EQ(r.core.count("sessionSwitchDisplay 1"), 1u);
  EXPECT_EQ(pi.currentDisplay, 1);
  EXPECT_EQ(r.ffi->imageModel().image(), nullptr);  // the next frame is a first frame
  EXPECT_EQ(r.ffi->ffiModel().displaysRect()->left, 1920);

  // A restore does not record the choice as the user's.
  openMonitorInTheSameTab(0, *r.ffi, false, false).detach();
  r.sched.run_pending();
  EXPECT_EQ(pi.currentDisplay, 0);
  EXPECT_EQ(r.ffi->ffiModel().lastSelectedDisplay, 1);
}

// The first frame renews the page's overlay state and drops the connecting
// dialogs, except within 3 s of a privacy-mode toggle; a press on a blocked
// page unblocks it.
TEST(SessionOverlay, FirstFrameRenewsTheOverlayUnlessPrivacyModeJustToggled) {
  Rig r;
  r.start();
  auto state = std::make_shared<BlockableOverlayState>();
  state->applyFfi(*r.ffi);
  const auto first = state->key();
  const std::int64_t now = r.sched.monotonic_ms();
  setTogglePrivacyModeTime(now - 3000);  // exactly 3 s ago: kept
  EXPECT_FALSE(renewOverlayOnFirstFrame(state, *r.ffi, r.sched));
  EXPECT_EQ(state->key(), first);
  EXPECT_TRUE(r.ui.of("dismissAll").empty());
  r.sched.advance(Millis(1));  // just over 3 s
  EXPECT_TRUE(renewOverlayOnFirstFrame(state, *r.ffi, r.sched));
  EXPECT_NE(state->key(), first);
  EXPECT_EQ(r.ui.of("dismissAll").size(), 1u);

  std::vector<bool> seen;
  auto sub = state->addMiddleBlockedListener([&](bool v) { seen.push_back(v); });
  state->setMiddleBlocked(true);
  state->setMiddleBlocked(true);  // no change, no call
  ASSERT_TRUE(state->onMiddleBlockedClick());
  state->onMiddleBlockedClick()();
  EXPECT_FALSE(state->middleBlocked().get());
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// The audit GUID of the connection, asked on "peer_info" when an audit
// server, an access token and the end-of-session note are set up.
TEST(SessionAudit, GuidQueryRetriesThenStoresOrStops) {
  using testsupport::ScriptedHttpService;
  const app::Result<app::http::Response> ok = ScriptedHttpService::reply(200, "\"guid-7\"");
  struct Case {
    const char* name;
    std::string server, allow;
    std::vector<app::Result<app::http::Response>> answers;
    std::int64_t lastStartMs;  // when the last request goes out
    std::string guid;
    std::size_t requests;
    const char* log;
  } cases[] = {
      {"no audit server", "", "Y", {ok}, 0, "", 0, ""},
      {"note not allowed", "http://api/conn/active", "", {ok}, 0, "", 0, ""},
      {"first answer", "http://api/conn/active", "Y", {ok}, 0, "guid-7", 1, "Successfully retrieved audit GUID"},
      // A failed request and an empty GUID are tried again after 1 s and 1 s.
      {"third answer", "http://api/conn/active", "Y",
       {app::Err(std::string("connection refused")), ScriptedHttpService::reply(200, "\"\""), ok}, 2000, "guid-7", 3,
       "Error querying audit GUID (attempt 1): connection refused"},
      {"refused", "http://api/conn/active", "Y", {ScriptedHttpService::reply(403, "no")}, 0, "", 1,
       "Failed to query audit GUID. Status: 403, Body: no"},
      // Six failures: waits of 1, 1, 2, 2 and 3 s in between.
      {"never", "http://api/conn/active", "Y", {}, 9000, "", 6, "Failed to retrieve audit GUID after 6 attempts"},
  };
  for (const auto& c : cases) {
    Rig r;
    LogCapture log;
    r.core.auditServer = c.server;
    r.core.localOptions["allow-ask-for-note"] = c.allow;
    r.core.localOptions["access_token"] = "tok";
    r.http->answers.assign(c.answers.begin(), c.answers.end());
    r.start();
    r.event(Rig::peerInfo(1));
    if (c.lastStartMs > 0) {
      r.sched.advance(Millis(c.lastStartMs - 1));
      EXPECT_EQ(r.http->sent.size(), c.requests - 1) << c.name;  // the last try is 1 ms away
      r.sched.advance(Millis(1));
      EXPECT_EQ(r.http->sent.size(), c.requests) << c.name;
    }
    r.sched.advance(Millis(100));
    EXPECT_EQ(r.http->sent.size(), c.requests) << c.name;
    EXPECT_EQ(r.core.auditGuid, c.guid) << c.name;
    if (*c.log) {
      EXPECT_EQ(log.count(c.log), 1u) << c.name;
    }
    if (c.requests > 0) {
      const auto& sent = r.http->sent[0];
      EXPECT_EQ(sent.method, app::http::HttpMethod::get) << c.name;
      EXPECT_EQ(sent.uri, "http://api/conn/active?id=peer1&session_id=conn-1&conn_type=0") << c.name;
      EXPECT_EQ(sent.headers, (app::http::Headers{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}))
          << c.name;
    }
  }
  // A GUID already known is not asked again.
  Rig r;
  LogCapture log;
  r.core.auditServer = "http://api/conn/active";
  r.core.localOptions["allow-ask-for-note"] = "Y";
  r.core.auditGuid = "known";
  r.start();
  r.event(Rig::peerInfo(1));
  EXPECT_TRUE(r.http->sent.empty());
  EXPECT_EQ(log.count("Get cached audit GUID"), 1u);
}

TEST(SessionPeerInfo, ViewOnlyNeedsAPeerOfVersionOneTwo) {
  for (const auto& [version, expected] : std::vector<std::pair<std::string, bool>>{{"1.1.9", false}, {"1.2.0", true}}) {
    Rig r;
    r.core.toggles["view-only"] = true;
    r.start();
    r.event(Rig::peerInfo(1, 0, version));
    EXPECT_EQ(r.ffi->ffiModel().viewOnly(), expected) << version;
    EXPECT_EQ(shared_state::ShowRemoteCursorState.find(r.states, "peer1").get(), expected) << version;
  }
}

// ---- message boxes and reconnection ----------------------------------------------------

Json connectionError(bool retry, const std::string& text = "Connection refused") {
  Json e = {{"name", "msgbox"}, {"type", "error"}, {"title", "Connection Error"}, {"text", text}};
  if (retry) e["hasRetry"] = "true";
  return e;
}

TEST(SessionReconnect, RetriesDoubleTheirDelayUntilABoxWithoutRetry) {
  Rig r;
  r.start();
  // Each box is answered by its reconnect before the next error comes.
  for (int i = 0; i < 3; ++i) {
    r.event(connectionError(true));
    r.sched.advance(Millis((1 << i) * 1000));
  }
  EXPECT_THAT(r.core.of("sessionReconnect"),
              ElementsAre("sessionReconnect direct at 1000", "sessionReconnect direct at 3000",
                          "sessionReconnect direct at 7000"));
  EXPECT_EQ(r.ui.of("msgbox error|Connection Error|Connection refused retry=").size(), 3u);
  EXPECT_EQ(r.ui.of("msgbox")[2], "msgbox error|Connection Error|Connection refused retry=4");
  EXPECT_EQ(r.ffi->ffiModel().reconnectTimeout(), 8);
  r.event(connectionError(false));
  EXPECT_EQ(r.ffi->ffiModel().reconnectTimeout(), 1);
  EXPECT_FALSE(r.ffi->ffiModel().retryTimerActive());
}

TEST(SessionReconnect, BoxReconnectCancelsTheRetryTimer) {
  Rig r;
  r.start();
  r.event(connectionError(true));
  ASSERT_TRUE(r.ui.lastBox && r.ui.lastBox->reconnect);
  r.ui.lastBox->reconnect();  // the user presses Reconnect before the count-down ends
  r.sched.advance(Millis(5000));
  EXPECT_EQ(r.core.count("sessionReconnect"), 1u);
  EXPECT_EQ(r.ui.of("loading Connecting...").size(), 1u);
}

// A peer that cannot be reached for now (offline at the rendezvous server, or
// a connect to its address that the network turned down, as after a cut
// link) retries for 30 seconds once the session had been established.
TEST(SessionReconnect, AnOfflinePeerIsRetriedForThirtySecondsOneTheNetworkCannotReachUntilItCan) {
  {
    Rig r;
    r.start();
    const Json offline = connectionError(false, "Remote desktop is offline");
    r.event(offline);  // never connected: no retry
    EXPECT_FALSE(r.ffi->ffiModel().retryTimerActive());
    r.event(Rig::peerInfo(1));
    r.event(offline);
    EXPECT_TRUE(r.ffi->ffiModel().retryTimerActive());
    ASSERT_TRUE(r.ui.lastBox);
    EXPECT_TRUE(r.ui.lastBox->reconnect) << "the box counts down to its reconnect";
    r.sched.advance(Millis(29999));
    r.event(offline);
    EXPECT_TRUE(r.ffi->ffiModel().retryTimerActive());
    r.sched.advance(Millis(1));
    r.event(offline);
    EXPECT_FALSE(r.ffi->ffiModel().retryTimerActive());
    EXPECT_EQ(r.ffi->ffiModel().reconnectTimeout(), 1);
  }
  // A link that is down: retried for as long as it lasts, never more than a
  // few seconds apart, so that the session is back soon after the link.
  for (const char* text : {"Failed to connect to 10.232.0.1:21118: No route to host: Please try later",
                           "Failed to connect to 10.232.0.1:21118: Network is unreachable: Please try later",
                           "Failed to connect to 10.232.0.1:21118: Connection refused: Please try later",
                           "Failed to connect to 10.232.0.1:21118: deadline has elapsed: Please try later"}) {
    SCOPED_TRACE(text);
    Rig r;
    r.start();
    const Json unreachable = connectionError(false, text);
    r.event(unreachable);  // never connected: no retry
    EXPECT_FALSE(r.ffi->ffiModel().retryTimerActive());
    r.event(Rig::peerInfo(1));
    for (int box = 0; box < 12; ++box) {
      r.event(unreachable);
      ASSERT_TRUE(r.ffi->ffiModel().retryTimerActive()) << "box " << box;
      ASSERT_TRUE(r.ui.lastBox);
      EXPECT_TRUE(r.ui.lastBox->reconnect) << "the box counts down to its reconnect";
      EXPECT_LE(r.ffi->ffiModel().reconnectTimeout(), 4);
      r.sched.advance(Millis(10000));
    }
  }
  // A connection the network ended while a reconnect was under way (so a
  // cut link ends one at times): retried as closely as a link that is down.
  {
    Rig r;
    r.start();
    r.event(Rig::peerInfo(1));
    for (int box = 0; box < 12; ++box) {
      r.event(connectionError(true, "stream closed"));
      ASSERT_TRUE(r.ffi->ffiModel().retryTimerActive()) << "box " << box;
      EXPECT_LE(r.ffi->ffiModel().reconnectTimeout(), 4) << "box " << box;
      r.sched.advance(Millis(10000));
    }
  }
  // Other failures stay final, established session or not.
  for (const char* text : {"Failed to connect to peer.example:21118: Failed to resolve: Please try later",
                           "Failed to connect to 10.232.0.1:21118: Permission denied: Please try later",
                           "No route to host", "ID does not exist"}) {
    SCOPED_TRACE(text);
    Rig r;
    r.start();
    r.event(Rig::peerInfo(1));
    r.event(connectionError(false, text));
    EXPECT_FALSE(r.ffi->ffiModel().retryTimerActive());
  }
}

// The core's word that the peer fell silent: a notice beside what is shown
// (a question the user is answering stays), passed on to the window's other
// models (the transfer cards), and gone when the peer speaks or on its OK.
TEST(SessionReconnect, ASilentPeerIsNoticedBesideTheOpenDialogsUntilItSpeaks) {
  Rig r;
  r.start();
  r.event({{"name", "msgbox"}, {"type", "input-password"}, {"title", "Password Required"}, {"text", ""}});
  r.ui.shown.clear();
  r.event({{"name", "peer_silent"}, {"v", "Y"}});
  EXPECT_EQ(r.ui.shown, (std::vector<std::string>{"dialog sid-peer-silent [OK/primary;] " +
                                                       std::string(app::models::kPeerSilentText),
                                                   "forward peer_silent"}));
  r.ui.lastDialog->buttons.back().onPressed();
  r.event({{"name", "peer_silent"}, {"v", "N"}});
  EXPECT_EQ(r.ui.of("dismiss sid-peer-silent").size(), 2u);
  EXPECT_TRUE(r.ui.of("dismissAll").empty());
}

TEST(SessionReconnect, PeerRestartReconnectsOnceUnlessTheConnectionComesBack) {
  Rig r;
  r.start();
  const Json restarting = {{"name", "msgbox"}, {"type", "restarting"}, {"title", "Restarting"}, {"text", "x"}};
  r.event(restarting);
  r.sched.advance(Millis(2000));
  r.event(restarting);  // within 5 s: nothing
  EXPECT_EQ(r.core.count("sessionReconnect"), 1u);
  r.event({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}});
  r.sched.advance(Millis(10000));
  EXPECT_EQ(r.core.count("sessionReconnect"), 1u);
  EXPECT_TRUE(r.ui.of("loading").empty());

  r.event(restarting);
  r.sched.advance(Millis(5000));
  EXPECT_EQ(r.core.count("sessionReconnect"), 3u);
  EXPECT_EQ(r.ui.of("loading Connecting...").size(), 1u);
}

TEST(SessionReconnect, WaitingForImageAndRelayHints) {
  Rig r;
  r.start();
  r.event({{"name", "msgbox"}, {"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."}});
  EXPECT_EQ(r.ui.of("dialog sid-waiting-for-image").size(), 1u);
  r.sched.advance(Millis(1500));
  EXPECT_EQ(r.core.count("sessionInputOsPassword"), 1u);
  r.event(Rig::peerInfo(1));
  r.frame(0);
  EXPECT_EQ(r.ui.of("dismiss sid-waiting-for-image").size(), 1u);
  // A render switch after the first frame shows the dialog again but types no password.
  r.event({{"name", "use_texture_render"}, {"v", "Y"}});
  EXPECT_EQ(r.ui.of("dialog sid-waiting-for-image").size(), 2u);
  r.sched.advance(Millis(1500));
  EXPECT_EQ(r.core.count("sessionInputOsPassword"), 1u);

  r.event({{"name", "msgbox"}, {"type", "relay-hint"}, {"title", "t"}, {"text", "Failed, error 104"}});
  EXPECT_EQ(r.ui.of("dialog sid-relay-hint [Close/outlined;Connect via relay/outlined;Retry/primary;] Failed, error 104")
                .size(),
            1u);
  r.event({{"name", "msgbox"}, {"type", "relay-hint2"}, {"title", "t"}, {"text", "Timeout"}});
  EXPECT_EQ(r.ui.of("dialog sid-relay-hint2 [Close/outlined;Retry/secondary;Connect via relay/primary;] Timeout\n\n"
                    "relay_hint_tip")
                .size(),
            1u);
  r.ui.lastDialog->buttons.back().onPressed();
  EXPECT_EQ(r.core.count("sessionReconnect relay"), 1u);
}

// The "Connecting..." box the page asks for once its view is up: never over
// something the peer already said, and replaced by whatever it says next,
// also a dialog that shows beside the others (the relay hint).
TEST(SessionConnecting, TheBoxNeitherCoversNorOutlivesWhatThePeerSays) {
  const Json question = {{"name", "msgbox"}, {"type", "insecure-connection-nocancel-hasclose"},
                         {"title", "Host Key Changed"}, {"text", "x"}};
  const Json relayHint = {{"name", "msgbox"}, {"type", "relay-hint"}, {"title", "t"}, {"text", "Timeout"}};
  const Json password = {{"name", "msgbox"}, {"type", "input-password"}, {"title", "t"}, {"text", "x"}};
  struct Case {
    const char* what;
    std::vector<Json> before;  // what came before the page asked
  };
  const Case cases[] = {
      {"a question", {question}},
      {"the password dialog", {password}},
      {"the peer's information", {Rig::peerInfo(1)}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.start();
    for (const Json& e : c.before) r.event(e);
    r.ui.shown.clear();
    r.ffi->ffiModel().showConnectingUnlessAnswered();
    EXPECT_TRUE(r.ui.of("loading").empty()) << "after " << c.what;
  }

  for (const Json& next : {relayHint, password}) {
    Rig r;
    r.start();
    r.ffi->ffiModel().showConnectingUnlessAnswered();
    ASSERT_EQ(r.ui.of("loading Connecting...").size(), 1u);
    r.ui.shown.clear();
    r.event(next);
    ASSERT_FALSE(r.ui.shown.empty());
    EXPECT_EQ(r.ui.shown.front(), "dismissAll") << next.dump();
    // Gone once: the next message box replaces nothing of the page's.
    r.ui.shown.clear();
    r.event(relayHint);
    EXPECT_TRUE(r.ui.of("dismissAll").empty()) << next.dump();
  }

  // The first frame takes it away too.
  Rig r;
  r.start();
  r.ffi->ffiModel().showConnectingUnlessAnswered();
  r.ui.shown.clear();
  r.event(Rig::peerInfo(1));
  r.frame(0);
  EXPECT_FALSE(r.ui.of("dismissAll").empty());
}

TEST(SessionReconnect, ScreenshotDialogSaveAsCancelled) {
  Rig r;
  r.start();
  r.event({{"name", "screenshot"}, {"msg", ""}});
  ASSERT_TRUE(r.ui.lastDialog);
  EXPECT_EQ(r.ui.lastDialog->tag, "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot");
  r.ui.lastDialog->buttons.front().onPressed();
  r.sched.run_pending();
  EXPECT_THAT(r.core.of("sessionHandleScreenshot"), ElementsAre("sessionHandleScreenshot 2"));
}

// "Copy to clipboard" tells what became of the copy: a toast when it is on
// the clipboard, the core's reason in a message box when it is not.
TEST(SessionReconnect, ScreenshotCopyShowsTheAnswer) {
  for (const std::string answer : {"", "Failed to copy the screenshot to the clipboard: no clipboard"}) {
    Rig r;
    r.start();
    r.core.screenshotAnswer = answer;
    r.event({{"name", "screenshot"}, {"msg", ""}});
    ASSERT_TRUE(r.ui.lastDialog);
    ASSERT_EQ(r.ui.lastDialog->buttons.at(1).label, "Copy to clipboard");
    r.ui.lastDialog->buttons.at(1).onPressed();
    r.sched.run_pending();
    EXPECT_THAT(r.core.of("sessionHandleScreenshot"), ElementsAre("sessionHandleScreenshot 1"));
    if (answer.empty()) {
      EXPECT_EQ(r.ui.of("toast Copied 3000").size(), 1u) << answer;
    } else {
      EXPECT_EQ(r.ui.of("msgbox custom-nook-nocancel-hasclose-error|Take screenshot|" + answer).size(), 1u);
    }
  }
}

// A Linux peer on Wayland takes its session to "map" once, even when the
// stored mode ("legacy") is one the core supports; other peers, a mode that
// is "map" already and a core without "map" are left alone.
TEST(SessionPeerInfo, WaylandPeerKeyboardModeBecomesMapOnce) {
  struct Case {
    const char* platform;
    bool wayland;
    std::string mode;
    std::set<std::string> supported;
    std::size_t sets;
  };
  const std::vector<Case> cases = {
      {"Linux", true, "legacy", {"map", "legacy"}, 1}, {"Linux", false, "legacy", {"map", "legacy"}, 0},
      {"Windows", true, "legacy", {"map", "legacy"}, 0}, {"Linux", true, "map", {"map", "legacy"}, 0},
      {"Linux", true, "legacy", {"legacy"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.wayland ? " wayland " : " x11 ") + c.mode);
    Rig r;
    r.core.keyboardMode = c.mode;
    r.core.keyboardModes = c.supported;
    r.start();
    Json pi = Rig::peerInfo(1);
    pi["platform"] = c.platform;
    if (c.wayland) pi["platform_additions"] = R"({"is_wayland":true})";
    r.event(pi);
    const auto before = r.core.count("sessionSetKeyboardMode map");
    auto& m = r.ffi->ffiModel();
    m.normalizeWaylandKeyboardModeIfNeeded().detachLogged();
    m.normalizeWaylandKeyboardModeIfNeeded().detachLogged();  // overlapping: runs once
    r.sched.run_pending();
    m.normalizeWaylandKeyboardModeIfNeeded().detachLogged();  // done: nothing more
    r.sched.run_pending();
    EXPECT_EQ(r.core.count("sessionSetKeyboardMode map") - before, c.sets);
  }
}

}  // namespace
}  // namespace app::testing
