// The settings window's rules without widgets: the tab list at its
// extremes, the switch rows bound to one option (reverse, fakeValue, fixed,
// a refusing setter, the stored texts by key class and build), the language
// list and the relay-delay field.
#include "models/settings_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fake_settings_calls.h"

namespace {

using app::ManualScheduler;
using app::Task;
using app::models::OptionCheckBoxModel;
using app::models::OptionCheckBoxSpec;
using app::models::SettingsTabKey;
using app::testing::FakeSettingsCalls;
using K = SettingsTabKey;

// Two ends of the tab list: everything hidden that can be hidden, and a list without the Security
// tab that is still asked for it.
TEST(SettingsTabs, EveryHidingConditionLeavesAboutAndAHiddenTabSelectsTheFirst) {
  ManualScheduler s;
  FakeSettingsCalls core{s};
  // This option takes away the general tab and the flags in the call take away the rest. The about
  // tab has no condition that hides it, so the list is not empty and index 0 stays valid.
  core.buildin["hide-general-settings"] = "Y";
  EXPECT_EQ(app::models::computeSettingsTabKeys({true, false, true, true}, &core), std::vector<K>{K::about});

  // The core may be null; the list is then built from the flags alone.
  const std::vector<K> outgoing = app::models::computeSettingsTabKeys({false, true, false, false}, nullptr);
  EXPECT_EQ(app::models::settingsTabIndex(outgoing, K::safety), 0u) << "not shown: the first tab stands in";
  // The about tab comes last, whatever was hidden before it.
  EXPECT_EQ(app::models::settingsTabIndex(outgoing, K::about), outgoing.size() - 1);
  EXPECT_STREQ(app::models::settingsTabInfo(K::safety).label, "Security");
}

// Makes checkbox rows over a fake core and drives their changes by hand. The scheduler is declared
// before the calls object, which is built on it, so it is also destroyed after it.
class OptionBox : public ::testing::Test {
 protected:
  // Changes the row and lets the store and the read-back happen.
  bool change(std::unique_ptr<OptionCheckBoxModel>& m, bool v) {
    // The change is a coroutine that waits on the scheduler, so nothing is settled until the
    // pending work below has run.
    Task<bool> t = m->change(v);
    // The store and the read-back are separate steps, and work queued by the first may only run in
    // a second pass.
    s_.run_pending();
    s_.run_pending();
    EXPECT_TRUE(t.done());
    // The result may hold no value even when the task is done, hence the two dereferences. Without
    // a value the answer is what the row shows.
    return t.done() && *t.result() ? **t.result() : m->shown();
  }
  // A row over `key`, with `edit` changing the rest of its inputs.
  std::unique_ptr<OptionCheckBoxModel> make(const std::string& key, std::function<void(OptionCheckBoxSpec&)> edit = {}) {
    OptionCheckBoxSpec spec;
    spec.key = key;
    // Calling an empty std::function throws, so the default argument has to be tested for.
    if (edit) edit(spec);
    return std::make_unique<OptionCheckBoxModel>(calls_, std::move(spec));
  }

