// The accessibility tree of the programs on a test's own AT-SPI bus: a
// dbus-daemon for the accessibility bus and the AT-SPI registry, both
// children of the test. A GTK program started with `program_env()` in its
// environment registers its widgets there, and the test finds them by role
// and accessible name (the text of a label, the name of a button) and by
// where they are on the screen, instead of by pixel offsets.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aimed_click.h"
#include "test_support.h"

namespace e2etest {

struct AccessibleNode {
  std::string app;   // the program's bus name on the accessibility bus
  std::string path;  // the object's path there
  std::string role;  // AT-SPI role name: "label", "push button", "frame", ...
  std::string name;
  // On the screen. Only a node that shows has a place: for a widget not yet
  // realized the program answers whatever its stack held.
  int x = 0, y = 0, width = 0, height = 0;
  int depth = 0;
  std::string description;  // a tooltip's text, where the widget has one
  // States: showing is on screen (it and every parent of it shown).
  bool focusable = false, focused = false, showing = false, sensitive = false;
  // An on/off control (a switch, a check item) and whether it is on.
  bool checkable = false, checked = false;
  // One entry of a set (a page tab, a side list's entry) and whether it is
  // the current one.
  bool selectable = false, selected = false;
  // The program says the text is shown cut short (an ellipsis in place of
  // its end); the name still holds all of it.
  bool truncated = false;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class AtspiBus {
 public:
  AtspiBus();
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // The bus and its registry run; the error text otherwise.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // The environment that makes a GTK program register its widgets on this
  // bus (and nowhere else).
  std::map<std::string, std::optional<std::string>> program_env() const;

  // Every accessible of every registered program, depth first in the order
  // each program lists its children; empty while none is registered.
  std::vector<AccessibleNode> tree() const;
  // `root` and the accessibles below it, the same way: a much shorter walk
  // for a test that watches one part of a window closely.
  std::vector<AccessibleNode> subtree(const AccessibleNode& root) const;
  // Where `node` is on the screen now; nothing when it is gone or has no
  // place.
  std::optional<testsupport::ScreenBox> place(const AccessibleNode& node) const;
  // Moves the keyboard focus to `node`, as a screen reader's "focus this"
  // does; false when the program refuses.
  bool grab_focus(const AccessibleNode& node) const;
  // The text an editable or text accessible holds; nothing when it has no
  // text or is gone.
  std::optional<std::string> text(const AccessibleNode& node) const;
  // The names of the actions `node` offers ("click"); none when it offers
  // none or is gone.
  std::vector<std::string> actions(const AccessibleNode& node) const;
  // Runs `node`'s action `name` as a screen reader's command does; false
  // when it has none of that name or the program refuses.
  bool do_action(const AccessibleNode& node, const std::string& name) const;
  // Chooses the `index`th entry of a selection (a combo box's item), as a
  // screen reader's "select" does; false when the program refuses.
  bool select_child(const AccessibleNode& node, int index) const;
  // Where the text of `node` ends on the screen: the right edge of its
  // last character's box on its own line (the lines of a wrapped text are
  // each checked); nothing for an empty or gone text. The text a label
  // shows cut short still ends beyond its box here.
  std::optional<int> text_right_edge(const AccessibleNode& node) const;
  // The font and colour attributes of the text of `node` as a whole
  // ("size" in points, "weight", ...); none when it has no text.
  std::map<std::string, std::string> text_attributes(const AccessibleNode& node) const;
  // Where each character of a text accessible is on the screen, in order
  // (x, y, width, height); empty when it has no text or is gone.
  struct CharBox {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::vector<CharBox> character_boxes(const AccessibleNode& node) const;

 private:
  testsupport::TempDir dir_{"nv-atspi"};
  std::string address_;
  std::string error_;
  std::unique_ptr<testsupport::Child> daemon_;
  std::unique_ptr<testsupport::Child> registry_;
};

// The first node of `role` whose name is `name` (or, with `prefix`, begins
// with it).
const AccessibleNode* find_node(const std::vector<AccessibleNode>& nodes, const std::string& role,
                                const std::string& name, bool prefix = false);
// Every node as "role 'name'" lines, for failure messages.
std::string describe(const std::vector<AccessibleNode>& nodes);

}  // namespace e2etest
