// The toolbar's menu actions as session shortcuts. Each group of action ids
// belongs to one menu list; triggering any id of a group first builds that
// list again from the session's state of the moment (the builder registers
// the handlers of the entries it shows and removes the others), so a
// shortcut acts exactly as the menu would now. A refresher that finds the
// toolbar gone or the session closed empties the session's shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/task.h"
#include "models/shortcut_model.h"
#include "models/toolbar_entries.h"

namespace app::models {

// The builders, one per menu list; a missing one leaves its group without
// a refresher (its menu does not exist in this session's toolbar).
struct ToolbarShortcutBuilders {
  std::function<Task<void>()> controls;         // the control list
  std::function<Task<void>()> keyboardToggles;  // swap keys, swap mouse buttons
  std::function<Task<void>()> cursor;           // remote cursor toggles
  std::function<Task<void>()> displayToggle;    // quality monitor, mute, clipboard, ...
  std::function<Task<void>()> viewStyle;        // original, adaptive, custom
  std::function<Task<void>()> imageQuality;     // best, balanced, low
  std::function<Task<void>()> codec;            // auto, vp8, vp9, av1, h264, h265
  std::function<Task<void>()> privacyMode;      // run once; no shortcut group
};

struct ToolbarShortcutGroup {
  std::vector<std::string> ids;
  std::function<Task<void>()> ToolbarShortcutBuilders::*builder;
};
// The seven groups in the order their refreshers are registered.
const std::vector<ToolbarShortcutGroup>& toolbarShortcutGroups();

// Registers the groups' refreshers, then runs every builder but the control
// list's once (its caller built that list just before). `usable` tells
// whether the toolbar is still shown and the session open.
void registerToolbarShortcuts(ShortcutModel& model, std::function<bool()> usable,
                              const ToolbarShortcutBuilders& builders);

// A builder's registrations, written into a session's shortcut model (found
// again on every call: the model may not exist yet, or any more).
class ShortcutModelActions : public ShortcutActions {
 public:
  explicit ShortcutModelActions(std::function<ShortcutModel*()> model) : model_(std::move(model)) {}
  void registerAction(const std::string& id, std::function<void()> action) override;
  void removeAction(const std::string& id) override;

 private:
  std::function<ShortcutModel*()> model_;
};

}  // namespace app::models
