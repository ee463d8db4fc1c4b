// The display, keyboard and chat menus' entries for each kind of peer and
// session, the shortcuts each build leaves registered, and the rules of the
// custom image quality and trackpad speed dialogs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "models/toolbar_menus.h"
#include "models/toolbar_positions.h"
#include "models/wayland_keyboard_prompt.h"
#include "fake_core_api.h"
#include "fake_toolbar_calls.h"

namespace {

using namespace app::models;
using app::Completer;
using app::Task;

template <class E>
std::vector<std::string> labels(const std::vector<E>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.label);
  return out;
}

TEST(ToolbarImageQuality, FourQualitiesCustomOpensItsDialogAndHasNoShortcut) {
  std::vector<std::string> log;
  ShortcutActionMap m;
  auto list = toolbarImageQuality(
      "balanced", [&](const std::string& v) { log.push_back("set " + v); }, [&] { log.push_back("dialog"); }, &m);
  ASSERT_EQ(labels(list), (std::vector<std::string>{"Good image quality", "Balanced", "Optimize reaction time",
                                                    "Custom"}));
  EXPECT_EQ(list[0].value, "best");
  EXPECT_EQ(list[2].value, "low");
  EXPECT_FALSE(list[3].actionId);
  list[3].onChanged("custom");
  EXPECT_TRUE(m.trigger("image_quality_best"));
  EXPECT_EQ(log, (std::vector<std::string>{"set custom", "dialog", "set best"}));
  // Without a handler the three shortcuts are gone.
  toolbarImageQuality("", nullptr, nullptr, &m);
  EXPECT_FALSE(m.has("image_quality_best"));
  EXPECT_FALSE(m.has("image_quality_low"));
}

TEST(ToolbarCodec, EntriesFollowTheAlternativesAndBadTextsHideTheSection) {
  struct Case {
    const char* text;
    std::string group, format;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"vp8": false, "av1": false, "h264": false, "h265": false})", "auto", "", {}},
      {R"({"h265": true})", "vp9", "", {"Auto", "VP9", "H265"}},
      {R"({"vp8": true, "av1": true, "h264": true, "h265": true})", "auto", "VP9",
       {"Auto (VP9)", "VP8", "VP9", "AV1", "H264", "H265"}},
      {R"({"av1": true})", "av1", "AV1", {"Auto", "VP9", "AV1"}},  // the codec is named only while on auto
      {R"({"av1": "yes", "h264": true})", "auto", "", {}},
      {"not json", "auto", "", {}},
      {"[true]", "auto", "", {}},
  };
  for (const auto& c : cases) {
    ShortcutActionMap m;
    for (const char* id : {"codec_auto", "codec_vp8", "codec_vp9", "codec_av1", "codec_h264", "codec_h265"}) {
      m.registerAction(id, [] {});
    }
    std::vector<std::string> chosen;
    const auto list = toolbarCodec(parseAlternativeCodecs(c.text), c.group, c.format,
                                   [&](const std::string& v) { chosen.push_back(v); }, &m);
    EXPECT_EQ(labels(list), c.want) << c.text;
    EXPECT_EQ(m.has("codec_auto"), !c.want.empty()) << c.text;
    EXPECT_FALSE(m.has("codec_vp8") && c.want.size() < 6) << c.text;
    if (!c.want.empty()) {
      EXPECT_TRUE(m.trigger("codec_vp9"));
      EXPECT_EQ(chosen, std::vector<std::string>{"vp9"});
    }
  }
}

// The core sends the stored preference, so it is asked to only once the
// store is done, and not after a failed store or once the bar is gone.
TEST(ToolbarCodec, ThePeerIsToldOnlyOnceThePreferenceIsStored) {
  toolbartest::FakeToolbarCalls calls;
  calls.holdPeerWrites = true;
  auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session s{calls, "sid", alive};
  setCodecPreference(s, "av1");
  EXPECT_EQ(calls.log, std::vector<std::string>{"peer codec-preference=av1"});
  calls.heldWrites.back().complete(app::Status{});
  EXPECT_EQ(calls.log, (std::vector<std::string>{"peer codec-preference=av1", "change-prefer-codec"}));
  calls.log.clear();
  setCodecPreference(s, "h265");
  calls.heldWrites.back().complete(app::Err(std::string("no session")));
  setCodecPreference(s, "vp8");
  alive.reset();
  calls.heldWrites.back().complete(app::Status{});
  EXPECT_EQ(calls.log, (std::vector<std::string>{"peer codec-preference=h265", "peer codec-preference=vp8"}));
}

