// A window walked with the keyboard as a keyboard-only user walks it, read
// through the accessibility bus as a screen reader reads it: which control
// has the focus after each Tab, which controls Tab never reaches, and
// which names a screen reader could not say (none, or an icon font's
// ligature such as "content_copy").
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "atspi_tree.h"
#include "lang/tables.h"
#include "test_support.h"
#include "translation_keys.h"
#include "ui_program.h"

namespace e2etest {

// Two nameless fields may look alike: the place tells them apart.
inline std::string focus_key(const AccessibleNode& n) {
  return n.role + " '" + n.name + "' at " + std::to_string(n.x) + "," + std::to_string(n.y);
}

// The innermost focused node (a focused child is listed after its parent).
inline const AccessibleNode* focused_node(const std::vector<AccessibleNode>& nodes) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    if (it->focused) return &*it;
  return nullptr;
}

// Whether the focus in `nodes` is on the node of `role` named `name`.
inline bool focus_on(const std::vector<AccessibleNode>& nodes, const std::string& role, const std::string& name) {
  const AccessibleNode* f = focused_node(nodes);
  return f && f->role == role && f->name == name;
}

// The first shown dialog of `nodes` with everything inside it; empty when
// none shows.
inline std::vector<AccessibleNode> shown_dialog(const std::vector<AccessibleNode>& nodes) {
  std::vector<AccessibleNode> out;
  for (std::size_t i = 0; i < nodes.size() && out.empty(); ++i) {
    if (nodes[i].role != "dialog" || !nodes[i].showing) continue;
    for (std::size_t j = i; j < nodes.size() && (j == i || nodes[j].depth > nodes[i].depth); ++j)
      out.push_back(nodes[j]);
  }
  return out;
}

inline bool is_control(const AccessibleNode& n) {
  return n.role == "push button" || n.role == "toggle button" || n.role == "check box";
}

class TabWalker {
 public:
  // `window` answers the nodes of the window walked; keys go to `display`.
  TabWalker(std::string display, std::function<std::vector<AccessibleNode>()> window)
      : display_(std::move(display)), window_(std::move(window)) {}

  // The focused node's key, waiting for one; empty when none comes.
  std::string current(std::chrono::seconds within = std::chrono::seconds(20)) const {
    std::string now;
    testsupport::wait_until(
        [&] {
          const auto nodes = window_();
          const AccessibleNode* f = focused_node(nodes);
          now = f ? focus_key(*f) : "";
          return !now.empty();
        },
        within, std::chrono::milliseconds(100));
    return now;
  }

  // Presses `keys` and waits for the focus to leave `from`; the new focus
  // (`from` again when it stays).
  // With `unreported`, a focus that no node reports for a few seconds (a
  // combo box's inner button, which the tree does not list) gives
  // "(no focus reported after FROM)" instead of a wait for the full time.
  // It takes several readings in a row without a focus, not only the time:
  // on a loaded machine one reading of the tree can take longer than that,
  // and the moment between one control's focus and the next's would pass
  // for a focus nobody reports.
  std::string after(const std::string& keys, const std::string& from, bool unreported = false) const {
    run_x_tool(display_, {"xdotool", "key", keys});
    std::string now = from;
    auto none_since = std::chrono::steady_clock::now();
    int none = 0;
    testsupport::wait_until(
        [&] {
          const auto nodes = window_();
          const AccessibleNode* f = focused_node(nodes);
          if (f) now = focus_key(*f);
          if (f) {
            none = 0;
          } else if (none++ == 0) {
            none_since = std::chrono::steady_clock::now();
          } else if (unreported && none >= 5 &&
                     std::chrono::steady_clock::now() - none_since > std::chrono::seconds(5)) {
            now = "(no focus reported after " + from + ")";
            return true;
          }
          return f && now != from;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    return now;
  }

  // Tab from the current focus until the focus comes back to a control it
  // was on (the round is closed), stays where it is, or lands on a node for
  // which `stop` holds; every focus in order, the first and the last
  // included.
  // (`keys` "shift+Tab" walks backwards.)
  std::vector<std::string> forward(const std::function<bool(const AccessibleNode&)>& stop = {}, int limit = 80,
                                   const std::string& keys = "Tab", bool unreported = false) const {
    std::vector<std::string> order{current()};
    if (order.front().empty()) return {};
    for (int i = 0; i < limit; ++i) {
      if (stop) {
        const auto nodes = window_();
        const AccessibleNode* f = focused_node(nodes);
        if (f && focus_key(*f) == order.back() && stop(*f)) break;
      }
      const std::string next = after(keys, order.back(), unreported);
      if (next == order.back()) break;
      const bool seen = std::find(order.begin(), order.end(), next) != order.end();
      order.push_back(next);
      if (seen) break;
    }
    return order;
  }

 private:
  std::string display_;
  std::function<std::vector<AccessibleNode>()> window_;
};

// The walk ended where it had been before: Tab goes round the window.
inline bool came_round(const std::vector<std::string>& order) {
  return order.size() > 1 && std::find(order.begin(), order.end() - 1, order.back()) != order.end() - 1;
}

// The shown, usable controls of `nodes` that are not in `reached`, one a
// line (empty when Tab reached them all).
inline std::string unreached_controls(const std::vector<AccessibleNode>& nodes,
                                      const std::vector<std::string>& reached) {
  const std::set<std::string> got(reached.begin(), reached.end());
  // A control the walk reached somewhere else counts once: a scrolled row
  // that brought the focused control into view has moved it since.
  std::map<std::string, int> moved;
  for (const auto& k : got) ++moved[k.substr(0, k.rfind(" at "))];
  for (const auto& n : nodes)
    if (got.contains(focus_key(n))) --moved[n.role + " '" + n.name + "'"];
  std::string out;
  for (const auto& n : nodes) {
    if (!is_control(n) || !n.showing || !n.sensitive || n.width <= 0 || got.contains(focus_key(n))) continue;
    if (int& left = moved[n.role + " '" + n.name + "'"]; left > 0) {
      --left;
      continue;
    }
    out += focus_key(n) + (n.focusable ? "" : " (not focusable)") + "\n";
  }
  return out;
}

// What a screen reader could not say, one a line: a shown button without a
// name or named by an icon's ligature, a text that is an icon's glyph.
inline std::string unspeakable_names(const std::vector<AccessibleNode>& nodes) {
  static const std::regex ligature("[a-z0-9]+(_[a-z0-9]+)+|[a-z]+");
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing) continue;
    if (n.role == "push button" || n.role == "toggle button") {
      if (n.name.empty()) out += "a button without a name at " + std::to_string(n.x) + "," + std::to_string(n.y) + "\n";
      if (std::regex_match(n.name, ligature)) out += "an icon's ligature as a button's name: " + n.name + "\n";
    } else if ((n.role == "label" || n.role == "icon") && n.name.find('_') != std::string::npos &&
               std::regex_match(n.name, ligature)) {
      out += "an icon's glyph read as " + n.role + ": " + n.name + "\n";
    }
  }
  return out;
}

