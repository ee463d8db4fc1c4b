// One window read as a screen-reader and keyboard-only user meets it: walked
// with Tab, its accessibility tree read, its texts measured on the screen.
// `window_reading_faults` says what such a user would trip over, from a
// reading alone (so a reading made up by hand shows that each fault is
// found); `read_window` makes the reading from the running program.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "atspi_tree.h"
#include "keyboard_walk.h"
#include "legibility.h"
#include "test_support.h"
#include "ui_program.h"
#include "x11_picture.h"

namespace e2etest {

// One press of Tab: the control that had the focus, where it stands once
// the focus moved (a page may scroll under the focus), and the one that
// took it.
struct TabStep {
  AccessibleNode from, to;
};

struct WindowReading {
  std::vector<AccessibleNode> nodes;  // the window after the walk
  // The actions of the shown nodes a user works, by the node's path.
  std::map<std::string, std::vector<std::string>> actions;
  std::vector<TabStep> tab;  // in order; the last one may close the round
  bool walked = true;        // with Tab: every control should have been reached
  std::vector<MeasuredText> texts;
  int screen_width = 0, screen_height = 0;
  // With no focus found to walk from: where the X server had the keyboard.
  std::string no_focus;
};

// Nodes that hold others and are worked through what they hold, or that
// take typing or a value rather than a press.
inline bool holds_or_takes_text(const AccessibleNode& n) {
  static const std::set<std::string> roles{"frame",      "dialog",    "window",     "scroll pane", "viewport",
                                           "filler",     "tree table", "table",     "list",        "list box",
                                           "tree",       "text",      "password text", "terminal", "page tab list",
                                           "drawing area", "canvas",  "entry",      "paragraph",   "document frame",
                                           "slider",     "spin button"};
  return roles.contains(n.role);
}

// Nodes that hold the focus only for what is inside them: they need no
// name of their own.
inline bool holds_focus_of_others(const AccessibleNode& n) {
  static const std::set<std::string> roles{"frame", "dialog", "window", "scroll pane", "viewport", "filler"};
  return roles.contains(n.role);
}

inline std::string node_at(const AccessibleNode& n) {
  return n.role + " '" + n.name + "' at " + std::to_string(n.x) + "," + std::to_string(n.y) + " " +
         std::to_string(n.width) + "x" + std::to_string(n.height);
}

// Whether a shown node's box is where a magnifier and flat review can find
// it: on the screen, not at the place a widget without one reports.
inline bool placed_on_screen(const AccessibleNode& n, int screen_width, int screen_height) {
  if (n.x == INT_MIN || n.y == INT_MIN) return false;
  return n.x + n.width > 0 && n.y + n.height > 0 && n.x < screen_width && n.y < screen_height;
}

// Reading order between two Tab stops, `a` then `b`: on one row left to
// right, in one column top to bottom. Stops in different rows and columns
// (a panel beside another) may come in either order.
inline bool reads_on(const AccessibleNode& a, const AccessibleNode& b) {
  const bool same_row = (b.centre_y() >= a.y && b.centre_y() < a.y + a.height) ||
                        (a.centre_y() >= b.y && a.centre_y() < b.y + b.height);
  const bool same_column = b.x < a.x + a.width && a.x < b.x + b.width;
  if (same_row && b.x + b.width <= a.x) return false;
  if (same_column && !same_row && b.y + b.height <= a.y) return false;
  return true;
}

// Every fault of `r`, one a line; empty when none.
inline std::string window_reading_faults(const WindowReading& r) {
  // Names said wrongly: none, or an internal key.
  std::string out = accessibility_faults(r.nodes);
  for (const auto& n : r.nodes) {
    if (!n.showing || n.width <= 0 || n.height <= 0) continue;
    const std::string what = node_at(n);
    if (n.focusable && n.name.empty() && !is_named_control(n) && !holds_focus_of_others(n) && n.role != "label")
      out += "a focusable " + n.role + " without a name at " + std::to_string(n.x) + "," + std::to_string(n.y) + "\n";
    // A list's column is said by its header, even over a column of icons.
    if (n.role == "table column header" && n.name.empty()) out += "a column header without a name: " + what + "\n";
    if (!placed_on_screen(n, r.screen_width, r.screen_height)) out += "shown but off the screen: " + what + "\n";
    if (!n.sensitive) continue;
    if (is_on_off(n) && !n.checkable) out += "a toggle that does not say whether it is on: " + what + "\n";
    // (A page tab is chosen through its list's selection.)
    const bool worked =
        is_pressable(n) || (n.focusable && !holds_or_takes_text(n) && n.role != "label" && n.role != "page tab");
    const auto a = r.actions.find(n.path);
    if (worked && (a == r.actions.end() || a->second.empty()))
      out += (is_pressable(n) ? "a control" : "a focusable " + n.role) + " with no action: " + what + "\n";
  }
  // Two controls cannot stand on one box: one says a place it is not at
  // (a stale place, from before its view scrolled).
  std::map<std::string, const AccessibleNode*> boxes;
  for (const auto& n : r.nodes) {
    if (!n.showing || n.width <= 0 || n.height <= 0 || !is_named_control(n)) continue;
    const std::string box = std::to_string(n.x) + "," + std::to_string(n.y) + " " + std::to_string(n.width) + "x" +
                            std::to_string(n.height);
    const auto [at, fresh] = boxes.emplace(box, &n);
    if (!fresh && at->second->name != n.name)
      out += "two controls say they stand at one place: " + node_at(*at->second) + " and " + node_at(n) + "\n";
  }
  for (const auto& t : r.texts)
    if (t.colours.ratio < t.least) out += faint_lines({t}, "too faint");
  // The Tab order: every stop shown where it is, in reading order. Tab
  // goes round, so once in the round it may go back from the last stop in
  // reading order to the first (the top left one), wherever the walk began.
  const AccessibleNode* first = r.tab.empty() ? nullptr : &r.tab.front().from;
  for (const auto& s : r.tab)
    if (s.to.showing && (s.to.y < first->y || (s.to.y == first->y && s.to.x < first->x))) first = &s.to;
  for (const auto& s : r.tab) {
    if (!s.to.showing || !placed_on_screen(s.to, r.screen_width, r.screen_height))
      out += "the focus is on a control that does not say where it shows: " + node_at(s.to) +
             (s.to.showing ? "" : " (not showing)") + "\n";
    else if (s.to.path != first->path && s.from.showing && !reads_on(s.from, s.to))
      out += "Tab goes against the reading order from " + node_at(s.from) + " to " + node_at(s.to) + "\n";
  }
  // Every control a pointer works, reached with the keyboard.
  // By role and name too: a control rebuilt under the walk has a new path.
  std::set<std::string> reached_paths, reached_names;
  for (const auto& s : r.tab)
    for (const AccessibleNode* n : {&s.from, &s.to}) {
      reached_paths.insert(n->path);
      reached_paths.insert(n->role + " '" + n->name + "'");
      reached_names.insert(n->name);
    }
  std::string unreached;
  for (const auto& n : r.walked ? r.nodes : std::vector<AccessibleNode>{}) {
    if (!is_control(n) || !n.showing || !n.sensitive || n.width <= 0) continue;
    // A settings row is a check box for the pointer that the keyboard
    // reaches through the switch inside it, which has its name.
    if (reached_paths.contains(n.path) || reached_paths.contains(n.role + " '" + n.name + "'") ||
        (!n.focusable && reached_names.contains(n.name))) continue;
    unreached += "  " + node_at(n) + (n.focusable ? "" : " (not focusable)") + "\n";
  }
  if (!unreached.empty()) out += "not reached with Tab:\n" + unreached;
  return out;
}

// The path-keyed node of `nodes`, if there.
inline const AccessibleNode* node_by_path(const std::vector<AccessibleNode>& nodes, const std::string& path) {
  for (const auto& n : nodes)
    if (n.path == path) return &n;
  return nullptr;
}

// How a window is walked: with Tab round it from its focus (the first
// control's when none has it); a control of the role `keeps_tab` (a
// terminal, whose shell takes Tab) is left with Ctrl+Tab, as its user
// leaves it; the walk ends on a node for which `ends_at` holds (a remote
// view, which passes Tab on to the peer). A menu is not walked with Tab.
struct WalkPlan {
  std::string keeps_tab{};
  std::function<bool(const AccessibleNode&)> ends_at{};
  bool tab = true;
};

// Reads the shown window that `window` answers the nodes of, on `display`:
// the walk, then the tree, the actions and, with the pointer off the
// window, the texts on the screen.
inline WindowReading read_window(const AtspiBus& bus, const std::string& display,
                                 const std::function<std::vector<AccessibleNode>()>& window,
                                 const WalkPlan& plan = {}) {
  using namespace std::chrono_literals;
  WindowReading r;
  const auto focus = [&](std::vector<AccessibleNode>& nodes) {
    nodes = window();
    const AccessibleNode* f = focused_node(nodes);
    return f ? *f : AccessibleNode{};
  };
  std::vector<AccessibleNode> nodes;
  AccessibleNode at;
  r.walked = plan.tab;
  // A Tab pressed before a new dialog has the keyboard goes to the window
  // under it (a full run's load once left a dialog without a focus): with
  // no focus after it, one more, up to three.
  if (plan.tab && !testsupport::wait_until([&] { return !(at = focus(nodes)).path.empty(); }, 3s, 100ms)) {
    for (int tries = 0; tries < 3 && at.path.empty(); ++tries) {
      run_x_tool(display, {"xdotool", "key", "Tab"});
      testsupport::wait_until([&] { return !(at = focus(nodes)).path.empty(); }, 8s, 100ms);
    }
    if (at.path.empty()) {
      const auto name = [&](const char* which) {
        const auto got = run_x_tool(display, {"xdotool", which, "getwindowname"});
        // Without a window manager the focus is the pointer's root (xdotool
        // says "window of 1" in its error's first line).
        const std::string& said = got.out.empty() ? got.err : got.out;
        return said.substr(0, said.find('\n'));
      };
      r.no_focus = "no focus after three Tabs; the X focus on: " + name("getwindowfocus") +
                   "; the active window: " + name("getactivewindow");
    }
  }
  std::set<std::string> seen{at.path};
  int unreported = 0;
  for (int i = 0; i < 200 && plan.tab && !at.path.empty() && !(plan.ends_at && plan.ends_at(at)); ++i) {
    const bool kept = !plan.keeps_tab.empty() && at.role == plan.keeps_tab;
    run_x_tool(display, {"xdotool", "key", kept ? "ctrl+Tab" : "Tab"});
    // A focus no node reports (a combo box's inner button, which the tree
    // does not list) is passed with the next Tab.
    AccessibleNode next;
    const bool moved = testsupport::wait_until(
        [&] { return !(next = focus(nodes)).path.empty() && next.path != at.path; }, 15s, 100ms);
    if (!moved) {
      // The focus stays (a window of one stop), or is lost.
      if (!next.path.empty() || ++unreported == 3) break;
      continue;
    }
    unreported = 0;
    const AccessibleNode* from = node_by_path(nodes, at.path);
    r.tab.push_back({from ? *from : at, next});
    at = next;
    if (!seen.insert(at.path).second) break;
  }
  run_x_tool(display, {"xdotool", "mousemove", "0", "0"});
  // The pointer's leaving may take a hover look with it: read afresh.
  r.nodes = window();
  for (const auto& n : r.nodes)
    if (n.showing && n.sensitive && n.width > 0 && (is_pressable(n) || n.focusable)) r.actions[n.path] = bus.actions(n);
  const ScreenPicture pic = grab_screen(display);
  r.screen_width = pic.width;
  r.screen_height = pic.height;
  r.texts = measure_texts(bus, pic, r.nodes, true);
  return r;
}

// Reads the window and answers its faults under `where`, with the Tab
// order; empty when none.
inline std::string window_check(const AtspiBus& bus, const std::string& display,
                                const std::function<std::vector<AccessibleNode>()>& window, const std::string& where,
                                const WalkPlan& plan = {}) {
  const WindowReading r = read_window(bus, display, window, plan);
  if (r.nodes.empty()) return where + ": the window is not there\n";
  if (r.screen_width == 0) return where + ": the screen cannot be read\n";
  std::string faults = window_reading_faults(r);
  if (r.texts.empty()) faults += "no text measured\n";
  if (faults.empty()) return "";
  std::string tab = r.tab.empty() ? "" : "  " + focus_key(r.tab.front().from) + "\n";
  for (const auto& s : r.tab) tab += "  " + focus_key(s.to) + "\n";
  return where + ":\n" + faults + "the Tab order was:\n" + tab + (r.no_focus.empty() ? "" : r.no_focus + "\n");
}

}  // namespace e2etest