TEST(ToolbarScrollStyle, ShownForOriginalAndCustomEnabledOnlyWhenTheImageExceedsTheView) {
  const auto set = [](const std::string&) {};
  EXPECT_FALSE(scrollStyleSection("adaptive", "scrollauto", 100, true, set).visible);
  auto s = scrollStyleSection("original", "scrollbar", 80, false, set);
  ASSERT_TRUE(s.visible);
  ASSERT_EQ(labels(s.entries), (std::vector<std::string>{"ScrollAuto", "Scrollbar", "ScrollEdge"}));
  for (const auto& e : s.entries) EXPECT_FALSE(e.onChanged) << e.label;  // the image fits: disabled
  EXPECT_FALSE(s.showThickness);
  EXPECT_TRUE(s.entries[0].closeOnActivate);
  EXPECT_FALSE(s.entries[2].closeOnActivate);
  s = scrollStyleSection("custom", "scrolledge", 80, true, set);
  EXPECT_TRUE(s.showThickness);
  for (const auto& e : s.entries) {
    EXPECT_TRUE(e.onChanged) << e.label;
    EXPECT_FALSE(e.closeOnActivate) << e.label;  // edge scrolling keeps the menu for its slider
  }
  const std::pair<double, int> slider[] = {{20, 20}, {150, 150}, {57.4, 57}, {57.5, 58}, {3, 20}, {900, 150}};
  for (const auto& [v, want] : slider) EXPECT_EQ(edgeThicknessFromSlider(v), want) << v;
  EXPECT_EQ(edgeThicknessFromSlider(std::nan("")), 100);
}

TEST(ToolbarCursor, EntriesByPeerDisplayAndViewOnlyAndAFollowedCursorIsAlwaysDrawn) {
  // The core keeps the options and logs each toggle; the window's states
  // log beside it.
  toolbartest::FakeToolbarCalls core;
  auto& opts = core.toggles;
  auto& log = core.log;
  const auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session session{core, "session-a", alive};
  CursorActions a;
  a.setLock = [&](bool v) { log.push_back(std::string("lock ") + (v ? "on" : "off")); };
  a.setShowRemoteCursor = [&](bool v) { log.push_back(std::string("shown ") + (v ? "on" : "off")); };
  const auto base = [&] {
    CursorFacts f;
    f.platform = "Windows";
    f.version = "1.3.0";
    f.displayCount = 2;
    f.viewStyle = "adaptive";
    return f;
  };
  struct Case {
    const char* name;
    CursorFacts f;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"windows, two displays", base(),
                   {"Show remote cursor", "Follow remote cursor", "Follow remote window focus", "Zoom cursor"}});
  {
    auto f = base();
    f.platform = "Android";
    cases.push_back({"android", f, {}});
  }
  {
    auto f = base();
    f.cursorEmbedded = true;
    cases.push_back({"embedded cursor", f, {"Zoom cursor"}});
    f.viewStyle = "original";
    cases.push_back({"embedded cursor at original scale", f, {}});
  }
  {
    auto f = base();
    f.waylandPeer = true;
    cases.push_back({"wayland peer", f, {"Zoom cursor"}});
  }
  for (auto change : {+[](CursorFacts& f) { f.version = "1.2.3"; }, +[](CursorFacts& f) { f.displayCount = 1; },
                      +[](CursorFacts& f) { f.currentDisplay = -1; }, +[](CursorFacts& f) { f.multiUiSession = true; }}) {
    auto f = base();
    change(f);
    cases.push_back({"no follow entries", f, {"Show remote cursor", "Zoom cursor"}});
  }
  for (const auto& c : cases) {
    ShortcutActionMap m;
    m.registerAction("toggle_zoom_cursor", [] {});
    const auto list = toolbarCursor(c.f, a, session, &m);
    EXPECT_EQ(labels(list), c.want) << c.name;
    EXPECT_EQ(m.has("toggle_zoom_cursor"), !c.want.empty() && c.want.back() == "Zoom cursor") << c.name;
  }

  // All displays shown together, or several windows: the lock is released.
  log.clear();
  auto all = base();
  all.currentDisplay = -1;
  all.showRemoteCursorLock = true;
  auto list = toolbarCursor(all, a, session, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"lock off"});
  EXPECT_TRUE(list[0].onChanged);

  // Following while the cursor is hidden turns it on, and the entry is
  // locked; view-only disables it too.
  log.clear();
  opts = {{"follow-remote-cursor", true}};
  ShortcutActionMap m;
  list = toolbarCursor(base(), a, session, &m);
  EXPECT_EQ(log, (std::vector<std::string>{"lock on", "toggle show-remote-cursor", "shown on"}));
  EXPECT_TRUE(list[0].value);
  EXPECT_FALSE(list[0].onChanged);
  EXPECT_FALSE(m.has("toggle_show_remote_cursor"));
  // Turning following off (shown was off before the build turned it on): the
  // cursor goes again.
  log.clear();
  opts = {{"follow-remote-cursor", true}, {"show-remote-cursor", false}};
  list = toolbarCursor(base(), a, session, &m);
  log.clear();
  EXPECT_TRUE(m.trigger("toggle_follow_remote_cursor"));
  EXPECT_EQ(log, (std::vector<std::string>{"toggle follow-remote-cursor", "lock off", "toggle show-remote-cursor",
                                           "shown off"}));
  auto vo = base();
  vo.viewOnly = true;
  opts.clear();
  EXPECT_FALSE(toolbarCursor(vo, a, session, nullptr)[0].onChanged);
}

