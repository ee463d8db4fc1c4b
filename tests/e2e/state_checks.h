// What a screen-reader and keyboard user needs of a window beyond its Tab
// walk: controls said by words, not a glyph; a group of choices that says
// which one is chosen; a menu whose every entry the arrow keys reach; the
// keyboard on a control a screen reader can name. Each answers its faults
// one a line (empty when none), from nodes read off the accessibility bus.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "test_support.h"
#include "ui_program.h"

namespace e2etest {

// Shown controls whose name is a glyph alone ("⋯", "◆"): a screen reader
// spells out the sign, not what the control does.
inline std::string glyph_named_controls(const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing || n.width <= 0 || n.name.empty() || !(is_pressable(n) || n.role == "menu")) continue;
    bool words = false;
    for (const gchar* p = n.name.c_str(); *p && !words; p = g_utf8_next_char(p))
      words = g_unichar_isalnum(g_utf8_get_char(p));
    if (!words) out += "a " + n.role + " named by a glyph alone: '" + n.name + "'\n";
  }
  return out;
}

// The group of choices `names` (one of which is `chosen`): each must
// be an on/off control, and exactly the chosen one on. A push button that
// looks chosen tells a screen reader nothing.
inline std::string choice_faults(const std::vector<AccessibleNode>& nodes, const std::vector<std::string>& names,
                                 const std::string& chosen) {
  std::string out;
  for (const auto& name : names) {
    const AccessibleNode* found = nullptr;
    for (const auto& n : nodes)
      if (n.name == name && n.width > 0 && is_pressable(n)) found = &n;  // maybe scrolled out of the view
    if (!found) {
      std::string seen;
      for (const auto& n : nodes)
        if (n.name == name) seen += " " + n.role + (n.showing ? " showing " : " hidden ") + std::to_string(n.width);
      out += "the choice '" + name + "' is not shown" + (seen.empty() ? "" : " (there is:" + seen + ")") + "\n";
      continue;
    }
    if (!found->checkable || !is_on_off(*found)) {
      out += "the choice '" + name + "' is a " + found->role + " that does not say whether it is chosen\n";
    } else if (found->checked != (name == chosen)) {
      out += "the choice '" + name + "' says it is " + (found->checked ? "" : "not ") + "chosen\n";
    }
  }
  return out;
}

inline bool is_menu_entry(const AccessibleNode& n) {
  return n.role == "menu item" || n.role == "menu" || n.role == "check menu item" || n.role == "radio menu item";
}

// The entries of the shown menu that `menu` answers which Down, pressed
// from its first entry round to it again, never reaches; a menu the keys
// do not move in at all says so.
inline std::string arrow_skipped_entries(const std::string& display,
                                         const std::function<std::vector<AccessibleNode>()>& menu) {
  using namespace std::chrono_literals;
  std::set<std::string> reached;
  std::string last;
  const auto focus = [&] {
    const auto nodes = menu();
    const AccessibleNode* f = focused_node(nodes);
    return f && is_menu_entry(*f) ? f->role + " '" + f->name + "'" : std::string();
  };
  const std::vector<AccessibleNode> entries = menu();
  int total = 0;
  for (const auto& n : entries)
    if (is_menu_entry(n) && n.showing && n.sensitive && n.width > 0) ++total;
  for (int i = 0; i < total + 2; ++i) {
    run_x_tool(display, {"xdotool", "key", "Down"});
    std::string now;
    testsupport::wait_until([&] { return !(now = focus()).empty() && now != last; }, 3s, 50ms);
    if (now.empty() || now == last) break;
    last = now;
    if (!reached.insert(now).second) break;  // round to the first again
  }
  if (reached.empty()) return "the arrow keys reach no entry of the menu\n";
  std::string out;
  for (const auto& n : entries)
    if (is_menu_entry(n) && n.showing && n.sensitive && n.width > 0 && !reached.contains(n.role + " '" + n.name + "'"))
      out += "the arrow keys skip the " + n.role + " '" + n.name + "'\n";
  return out;
}

}  // namespace e2etest