  ManualScheduler s_;
  FakeSettingsCalls calls_{s_};
  // Both accessors return references into the fake core, so a test can prepare a stored value and
  // later look at what the row wrote.
  std::map<std::string, std::string>& options() { return calls_.fake().options; }
  std::map<std::string, std::string>& local() { return calls_.fake().localOptions; }
};

// Each case starts from an empty store, turns the row to one side and looks at the exact text
// stored. The side that equals the default is stored as an empty text: "enable-abr" turned on
// gives "" and turned off gives "N". A custom client writes the default out, as in the third row.
TEST_F(OptionBox, StoresByKeyClassAndBuild) {
  struct Case {
    const char* key;
    bool server, custom;
    bool turnTo;
    const char* stored;
    bool shownBefore;
  } cases[] = {
      {"allow-remove-wallpaper", true, false, true, "Y", false},  // empty reads off
      {"allow-remove-wallpaper", true, false, false, "", false},  // default-no is empty
      {"allow-remove-wallpaper", true, true, false, "N", false},  // a custom client is explicit
      {"enable-abr", true, false, false, "N", true},              // empty reads on
      {"enable-abr", true, false, true, "", true},
      {"enable-confirm-closing-tabs", false, false, false, "N", true},
      {"stop-service", true, false, true, "Y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.server ? " device" : " local") + (c.custom ? " custom" : ""));
    options().clear();
    local().clear();
    // Set before the row is made, so that the row works under the right build from the start.
    calls_.fake().customClient = c.custom;
    // A value to overwrite, which must not change what is shown before.
    const bool server = c.server;
    auto where = [server](OptionCheckBoxSpec& sp) { sp.isServer = server; };
    auto m = make(c.key, where);
    EXPECT_EQ(m->shown(), c.shownBefore);
    // Changing a row to what it already shows would prove little. For "allow-remove-wallpaper"
    // turned off, the empty store already shows off, so "Y" is stored first, the row is made anew
    // to read it, and the change then has to bring back "".
    if (c.shownBefore == c.turnTo) {
      // Start from the other side.
      (c.server ? options() : local())[c.key] = c.turnTo ? "N" : "Y";
      m = make(c.key, where);
    }
    EXPECT_EQ(change(m, c.turnTo), c.turnTo);
    // The index operator yields an empty text for a missing key, so an expected "" holds for a
    // removed entry as well as for an empty one.
    EXPECT_EQ((c.server ? options() : local())[c.key], c.stored);
    // count is used here because the index operator would itself create the entry.
    EXPECT_EQ((c.server ? local() : options()).count(c.key), 0u) << "stored in the other store";
  }
}

TEST_F(OptionBox, ReverseFakeValueAndFixed) {
  // Reverse over an "enable-" option stored empty: shows off, on stores "N".
  auto reversed = make("enable-file-copy-paste", [](OptionCheckBoxSpec& sp) { sp.reverse = true; });
  // An empty "enable-" option reads on, and reversing it gives off.
  EXPECT_FALSE(reversed->shown());
  EXPECT_TRUE(change(reversed, true));
  EXPECT_EQ(options()["enable-file-copy-paste"], "N");

  // fakeValue shows itself, never reversed, never changeable.
  options()["enable-audio"] = "N";
  auto fake = make("enable-audio", [](OptionCheckBoxSpec& sp) {
    sp.fakeValue = true;
    sp.reverse = true;
  });
  // Reversing the fake value would show off, so on means that reverse was left out.
  EXPECT_TRUE(fake->shown());
  EXPECT_FALSE(fake->interactive());
  // Off is asked for and on comes back; the next line shows that the stored "N" was not touched
  // either.
  EXPECT_TRUE(change(fake, false));
  EXPECT_EQ(options()["enable-audio"], "N");

  // Fixed by the administrator: the stored value, not changeable, and the
  // check is asked even when a getter reads the value.
  calls_.fixed = {"whitelist"};
  // The getter supplies the value without reading the option. A row that skipped the fixed check
  // for such a getter would stay changeable.
  auto fixed = make("whitelist", [](OptionCheckBoxSpec& sp) { sp.optGetter = [] { return true; }; });
  EXPECT_TRUE(fixed->shown());
  EXPECT_FALSE(fixed->interactive());
  EXPECT_TRUE(calls_.fixedAsked.count("whitelist"));
  // Here no option is fixed: enabled = false is enough by itself to stop changes.
  EXPECT_FALSE(make("enable-abr", [](OptionCheckBoxSpec& sp) { sp.enabled = false; })->interactive());
}

// The row has to show what is stored after the setter ran, not what the user asked for. Both
// callbacks therefore get the value read back.
TEST_F(OptionBox, ARefusingSetterLeavesTheStoredValueAndUpdateHearsTheReadBack) {
  std::vector<bool> updates;
  auto m = make("allow-ask-for-note", [&](OptionCheckBoxSpec& sp) {
    sp.isServer = false;
    // The setter finishes normally without storing anything, so only the read-back can tell that
    // nothing changed.
    sp.optSetter = [](std::string, bool) -> Task<void> { co_return; };
    sp.update = [&](bool v) { updates.push_back(v); };
  });
  std::vector<bool> shown;
  m->onShown = [&](bool v) { shown.push_back(v); };
  EXPECT_FALSE(change(m, true)) << "the login was cancelled: nothing stored";
  // Exactly one call, with false, although the change asked for true.
  EXPECT_EQ(updates, std::vector<bool>{false});
  EXPECT_EQ(shown, std::vector<bool>{false});

  // A reversed row reports the value before reversing.
  updates.clear();
  auto r = make("enable-abr", [&](OptionCheckBoxSpec& sp) {
    sp.reverse = true;
    sp.update = [&](bool v) { updates.push_back(v); };
  });
  // The empty option reads on, so the reversed row starts off. Turning it on stores "N", which
  // reads back as false: update hears that false while the row shows true.
  EXPECT_TRUE(change(r, true));
  EXPECT_EQ(updates, std::vector<bool>{false});
}

TEST_F(OptionBox, AStoreThatEndsAfterTheRowWentReachesNothing) {
  int updates = 0;
  // The task is declared outside the block so that it outlives the row that started it.
  Task<bool> t;
  {
    auto m = make("enable-abr", [&](OptionCheckBoxSpec& sp) { sp.update = [&](bool) { ++updates; }; });
    // The change is started but the scheduler has not run, so the row is destroyed at the closing
    // brace with its store still pending.
    t = m->change(false);
  }
  s_.run_pending();
  s_.run_pending();
  // The callback belongs to the row's spec, and the row is gone, so the finished store must not
  // call it.
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(options()["enable-abr"], "N") << "the store itself goes on";
}

TEST(LanguageList, DefaultFirstRepeatsKeepTheirPlaceAndUnknownStoredSelectsDefault) {
  // "de" occurs twice. It keeps the first position but takes the later name, so the list reads de
  // "German", then fr, after the default entry that is put in front.
  auto entries = app::models::langEntries(R"([["de","Deutsch"],["fr","Français"],["de","German"]])", false, "Default");
  ASSERT_TRUE(entries);
  using E = app::models::LangEntry;
  EXPECT_EQ(*entries, (std::vector<E>{{"", "Default"}, {"de", "German"}, {"fr", "Français"}}));
  EXPECT_EQ(app::models::currentLangKey(*entries, "fr"), "fr");
  EXPECT_EQ(app::models::currentLangKey(*entries, "xx"), "") << "a code the core no longer lists";
  auto custom = app::models::langEntries("[]", true, "Default");
  ASSERT_TRUE(custom);
  // With the second argument true, the default entry has the key "default" in place of the empty
  // one.
  EXPECT_EQ(custom->front().key, "default");
  // The answer must be a list of pairs of strings. An object, a pair with one member, a number as
  // the name and broken JSON each give no list at all, not a shorter one.
  for (const char* bad : {"{}", "[[\"de\"]]", "[[\"de\", 1]]", "not json"})
    EXPECT_FALSE(app::models::langEntries(bad, false, "Default")) << bad;
}

TEST(RelayDelay, FieldFilterAndApply) {
  // The filter runs while the user types, so unfinished texts such as "" and "5." have to pass or
  // the field could not be filled in.
  for (const char* ok : {"", "0", "5", "5.", "2.5", "99.9", "10"})
    EXPECT_TRUE(app::models::relayDelayFieldAccepts(ok)) << ok;
  // At most two digits before the point and one after it, without a leading zero: "99.9" passes
  // while "100", "05" and "2.55" do not. The last entry is a digit outside ASCII, which is refused
  // too.
  for (const char* bad : {"a", "05", "100", "2.55", "-1", " 2", "2.a", "1e1", "٣"})
    EXPECT_FALSE(app::models::relayDelayFieldAccepts(bad)) << bad;

  // Shown means that the trimmed text differs from the saved one: " 2.5 " over "2.5" is no change.
  // Active is decided separately. It needs webrtc, an option that is not fixed, and a text that is
  // neither a zero ("0", "0.0") nor left at its point ("5."). Clearing a saved "3" is active,
  // since an empty text is a valid choice.
  struct Case {
    const char* edited;
    const char* saved;
    bool webrtc, fixed, shown, active;
  } cases[] = {
      {"0", "", true, false, true, false},     {"5.", "", true, false, true, false},
      {"0.0", "", true, false, true, false},   {"0.5", "", true, false, true, true},
      {"2.5", "", true, false, true, true},    {" 2.5 ", "2.5", true, false, false, true},
      {"2.5", "", false, false, true, false},  {"2.5", "", true, true, true, false},
      {"", "3", true, false, true, true},  // empty does not parse: not 0
  };
  for (const auto& c : cases) {
    const auto a = app::models::relayDelayApply(c.edited, c.saved, c.webrtc, c.fixed);
    EXPECT_EQ(a.shown, c.shown) << "'" << c.edited << "' over '" << c.saved << "'";
    EXPECT_EQ(a.active, c.active) << "'" << c.edited << "' over '" << c.saved << "'";
  }
}

}  // namespace

namespace {

using app::Millis;
using app::models::CustomQualityModel;

TEST(DisplayDefaults, CodecsStoredTextsAndNumbers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(app::models::codecChoices("{}"), (V{"auto", "vp8", "vp9", "av1"})) << "no hardware decoding";
  // A codec is added only when its flag is true, so h265 stays out.
  EXPECT_EQ(app::models::codecChoices(R"({"h264":true,"h265":false})"), (V{"auto", "vp8", "vp9", "av1", "h264"}));
  EXPECT_EQ(app::models::codecChoices("not json"), (V{"auto", "vp8", "vp9", "av1"}));

  using P = std::vector<std::pair<std::string, std::string>>;
  const P two{{"privacy_mode_impl_mag", "privacy_mode_impl_mag_tip"}, {"privacy_mode_impl_virtual_display", "vd"}};
  EXPECT_EQ(app::models::privacyModeChoices(
                R"([["privacy_mode_impl_mag","privacy_mode_impl_mag_tip"],["privacy_mode_impl_virtual_display","vd"]])"),
            two);
  // One bad pair discards the whole list: the good pair "a","b" is not kept when ["c"] follows it.
  for (const char* none : {"[]", R"([["only","one"]])", "not json", R"([["a","b"],["c"]])", R"({"a":"b"})"})
    EXPECT_EQ(app::models::privacyModeChoices(none), P{}) << none << ": no card";

  // An unchecked "disable_audio" is stored empty, or as "N" in a custom client. An unchecked
  // "allow-terminal-clipboard-write" is "N" even without a custom client, so the "allow-" prefix
  // alone does not lead to the empty text.
  struct Case {
    const char* key;
    bool checked, custom;
    const char* text;
  } cases[] = {
      {"enable-file-copy-paste", false, false, "N"}, {"disable_audio", false, false, ""},
      {"disable_audio", false, true, "N"},           {"disable_audio", true, false, "Y"},
      {"allow-terminal-clipboard-write", false, false, "N"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::models::otherDefaultSettingText(c.key, c.checked, c.custom), c.text) << c.key << " " << c.checked;

  EXPECT_EQ(app::models::qualityText(1500), "1500.0") << "a whole value keeps its point";
  EXPECT_EQ(app::models::qualityText(62.5), "62.5");
  EXPECT_EQ(app::models::numberOr("1500.0", 50), 1500);
  // The whole text has to be a finite number. "12px" starts with digits but is refused, and "nan"
  // and "inf" fall back as well, so they cannot reach a slider.
  for (const char* bad : {"", "abc", "12px", "nan", "inf"}) EXPECT_EQ(app::models::numberOr(bad, 50), 50) << bad;
}

TEST(CustomQuality, ClampsMoreFlagAndReportsOneSecondAfterTheLastChange) {
  ManualScheduler s;
  std::vector<double> qualities, fpss;
  // Both callbacks only record, so the vectors show how often and with which value the model
  // reported.
  auto make = [&](double q, double f) {
    return std::make_unique<CustomQualityModel>(s, q, f, true, [&](double v) { qualities.push_back(v); },
                                                [&](double v) { fpss.push_back(v); });
  };
  auto m = make(1500, 30);
  // A starting quality of 1500 lies above 100, which turns the flag on and raises the upper bound
  // to 2000.
  EXPECT_TRUE(m->more());
  EXPECT_EQ(m->maxQuality(), 2000);
  // Turning the flag off lowers the bound to 100 and pulls 1500 down with it. That counts as a
  // change and starts the one-second wait.
  m->setMore(false);
  EXPECT_EQ(m->quality(), 100);
  // One millisecond before the end nothing may be reported; the next advance completes the second.
  s.advance(Millis(999));
  EXPECT_TRUE(qualities.empty());
  s.advance(Millis(1));
  EXPECT_EQ(qualities, std::vector<double>{100});

  // Out of range at start: the defaults, and nothing reported until a move.
  auto low = make(5, 200);
  // A bad starting value is replaced by the default and not by the nearest bound: 200 frames
  // become 30.
  EXPECT_EQ(low->quality(), 50);
  EXPECT_EQ(low->fps(), 30);
  EXPECT_FALSE(low->more());
  s.advance(Millis(5000));
  // The one report is still the 100 from before; the corrected starting values are not sent.
  EXPECT_EQ(qualities.size(), 1u);
  // Only the last of quick moves is reported.
  low->setFps(60);
  // Half the wait passes, and the next move starts it again. So 60 is never reported, and 90 is
  // reported one second after it was set.
  s.advance(Millis(500));
  low->setFps(90);
  s.advance(Millis(1000));
  EXPECT_EQ(fpss, std::vector<double>{90});
  // A setter clamps where the constructor takes the default: 5000 becomes 100 here, not 50.
  low->setQuality(5000);
  EXPECT_EQ(low->quality(), 100) << "without More the slider ends at 100";

  // Without "More" allowed the upper bound is 100 at start too.
  CustomQualityModel plain(s, 1500, 30, false, {}, {});
  // The same 1500 that was accepted above is out of range here, so the default 50 takes its place.
  EXPECT_EQ(plain.quality(), 50);
}

}  // namespace

namespace {

// The three flags hide the server, proxy and websocket rows in that order. Dividers stand only
// between rows that remain, never at either end.
TEST(NetworkTab, RowsAndDividersByHideOptionsAndTheProxyCheckDropsTheScheme) {
  using R = app::models::NetworkRow;
  using V = std::vector<R>;
  EXPECT_EQ(app::models::networkRows(false, false, false), (V{R::server, R::divider, R::proxy, R::divider, R::websocket}));
  EXPECT_EQ(app::models::networkRows(false, true, false), (V{R::server, R::divider, R::websocket})) << "one divider";
  EXPECT_EQ(app::models::networkRows(true, true, false), (V{R::websocket}));
  EXPECT_EQ(app::models::networkRows(true, true, true), V{}) << "no card at all";

  EXPECT_EQ(app::models::proxyServerToCheck("socks5://127.0.0.1:1080"), "127.0.0.1:1080");
  // Splitting at "://" gives "http", "a" and "b", and the second piece is taken. A text without a
  // scheme, as on the next line, is used whole.
  EXPECT_EQ(app::models::proxyServerToCheck("http://a://b"), "a");
  EXPECT_EQ(app::models::proxyServerToCheck("proxy.example:3128"), "proxy.example:3128");
}

}  // namespace