TEST(ToolbarPrivacyMode, EntriesPermissionsAndTheFirstDisplayRule) {
  toolbartest::FakeToolbarCalls core;
  auto& log = core.log;
  const auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session session{core, "session-a", alive};
  PrivacyActions a;
  a.refused = [&] { log.push_back("Please switch to Display 1 first"); };
  a.markToggleTime = [&] { log.push_back("time"); };
  const std::vector<std::pair<std::string, std::string>> two{{kPrivacyImplMag, "privacy_mode_impl_mag_tip"},
                                                             {kPrivacyImplExclude, "privacy_mode_impl_virtual_display_tip"}};
  PrivacyFacts f;
  f.platform = "Windows";
  f.version = "1.4.7";
  f.impls = two;

  // Two implementations, off, permitted: two entries; one turns on by key.
  auto list = toolbarPrivacyMode(f, a, session);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].value);
  list[1].onChanged(true);
  EXPECT_EQ(log, (std::vector<std::string>{"time", "privacy " + std::string(kPrivacyImplExclude) + " on"}));

  // Denied and off: nothing; denied and on: only the active one, to turn off.
  f.permissions["privacy_mode"] = false;
  EXPECT_TRUE(toolbarPrivacyMode(f, a, session).empty());
  f.state = kPrivacyImplMag;
  list = toolbarPrivacyMode(f, a, session);
  ASSERT_EQ(labels(list), std::vector<std::string>{"privacy_mode_impl_mag_tip"});
  EXPECT_TRUE(list[0].value);
  log.clear();
  list[0].onChanged(true);
  EXPECT_TRUE(log.empty());
  list[0].onChanged(false);
  EXPECT_EQ(log, (std::vector<std::string>{"time", "privacy " + std::string(kPrivacyImplMag) + " off"}));

  // View-only: every entry disabled.
  f.permissions.clear();
  f.viewOnly = true;
  for (const auto& e : toolbarPrivacyMode(f, a, session)) EXPECT_FALSE(e.onChanged);
  f.viewOnly = false;
  f.state.clear();

  // Display 2 of a 1.4.7 Windows peer is refused; 1.4.8, a Mac peer, or
  // display 1 alone turn it on; display 1 in two windows is refused.
  struct Case {
    const char* platform;
    const char* version;
    std::int64_t display;
    bool multi;
    bool refused;
  } cases[] = {{"Windows", "1.4.7", 1, false, true}, {"Windows", "1.4.8", 1, false, false},
               {"Mac OS", "1.0.0", 1, false, false}, {"Linux", "1.4.8", 0, false, false},
               {"Linux", "1.4.8", 0, true, true}};
  for (const auto& c : cases) {
    f.platform = c.platform;
    f.version = c.version;
    f.currentDisplay = c.display;
    f.multiUiSession = c.multi;
    f.impls = std::vector<std::pair<std::string, std::string>>{{kPrivacyImplMag, "x"}};
    log.clear();
    list = toolbarPrivacyMode(f, a, session);
    ASSERT_EQ(labels(list), std::vector<std::string>{"Privacy mode"});
    list[0].onChanged(true);
    EXPECT_EQ(log.front() == "Please switch to Display 1 first", c.refused) << c.platform << c.version;
    EXPECT_EQ(log.size(), c.refused ? 1u : 2u);
  }
  // Peers without the list: the legacy entry; an empty list: nothing.
  f.currentDisplay = 0;
  f.multiUiSession = false;
  f.impls.reset();
  log.clear();
  list = toolbarPrivacyMode(f, a, session);
  ASSERT_EQ(list.size(), 1u);
  list[0].onChanged(true);
  EXPECT_EQ(log, (std::vector<std::string>{"toggle privacy-mode", "time"}));
  f.impls.emplace();
  EXPECT_TRUE(toolbarPrivacyMode(f, a, session).empty());

  EXPECT_FALSE(privacyImplsOf(Json::object()));
  EXPECT_EQ(privacyImplsOf(Json::parse(R"({"supported_privacy_mode_impl": [["a", "b"], 3, ["c"]]})"))->size(), 1u);
}

