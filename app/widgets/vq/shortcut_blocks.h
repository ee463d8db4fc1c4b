// The blocks of the keyboard-shortcut editor: the bar of a settings
// sub-page, key caps, a row per action, a subgroup's heading, the titled
// card of a group, the box showing a captured combination and the verdict
// line under it. They draw what they are given; callbacks are their only
// actions.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// 52 high: a ghost back button labelled `title` at the left.
class VqSubpageBar : public VqSurface, public VqThemed {
 public:
  VqSubpageBar(const std::string& title, std::function<void()> onBack);
  void restyle() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  VqButton back_;
};

// One cap per non-empty part of `combo` split at "+", left to right,
// wrapping onto further lines (4 apart) where the width runs out.
class VqKeyCaps : public VqWrapBox, public VqThemed {
 public:
  VqKeyCaps(const std::string& combo, bool large);
  void restyle() override;
  const std::vector<std::string>& parts() const { return parts_; }
  const std::vector<VqSurface*>& caps() const { return caps_; }

 private:
  bool large_;
  std::vector<std::string> parts_;
  std::vector<VqSurface*> caps_;
  std::vector<VqLabel*> labels_;
};

struct VqShortcutRowOptions {
  std::string label;
  std::optional<std::string> combo;
  std::string unsetText;
  std::function<void()> onEdit;
  std::function<void()> onClear;
  std::string editTooltip;
  std::string clearTooltip;
  bool showTopBorder = false;
};

// The label, the combination (or the unset text), the edit button and a
// 30-wide slot for the clear button that keeps its width when unbound.
class VqShortcutRow : public VqSurface, public VqThemed {
 public:
  explicit VqShortcutRow(VqShortcutRowOptions o);
  void restyle() override;
  VqIconButton& editButton() { return *edit_; }
  VqIconButton* clearButton() { return clear_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  VqShortcutRowOptions o_;
  VqLabel label_;
  std::unique_ptr<VqLabel> unset_;
  VqIconButton* edit_ = nullptr;
  VqIconButton* clear_ = nullptr;
  Gtk::Box slot_;
};

class VqShortcutSubheading : public VqSurface, public VqThemed {
 public:
  VqShortcutSubheading(const std::string& title, bool isFirst);
  void restyle() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  bool isFirst_;
  VqLabel title_;
};

// The group's title over a rounded, bordered body; 24 of space below.
class VqShortcutCard : public Gtk::Box, public VqThemed {
 public:
  VqShortcutCard(const std::string& title, const std::vector<Gtk::Widget*>& children);
  void restyle() override;

 private:
  VqLabel title_;
  VqSurface body_{Gtk::ORIENTATION_VERTICAL};
};

// 76 high, outlined in the colour of its state.
class VqKeyCaptureBox : public VqSurface, public VqThemed {
 public:
  VqKeyCaptureBox(const std::optional<std::string>& combo, const std::string& placeholder,
                  theme::VqCaptureState state);
  void update(const std::optional<std::string>& combo, theme::VqCaptureState state);
  void restyle() override;
  theme::VqCaptureState state() const { return state_; }

 private:
  std::string placeholder_;
  theme::VqCaptureState state_;
  Gtk::Widget* shown_ = nullptr;
};

class VqStatusLine : public Gtk::Box, public VqThemed {
 public:
  VqStatusLine(const std::string& message, theme::VqTone tone);
  void update(const std::string& message, theme::VqTone tone);
  void restyle() override;
  std::string message() const { return message_.get_text(); }

 private:
  theme::VqTone tone_;
  VqIcon icon_;
  VqLabel message_;
};

}  // namespace app::desktop