// The keys the English table words otherwise: shown as they are, they are a
// text that missed its translation ("ScrollAuto").
inline const std::set<std::string>& worded_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    for (const auto& p : lang::english_pairs())
      if (p.key != p.text) out.emplace(p.key);
    return out;
  }();
  return keys;
}

// The roles of the controls a user works and a screen reader names.
inline bool is_named_control(const AccessibleNode& n) {
  static const std::set<std::string> roles{
      "push button", "toggle button", "check box",  "radio button",    "text",
      "password text", "combo box",   "slider",     "spin button",     "menu item",
      "check menu item", "radio menu item", "menu", "page tab",        "dialog"};
  return roles.contains(n.role);
}

// What a screen reader would say wrongly, one a line: a shown control
// without a name; an internal key read out in place of its text (a name in
// kebab or snake case, "allow-websocket", or a key in `worded_keys`, those
// the English table words otherwise, "ScrollAuto"); a tooltip (the node's
// description) with no text to show, which GTK shows as an empty bubble
// (an empty one it drops by itself).
inline std::string accessibility_faults(const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing || n.width <= 0) continue;
    const std::string at = " at " + std::to_string(n.x) + "," + std::to_string(n.y);
    if (is_named_control(n) && n.name.empty()) out += "a " + n.role + " without a name" + at + "\n";
    if (!n.description.empty() && n.description.find_first_not_of(" \t\r\n") == std::string::npos)
      out += "an empty tooltip on the " + n.role + " '" + n.name + "'" + at + "\n";
    if (!n.name.empty() && (testsupport::looks_like_translation_key(n.name) || worded_keys().contains(n.name)))
      out += "an internal key read as the " + n.role + "'s name: " + n.name + "\n";
  }
  return out;
}

// The places a screen reader reads without a name, one a line: a shown
// list item (a place in a list, read before what it holds) or a shown
// focusable node of any role but a scroll pane (which GTK makes focusable
// and which takes the focus only when nothing in it does).
inline std::string unnamed_places(const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing || n.width <= 0 || !n.name.empty()) continue;
    if (n.role == "list item" || (n.focusable && n.role != "scroll pane"))
      out += std::string(n.focusable ? "a focusable " : "a ") + n.role + " without a name at " +
             std::to_string(n.x) + "," + std::to_string(n.y) + "\n";
  }
  return out;
}

// The roles a screen reader presses (its action) and those it hears as on
// or off (their state).
inline bool is_pressable(const AccessibleNode& n) {
  static const std::set<std::string> roles{"push button",     "toggle button",   "check box", "radio button",
                                           "menu item",       "check menu item", "radio menu item"};
  return roles.contains(n.role);
}
inline bool is_on_off(const AccessibleNode& n) {
  static const std::set<std::string> roles{"toggle button", "check box", "radio button", "check menu item",
                                           "radio menu item"};
  return roles.contains(n.role);
}