TEST(ToolbarVirtualDisplays, OfferedToInstalledWindowsPeersWithADriverAndDisabledInPrivacyMode) {
  VirtualDisplayFacts f;
  f.platform = "Windows";
  f.installed = true;
  f.iddImpl = "norvalis_idd";
  f.plugged = {2};
  auto list = virtualDisplayEntries(f);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[1].label, "Virtual display 2");
  EXPECT_TRUE(list[1].value);
  EXPECT_FALSE(list[1].on);  // unticking plugs it out
  EXPECT_TRUE(list[0].on);
  EXPECT_EQ(list[5].index, -1);
  f.privacyOn = true;
  for (const auto& e : virtualDisplayEntries(f)) {
    if (e.kind != VirtualDisplayEntry::Kind::divider) {
      EXPECT_FALSE(e.enabled) << e.label;
    }
  }
  f.privacyOn = false;
  f.iddImpl = "amyuni_idd";
  for (std::int64_t count : {0, 2, 4}) {
    f.amyuniCount = count;
    list = virtualDisplayEntries(f);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].enabled, count != 0) << count;  // minus
    EXPECT_EQ(list[2].enabled, count != 4) << count;  // plus
    EXPECT_EQ(list[4].enabled, count != 0) << count;  // plug out all
    EXPECT_EQ(list[1].label, std::to_string(count));
  }
  for (auto change : {+[](VirtualDisplayFacts& v) { v.installed = false; },
                      +[](VirtualDisplayFacts& v) { v.platform = "Linux"; },
                      +[](VirtualDisplayFacts& v) { v.iddImpl = "other"; }}) {
    auto g = f;
    change(g);
    EXPECT_FALSE(showVirtualDisplayMenu(g));
    EXPECT_TRUE(virtualDisplayEntries(g).empty());
  }
}

