// The window check finds each fault a screen-reader or keyboard user would
// meet, planted one at a time in a small window that passes as it is.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "script_check.h"
#include "state_checks.h"
#include "window_check.h"

namespace {

using e2etest::AccessibleNode;
using e2etest::WindowReading;

AccessibleNode node(const std::string& role, const std::string& name, int x, int y, int w, int h, int depth = 1) {
  AccessibleNode n;
  n.app = ":1.1";
  n.path = "/n/" + std::to_string(x) + "/" + std::to_string(y);
  n.role = role;
  n.name = name;
  n.x = x;
  n.y = y;
  n.width = w;
  n.height = h;
  n.depth = depth;
  n.showing = n.sensitive = true;
  n.focusable = role != "frame" && role != "label";
  n.checkable = role == "toggle button";
  return n;
}

// A window on a 400x200 screen: a field and its button on one row, a
// toggle under them, a text in a second column; Tab goes round them.
// `paint` draws on the picture the texts are measured from (white on
// black for a text that is easy to read).
struct Fixture {
  std::vector<AccessibleNode> nodes{node("frame", "Window", 0, 0, 400, 200, 0),
                                    node("text", "Remote ID", 10, 10, 100, 30),
                                    node("push button", "Connect", 120, 10, 80, 30),
                                    node("toggle button", "Mute", 10, 60, 80, 30),
                                    node("push button", "Help", 250, 10, 80, 30),
                                    node("label", "Hello", 250, 100, 100, 20)};
  std::uint32_t text = 0xFFFFFF, ground = 0x000000;

  AccessibleNode& at(const std::string& name) {
    for (auto& n : nodes)
      if (n.name == name) return n;
    return nodes.front();
  }
  WindowReading reading(const e2etest::AtspiBus& bus) const {
    WindowReading r;
    r.nodes = nodes;
    for (const auto& n : nodes)
      if (n.role == "push button" || n.role == "toggle button") r.actions[n.path] = {"click"};
    const auto stop = [&](const std::string& name) {
      for (const auto& n : nodes)
        if (n.name == name) return n;
      return AccessibleNode{};
    };
    // Down the first column, then the second, then back to the start.
    const char* order[] = {"Remote ID", "Connect", "Mute", "Help", "Remote ID"};
    for (int i = 0; i + 1 < 5; ++i) r.tab.push_back({stop(order[i]), stop(order[i + 1])});
    e2etest::ScreenPicture pic;
    pic.width = 400;
    pic.height = 200;
    pic.px.assign(400 * 200, ground);
    for (int x = 260; x < 300; ++x) pic.px[110 * 400 + x] = text;
    r.texts = e2etest::measure_texts(bus, pic, r.nodes, true);
    r.screen_width = pic.width;
    r.screen_height = pic.height;
    return r;
  }
};

TEST(WindowCheck, FindsEachPlantedFault) {
  const e2etest::AtspiBus bus;
  {
    const Fixture clean;
    const auto r = clean.reading(bus);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(e2etest::window_reading_faults(r), "");
  }
  // Each planted in the window's nodes (`in_window`, read as the program
  // gives them) or in the reading made of them (`in_reading`).
  struct Case {
    const char* fault;
    std::function<void(Fixture&)> in_window;
    std::function<void(Fixture&, WindowReading&)> in_reading;
    const char* found;  // in the report
  };
  const Case cases[] = {
      {"a button without a name", [](Fixture& f) { f.at("Connect").name.clear(); }, {}, "without a name"},
      {"a focusable panel without a name", [](Fixture& f) { f.nodes.push_back(node("panel", "", 10, 150, 80, 20)); },
       {}, "without a name"},
      {"a list without a name", [](Fixture& f) { f.nodes.push_back(node("table", "", 10, 150, 200, 40)); }, {},
       "without a name"},
      {"a column of icons with an empty header",
       [](Fixture& f) {
         auto header = node("table column header", "", 10, 150, 40, 20);
         header.focusable = false;
         f.nodes.push_back(header);
       },
       {}, "column header without a name"},
      {"a translation key as a name", [](Fixture& f) { f.at("Help").name = "allow-websocket"; }, {}, "internal key"},
      {"a toggle without its state", [](Fixture& f) { f.at("Mute").checkable = false; }, {},
       "does not say whether it is on"},
      {"a button without an action", {}, [](Fixture& f, WindowReading& r) { r.actions.erase(f.at("Connect").path); },
       "with no action"},
      {"a focusable panel without an action",
       [](Fixture& f) { f.nodes.push_back(node("panel", "OS password \u270e", 10, 150, 80, 20)); }, {},
       "with no action"},
      {"a shown control at the place of none", [](Fixture& f) { f.at("Help").x = f.at("Help").y = INT_MIN; }, {},
       "off the screen"},
      {"a shown control beyond the screen's edge", [](Fixture& f) { f.at("Help").x = 500; }, {}, "off the screen"},
      {"a control at the place of another",
       [](Fixture& f) {
         auto stale = node("check box", "Mute", 10, 10, 100, 30);
         stale.name = "Show remote cursor";
         f.nodes.push_back(stale);
       },
       {}, "at one place"},
      {"the focus on a control that says it does not show", {},
       [](Fixture&, WindowReading& r) { r.tab[2].to.showing = false; }, "does not say where it shows"},
      {"a faint text",
       [](Fixture& f) {
         f.text = 0x767676;
         f.ground = 0x555555;
       },
       {}, "too faint"},
      {"an insensitive text under 3:1",
       [](Fixture& f) {
         f.at("Hello").sensitive = false;
         f.text = 0x141113;
         f.ground = 0x19191C;
       },
       {}, "too faint"},
      {"Tab to the left on one row", {},
       [](Fixture& f, WindowReading& r) {
         r.tab = {{f.at("Remote ID"), f.at("Help")},
                  {f.at("Help"), f.at("Connect")},
                  {f.at("Connect"), f.at("Mute")},
                  {f.at("Mute"), f.at("Remote ID")}};
       },
       "against the reading order"},
      {"Tab up a column", [](Fixture& f) { f.at("Mute").x = 120; },
       [](Fixture& f, WindowReading& r) {
         r.tab[0] = {f.at("Remote ID"), f.at("Mute")};
         r.tab[1] = {f.at("Mute"), f.at("Connect")};
         r.tab[2] = {f.at("Connect"), f.at("Help")};
       },
       "against the reading order"},
      {"a control Tab does not reach",
       [](Fixture& f) { f.nodes.push_back(node("push button", "Retry", 120, 60, 80, 30)); }, {},
       "not reached with Tab"},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.in_window) c.in_window(f);
    WindowReading r = f.reading(bus);
    if (c.in_reading) c.in_reading(f, r);
    const std::string faults = e2etest::window_reading_faults(r);
    EXPECT_NE(faults.find(c.found), std::string::npos) << c.fault << ":\n" << faults;
  }