// What a screen reader could not work, one a line: a shown, usable control
// with no action to press it by, an on/off control that does not say
// which it is.
inline std::string unworkable_controls(const AtspiBus& bus, const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!n.showing || !n.sensitive || n.width <= 0) continue;
    const std::string what = n.role + " '" + n.name + "'";
    if (is_pressable(n) && bus.actions(n).empty()) out += "a " + what + " that a screen reader cannot press\n";
    if (is_on_off(n) && !n.checkable) out += "a " + what + " that does not say whether it is on\n";
  }
  return out;
}

// The texts shown cut short whose whole text neither they nor a control
// around them gives as a tooltip, one a line. A text is cut when the
// program says so (an ellipsis) or when its last character ends beyond its
// box (the box is narrower than the text needs).
inline std::string cut_labels(const AtspiBus& bus, const std::vector<AccessibleNode>& nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const AccessibleNode& n = nodes[i];
    if (n.role != "label" || !n.showing || n.width <= 0 || n.name.empty()) continue;
    bool cut = n.truncated;
    if (!cut) {
      const std::optional<int> right = bus.text_right_edge(n);
      cut = right && *right > n.x + n.width + 1;
    }
    if (!cut) continue;
    // Its own tooltip, or one of the nodes it sits in (a button's).
    bool told = n.description == n.name;
    for (std::size_t j = i, depth = static_cast<std::size_t>(n.depth); j-- > 0 && !told && depth > 0;) {
      if (static_cast<std::size_t>(nodes[j].depth) >= depth) continue;
      depth = static_cast<std::size_t>(nodes[j].depth);
      told = nodes[j].description == n.name;
    }
    if (!told)
      out += "the text '" + n.name + "' is cut short at " + std::to_string(n.x) + "," + std::to_string(n.y) +
             " (" + std::to_string(n.width) + " wide) and no tooltip gives it whole\n";
  }
  return out;
}

// Tab round the shown window from its current focus (the first control
// when none has it) and read it; every fault found, under `where`, with
// the Tab order; empty when none. A control of the role `keeps_tab` (a
// terminal, whose shell takes Tab) is left with Ctrl+Tab, as its user
// leaves it.
inline std::string window_faults(const AtspiBus& bus, const std::string& display,
                                 const std::function<std::vector<AccessibleNode>()>& window, const std::string& where,
                                 const std::string& keeps_tab = {}) {
  const TabWalker walk(display, window);
  if (walk.current(std::chrono::seconds(3)).empty()) run_x_tool(display, {"xdotool", "key", "Tab"});
  std::vector<std::string> order{walk.current()};
  if (order.front().empty()) order.clear();
  for (int i = 0; i < 200 && !order.empty(); ++i) {
    const bool kept = !keeps_tab.empty() && order.back().starts_with(keeps_tab + " '");
    const std::string next = walk.after(kept ? "ctrl+Tab" : "Tab", order.back(), true);
    if (next == order.back()) break;
    const bool seen = std::find(order.begin(), order.end(), next) != order.end();
    order.push_back(next);
    if (seen) break;
  }
  const auto nodes = window();
  std::string faults = accessibility_faults(nodes) + unworkable_controls(bus, nodes) + cut_labels(bus, nodes);
  // Reached by role and name: a page that scrolls under the focus moves
  // its controls. A settings row is a check box for the pointer that the
  // keyboard reaches through the switch inside it, which has its name.
  std::set<std::string> reached, reached_names;
  for (const auto& k : order) {
    const std::string what = k.substr(0, k.rfind(" at "));
    reached.insert(what);
    const auto quote = what.find(" '");
    if (quote == std::string::npos) continue;
    const std::string role = what.substr(0, quote), name = what.substr(quote + 2, what.size() - quote - 3);
    reached_names.insert(name);
    AccessibleNode as;
    as.role = role;
    if (name.empty() && is_named_control(as)) faults += "a " + role + " without a name took the focus: " + k + "\n";
  }
  std::string unreached;
  for (const auto& n : nodes) {
    if (!is_control(n) || !n.showing || !n.sensitive || n.width <= 0) continue;
    if (reached.contains(n.role + " '" + n.name + "'") || (!n.focusable && reached_names.contains(n.name))) continue;
    unreached += focus_key(n) + (n.focusable ? "" : " (not focusable)") + "\n";
  }
  if (!unreached.empty()) faults += "not reached with Tab:\n" + unreached;
  if (faults.empty()) return "";
  std::string tab;
  for (const auto& l : order) tab += "  " + l + "\n";
  return where + ":\n" + faults + "the Tab order was:\n" + tab;
}

}  // namespace e2etest