TEST(ToolbarKeyboardMenu, InputSourcesViewModeShowMyCursorAndTheToggles) {
  std::vector<std::string> chosen;
  const auto pick = [&](const std::string& v) { chosen.push_back(v); };
  const std::string two = R"([["Input source 1", "input_source_1_tip"], ["Input source 2", "input_source_2_tip"]])";
  auto sources = inputSourceEntries(two, "Input source 2", false, pick);
  ASSERT_EQ(labels(sources), (std::vector<std::string>{"input_source_1_tip", "input_source_2_tip"}));
  EXPECT_EQ(sources[1].groupValue, sources[1].value);
  sources[0].onChanged(sources[0].value);
  EXPECT_EQ(chosen, std::vector<std::string>{"Input source 1"});
  EXPECT_FALSE(inputSourceEntries(two, "", true, pick)[0].onChanged);
  for (const char* bad : {"", R"([["Input source 1", "x"]])", "{", R"([["a"], ["b", "c"]])"}) {
    EXPECT_TRUE(inputSourceEntries(bad, "", false, pick).empty()) << bad;
  }

  const auto noop = [](bool) {};
  EXPECT_TRUE(viewModeToggle("1.2.0", true, false, noop).onChanged);
  EXPECT_FALSE(viewModeToggle("1.1.9", true, false, noop).onChanged);
  EXPECT_FALSE(viewModeToggle("1.3.0", false, false, noop).onChanged);
  EXPECT_TRUE(viewModeToggle("1.3.0", true, true, noop).value);
  for (const char* p : {"Windows", "Mac OS", "Linux"}) EXPECT_TRUE(showMyCursorToggle(p, false, noop)) << p;
  EXPECT_FALSE(showMyCursorToggle("Android", false, noop));

  // Relative mouse and reverse wheel among the keyboard toggles.
  toolbartest::FakeToolbarCalls core;
  auto& log = core.log;
  const auto alive = std::make_shared<bool>(true);
  const toolbar_core::Session session{core, "session-a", alive};
  KeyboardToggleActions a;
  a.setRelativeMouseMode = [&](bool v) {
    log.push_back(std::string("relative ") + (v ? "on" : "off"));
    return true;
  };
  KeyboardToggleFacts f;
  f.platform = "Windows";
  f.relativeMouseSupported = true;
  f.reverseWheelDefault = "Y";
  auto list = toolbarKeyboardToggles(f, a, session, nullptr);
  ASSERT_EQ(labels(list),
            (std::vector<std::string>{"Relative mouse mode", "Reverse mouse wheel", "swap-left-right-mouse"}));
  EXPECT_TRUE(list[1].value);  // the user default while the session has none
  list[0].onChanged(true);
  list[1].onChanged(false);
  EXPECT_EQ(log, (std::vector<std::string>{"relative on", "reverse N"}));
  f.reverseWheel = "N";
  EXPECT_FALSE(toolbarKeyboardToggles(f, a, session, nullptr)[1].value);
  f.localWayland = true;
  EXPECT_EQ(labels(toolbarKeyboardToggles(f, a, session, nullptr)).front(), "Reverse mouse wheel");
  f.localWayland = false;
  f.viewOnly = true;
  list = toolbarKeyboardToggles(f, a, session, nullptr);
  ASSERT_EQ(labels(list), (std::vector<std::string>{"Reverse mouse wheel", "swap-left-right-mouse"}));
  EXPECT_FALSE(list[0].onChanged);
}

TEST(ToolbarChat, VoiceCallStatusAndChatMessagesFollowTheSessionsEvents) {
  const std::string a = "session-a", b = "session-b";
  struct Step {
    const char* event;
    Json body;
    VoiceCallStatus statusOfA;
    std::size_t messagesOfA;
  } steps[] = {
      {"on_voice_call_waiting", Json::object(), VoiceCallStatus::waitingForResponse, 0},
      {"chat_client_mode", Json{{"text", "hello"}}, VoiceCallStatus::waitingForResponse, 1},
      {"on_voice_call_started", Json::object(), VoiceCallStatus::connected, 1},
      {"chat_client_mode", Json{{"text", 5}}, VoiceCallStatus::connected, 1},  // not a text: dropped
      {"chat_client_mode", Json::array(), VoiceCallStatus::connected, 1},
      {"on_voice_call_incoming", Json::object(), VoiceCallStatus::connected, 1},  // the host's to take
      {"on_voice_call_closed", Json::object(), VoiceCallStatus::notStarted, 1},
      {"update_quality_status", Json::object(), VoiceCallStatus::notStarted, 1},
  };
  int notified = 0;
  auto sub = sessionChat(a).revision().listen([&](const std::uint64_t&) { ++notified; });
  for (const auto& s : steps) {
    noteToolbarSessionEvent(a, s.event, s.body);
    EXPECT_EQ(voiceCallStatus(a).get(), s.statusOfA) << s.event;
    EXPECT_EQ(sessionChat(a).messages().size(), s.messagesOfA) << s.event;
  }
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(sessionChat(a).messages()[0].text, "hello");
  EXPECT_FALSE(sessionChat(a).messages()[0].mine);
  // Each session keeps its own; a toolbar that goes forgets its session.
  EXPECT_EQ(voiceCallStatus(b).get(), VoiceCallStatus::notStarted);
  EXPECT_TRUE(sessionChat(b).messages().empty());
  sub.cancel();
  forgetToolbarSession(a);
  EXPECT_TRUE(sessionChat(a).messages().empty());
  forgetToolbarSession(a);
  forgetToolbarSession(b);
}