  // Tab goes round: a walk that begins inside the round goes back to the
  // top left once.
  {
    Fixture f;
    WindowReading r = f.reading(bus);
    r.tab = {{f.at("Mute"), f.at("Help")},
             {f.at("Help"), f.at("Remote ID")},
             {f.at("Remote ID"), f.at("Connect")},
             {f.at("Connect"), f.at("Mute")}};
    EXPECT_EQ(e2etest::window_reading_faults(r), "");
  }

  // Insensitive text at 3:1 is enough; the same grey on a usable text is not.
  Fixture dim;
  dim.text = 0x7A7A7A;
  dim.ground = 0x1E1E1E;
  dim.at("Hello").sensitive = false;
  const auto ratio = dim.reading(bus).texts.front().colours.ratio;
  ASSERT_GT(ratio, 3.0);
  ASSERT_LT(ratio, 4.5);
  EXPECT_EQ(e2etest::window_reading_faults(dim.reading(bus)), "");
  dim.at("Hello").sensitive = true;
  EXPECT_NE(e2etest::window_reading_faults(dim.reading(bus)), "");
}

// A control said by a glyph, and a group of choices that hides which one is
// chosen, each found; their sound forms pass.
TEST(WindowCheck, FindsGlyphNamesAndChoicesThatHideTheChosenOne) {
  EXPECT_EQ(e2etest::glyph_named_controls({node("push button", "More", 0, 0, 20, 20),
                                           node("label", "\u22EF", 30, 0, 20, 20)}),
            "");
  EXPECT_NE(e2etest::glyph_named_controls({node("push button", "\u22EF", 0, 0, 20, 20)}).find("glyph"),
            std::string::npos);
  EXPECT_NE(e2etest::glyph_named_controls({node("menu", "\u25C6", 0, 0, 20, 20)}).find("glyph"), std::string::npos);

  const std::vector<std::string> names{"Light", "Dark"};
  const auto choices = [](const char* role, bool lightOn, bool darkOn) {
    auto light = node(role, "Light", 0, 0, 40, 20), dark = node(role, "Dark", 50, 0, 40, 20);
    light.checkable = dark.checkable = std::string(role) != "push button";
    light.checked = lightOn;
    dark.checked = darkOn;
    return std::vector<AccessibleNode>{light, dark};
  };
  EXPECT_EQ(e2etest::choice_faults(choices("toggle button", false, true), names, "Dark"), "");
  EXPECT_EQ(e2etest::choice_faults(choices("radio button", true, false), names, "Light"), "");
  EXPECT_NE(e2etest::choice_faults(choices("push button", false, false), names, "Dark").find("does not say"),
            std::string::npos);
  EXPECT_NE(e2etest::choice_faults(choices("toggle button", true, true), names, "Dark").find("says it is chosen"),
            std::string::npos);
  EXPECT_NE(e2etest::choice_faults(choices("toggle button", false, false), names, "Dark").find("not chosen"),
            std::string::npos);
  EXPECT_NE(e2etest::choice_faults({}, names, "Dark").find("not shown"), std::string::npos);
}

// The values whose order a right-to-left sentence must keep: IDs,
// addresses and sizes with their units, wherever they stand; a lone count
// or a fraction of files is no such value.
TEST(ScriptCheck, FindsTheValuesInsideASentence) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"حذف \"123 456 789\"؟", {"123 456 789"}},
      {"1 محدد \u00b7 128.00 KB", {"128.00 KB"}},
      {"السرعة \u206612.00 KB/s\u2069", {"12.00 KB/s"}},
      {"10.0.0.2:21118", {"10.0.0.2:21118"}},
      {"1/2 files, 10.00 B / 30.00 B", {"10.00 B", "30.00 B"}},
      {"2/2 ملفات", {}},
      {"3 items", {}},
      {"5 Bytes left", {}},
  };
  for (const auto& c : cases) {
    std::vector<gunichar> text;
    for (const char* p = c.text; *p; p = g_utf8_next_char(p)) text.push_back(g_utf8_get_char(p));
    std::vector<std::string> found;
    for (const auto& [first, last] : e2etest::ordered_values(text)) {
      std::string value;
      for (size_t i = first; i < last; ++i) value += char(text[i]);
      found.push_back(value);
    }
    EXPECT_EQ(found, c.values) << c.text;
  }
}

}  // namespace