TEST(CustomImageQualityDialog, StartingValuesRowsShownAndWhatEachReportSends) {
  struct Case {
    const char* name;
    CustomImageQualityFacts f;
    int quality, fps;
    bool hideFps, hideMore;
  } cases[] = {
      {"relayed on the public server", {std::vector<std::int32_t>{80}, "60", "1.3.0", true, false}, 80, 60, true, true},
      {"direct, peer 1.2.1", {std::vector<std::int32_t>{150}, "60", "1.2.1", true, true}, 50, 60, false, true},
      {"stored 1500 from a peer before 1.2.2", {std::vector<std::int32_t>{1500}, {}, "1.2.1", false, false}, 50, 30,
       false, true},
      {"stored 1500, new peer", {std::vector<std::int32_t>{1500}, "121", "1.3.0", false, false}, 1500, 30, false,
       false},
      {"nothing stored, fps text bad", {{}, "fast", "1.3.0", false, false}, 50, 30, false, false},
      {"quality below 10, fps below 5", {std::vector<std::int32_t>{5}, "4", "1.3.0", false, false}, 50, 30, false,
       false},
  };
  for (const auto& c : cases) {
    const auto s = customImageQualitySetup(c.f);
    EXPECT_EQ(s.quality, c.quality) << c.name;
    EXPECT_EQ(s.fps, c.fps) << c.name;
    EXPECT_EQ(s.hideFps, c.hideFps) << c.name;
    EXPECT_EQ(s.hideMoreQuality, c.hideMore) << c.name;
  }

  // The session's core, its sends in order.
  struct QualityCore : app_test::FakeCoreApi {
    std::vector<std::string>& sent;
    explicit QualityCore(std::vector<std::string>& sent) : sent(sent) {}
    Task<void> sessionSetCustomImageQuality(const std::string& sid, std::int32_t q) override {
      sent.push_back(sid + " quality " + std::to_string(q));
      return Task<void>::ready({});
    }
    Task<void> sessionSetCustomFps(const std::string& sid, std::int32_t f) override {
      sent.push_back(sid + " fps " + std::to_string(f));
      return Task<void>::ready({});
    }
  };
  std::vector<std::string> sent;
  const auto sender = [&](CustomImageQualitySetup s) {
    return CustomImageQualitySender(s, std::make_shared<QualityCore>(sent), "s1");
  };
  CustomImageQualitySetup s;
  s.quality = 70;
  s.fps = 25;
  // Only the frame rate moved: it goes, then the starting quality once.
  auto a = sender(s);
  a.setCustomValues(std::nullopt, 40.7).detach();
  a.setCustomValues(std::nullopt, 41).detach();
  a.setCustomValues(90, std::nullopt).detach();
  EXPECT_EQ(sent, (std::vector<std::string>{"s1 fps 40", "s1 quality 70", "s1 fps 41", "s1 quality 90"}));
  // Close with nothing sent: both; with the frame rate hidden: the quality.
  sent.clear();
  auto b = sender(s);
  b.setCustomValues(std::nullopt, std::nullopt).detach();
  EXPECT_EQ(sent, (std::vector<std::string>{"s1 quality 70", "s1 fps 25"}));
  sent.clear();
  s.hideFps = true;
  auto c = sender(s);
  c.setCustomValues(std::nullopt, std::nullopt).detach();
  EXPECT_EQ(sent, std::vector<std::string>{"s1 quality 70"});
}

TEST(TrackpadSpeedDialog, ValidatesSavesOnlyAChangeAndStaysOpenOnFailure) {
  for (const char* bad : {"5", "1001", "", "abc", "12.5", "100x", "-50"}) EXPECT_FALSE(validateTrackpadSpeed(bad)) << bad;
  EXPECT_EQ(validateTrackpadSpeed("10"), 10);
  EXPECT_EQ(validateTrackpadSpeed("1000"), 1000);

  // The session's core, which stores the speed (or fails to).
  struct SpeedCore : app_test::FakeCoreApi {
    std::vector<std::string>* log = nullptr;
    bool fail = false;
    Task<void> sessionSetTrackpadSpeed(const std::string& sid, std::int32_t v) override {
      log->push_back(sid + " save " + std::to_string(v));
      if (fail) return Task<void>::ready(app::Err(std::string("core gone")));
      return Task<void>::ready({});
    }
  };
  std::vector<std::string> log;
  auto core = std::make_shared<SpeedCore>();
  core->log = &log;
  TrackpadSpeedDialogModel::Hooks h;
  // The toast's text is a translation key; the range follows it untranslated.
  h.toastError = [&](const std::string& key, const std::string& detail) { log.push_back("toast [" + key + "] " + detail); };
  h.close = [&] { log.push_back("close"); };
  forgetToolbarSession("s1");
  savedTrackpadSpeed("s1").set(100);
  TrackpadSpeedDialogModel unchanged(100, core, "s1", h);
  unchanged.submit().detach();
  EXPECT_EQ(log, std::vector<std::string>{"close"});  // OK with the speed unchanged sends nothing

  log.clear();
  TrackpadSpeedDialogModel d(100, core, "s1", h);
  d.textChanged("5");
  d.submit().detach();
  EXPECT_EQ(log, std::vector<std::string>{"toast [Invalid format] 10-1000"});
  EXPECT_FALSE(d.saving());
  log.clear();
  core->fail = true;
  d.submit(std::string("1000")).detach();
  EXPECT_EQ(log, (std::vector<std::string>{"s1 save 1000", "toast [Failed] "}));
  EXPECT_FALSE(d.saving());  // the user may try again
  EXPECT_EQ(savedTrackpadSpeed("s1").get(), 100) << "the input keeps the speed the core has";
  log.clear();
  core->fail = false;
  d.submit().detach();
  EXPECT_EQ(log, (std::vector<std::string>{"s1 save 1000", "close"}));
  EXPECT_EQ(savedTrackpadSpeed("s1").get(), 1000) << "the session's input takes it at once";
  forgetToolbarSession("s1");
}

// The core of the clipboard keystrokes: the peer's remembered consent, the
// text typed into the session, the consent written off.
struct KeystrokesCore : app_test::FakeCoreApi {
  bool consent = false;
  bool writeFails = false;
  std::vector<std::string> typed, writes;
  app::Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& key) override {
    return std::string(id == "peer" && key == "allow-wayland-keyboard" && consent ? "Y" : "");
  }
  Task<void> sessionInputString(const std::string& sid, const std::string& text) override {
    typed.push_back(sid + ": " + text);
    return Task<void>::ready({});
  }
  Task<void> mainSetPeerOption(const std::string& id, const std::string& key, const std::string& value) override {
    writes.push_back(id + " " + key + "=" + value);
    if (writeFails) return Task<void>::ready(app::Err(std::string("gone")));
    return Task<void>::ready({});
  }
};

// "Send clipboard keystrokes": typed at once, or behind the consent for a
// Linux peer on Wayland until it is remembered or given on this connection.
TEST(ToolbarClipboardKeystrokes, TypedAtOnceOrAfterTheWaylandConsent) {
  struct Case {
    bool wayland;
    bool consent;
    bool suppressed;
    std::optional<std::string> clipboard;
    bool asks;
    std::vector<std::string> typedAtOnce;
  };
  const std::vector<Case> cases = {
      {false, false, false, "hello", false, {"hello"}},
      {true, true, false, "hello", false, {"hello"}},
      {true, false, true, "hello", false, {"hello"}},
      {true, false, false, "secret", true, {}},
      {false, false, false, std::nullopt, false, {}},
      {false, false, false, "", false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string conn = "conn-" + std::to_string(n++);
    if (c.suppressed) setWaylandKeyboardPromptSuppressedForConnection(conn);
    auto core = std::make_shared<KeystrokesCore>();
    core->consent = c.consent;
    std::vector<std::string> typedAtOnce;
    for (const auto& t : c.typedAtOnce) typedAtOnce.push_back(conn + ": " + t);
    std::function<Task<void>()> guarded;
    ClipboardKeystrokes k;
    k.connectionId = conn;
    k.peerId = "peer";
    k.linuxWaylandPeer = c.wayland;
    k.readClipboard = [&] { return Task<std::optional<std::string>>::ready(c.clipboard); };
    k.askConsent = [&](std::function<Task<void>()> step) { guarded = std::move(step); };
    sendClipboardKeystrokes(core, k);
    EXPECT_EQ(core->typed, typedAtOnce);
    ASSERT_EQ(bool(guarded), c.asks);
    if (guarded) {
      // The consent's OK runs the step: the text goes then.
      guarded().detach();
      EXPECT_EQ(core->typed, std::vector<std::string>{conn + ": " + *c.clipboard});
    }
    clearWaylandKeyboardPromptSuppressedForConnection(conn);
  }
}

// The desktop's clipboard answers later, after the menu's handler returned:
// the text still reaches the peer, through the core the step kept.
TEST(ToolbarClipboardKeystrokes, AClipboardThatAnswersLaterIsStillTyped) {
  Completer<std::optional<std::string>> clipboard;
  std::weak_ptr<KeystrokesCore> kept;
  {
    auto core = std::make_shared<KeystrokesCore>();
    kept = core;
    ClipboardKeystrokes k;
    k.connectionId = "conn-later";
    k.readClipboard = [clipboard] { return clipboard.task(); };
    sendClipboardKeystrokes(core, k);
    EXPECT_TRUE(core->typed.empty());
  }
  ASSERT_FALSE(kept.expired());
  auto core = kept.lock();
  clipboard.complete(std::optional<std::string>("later"));
  EXPECT_EQ(core->typed, std::vector<std::string>{"conn-later: later"});
}

TEST(ToolbarClipboardKeystrokes, ResettingTheChoiceAsksAgainEvenWhenTheWriteFails) {
  for (const bool writeFails : {false, true}) {
    setWaylandKeyboardPromptSuppressedForConnection("conn");
    std::vector<std::string> toasts;
    auto core = std::make_shared<KeystrokesCore>();
    core->writeFails = writeFails;
    WaylandChoiceReset r;
    r.connectionId = "conn";
    r.peerId = "peer";
    r.offValue = "N";
    r.toast = [&](const std::string& t) { toasts.push_back(t); };
    resetWaylandKeyboardChoice(core, std::move(r)).detach();
    EXPECT_EQ(core->writes, std::vector<std::string>{"peer allow-wayland-keyboard=N"});
    EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection("conn"));
    EXPECT_EQ(toasts, std::vector<std::string>{writeFails ? "Failed" : "Successful"});
  }
}

// A peer's chat message shows the chat window; in a window with several
// sessions it counts as unread on a tab that is not shown, and a minimised
// window comes to the front with that tab selected.
TEST(ToolbarChatArrival, UnreadOnTabsNotShownAndAMinimisedWindowComesForward) {
  app::ManualScheduler sched;
  DesktopTabController tabs(DesktopTabType::remoteScreen, sched);
  app::SharedStates states;
  for (const std::string peer : {"A", "B"}) {
    app::shared_state::initSharedStates(states, peer);
    TabInfo t;
    t.key = peer;
    tabs.add(std::move(t));
  }
  ASSERT_EQ(tabs.state().selected, 1);  // B, added last
  int shown = 0, raised = 0;
  const auto arrive = [&](const std::string& peer, bool minimized, DesktopTabController* t) {
    ChatArrival a;
    a.peerId = peer;
    a.tabs = t;
    a.states = &states;
    a.minimized = minimized;
    a.showChat = [&] { ++shown; };
    a.bringToFront = [&] { ++raised; };
    receiveSessionChat(a);
  };
  const auto unread = [&](const std::string& peer) {
    return app::shared_state::UnreadChatCountState.find(states, peer).get();
  };
  arrive("A", false, &tabs);
  arrive("A", false, &tabs);
  arrive("B", false, &tabs);
  EXPECT_EQ(unread("A"), 2);
  EXPECT_EQ(unread("B"), 0);
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(raised, 0);
  // No tabs known: nothing counts.
  arrive("A", false, nullptr);
  EXPECT_EQ(unread("A"), 2);
  // Minimised: the window comes forward showing A's tab, nothing counted.
  arrive("A", true, &tabs);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(tabs.state().selected, 0);
  EXPECT_EQ(unread("A"), 2);
  sched.advance(app::Millis(200));
}

// The Android peer's action bar: twice the canvas scale (at least 0.85),
// first placed at the bottom centre; its back key by the peer's version.
TEST(ToolbarMobileActions, ScaleFirstPlaceAndBackKey) {
  EXPECT_DOUBLE_EQ(mobileActionsScale(0.3), 0.85);
  EXPECT_DOUBLE_EQ(mobileActionsScale(1.0), 2.0);
  EXPECT_DOUBLE_EQ(mobileActionsScale(std::nan("")), 0.85);
  EXPECT_EQ(mobileActionsStartPoint(1000, 700, 2.0), (DragPoint{300, 450}));
  EXPECT_TRUE(mobileBackIsRightButton("1.3.7"));
  EXPECT_FALSE(mobileBackIsRightButton("1.3.8"));
  EXPECT_FALSE(mobileBackIsRightButton("1.4.0"));
}

}  // namespace
