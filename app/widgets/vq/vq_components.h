// The core design blocks: the interaction wrapper, buttons, labels,
// containers, indicators, controls and the identity marks. Each takes its
// colours from its window's palette whenever it is (re)styled, so a theme
// switch repaints it; callers pass translated texts.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "models/common/vq_blocks.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// Hover, press and focus of every clickable block. Enabled when it has a tap
// or a tap-down action: then it shows the click cursor, takes keyboard focus
// when focusable (Enter and Space tap it) and reports its states to the
// builder, which restyles the content. A 2-pixel ring in the palette's focus
// colour marks keyboard focus.
class VqInteractive : public Gtk::EventBox, public VqThemed {
 public:
  struct Options {
    std::function<void()> onTap{};
    std::function<void(double x, double y)> onTapDown{};
    double borderRadius = 0;
    bool focusable = true;
    std::string semanticLabel{};
  };
  using Builder = std::function<void(bool hovered, bool pressed, bool focused)>;

  explicit VqInteractive(Options options);
  // Runs now and after every change of state or palette.
  void setBuilder(Builder builder);
  void setActions(std::function<void()> onTap, std::function<void(double, double)> onTapDown = {});
  // What a screen reader calls it from now on (a change of language).
  void setSemanticLabel(const std::string& label);
  bool enabled() const { return bool(options_.onTap) || bool(options_.onTapDown); }
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  bool focused() const { return focused_; }
  // Makes it an on/off control for a screen reader (a toggle button with its
  // checked state), now `on`.
  void setToggled(bool on);
  void restyle() override;

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_focus_in_event(GdkEventFocus* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_realize() override;
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override { return access_.accessible(*this); }
  // What a screen reader calls the control (a button unless a kind says
  // otherwise before it is shown).
  Atk::Role accessibleRole_ = Atk::ROLE_PUSH_BUTTON;
  // Its action is its tap; an on/off kind adds its state.
  common::ControlAccess access_;

 private:
  void updateAccess();
  void rebuild();

  Options options_;
  Builder builder_;
  bool hovered_ = false, pressed_ = false, focused_ = false;
  bool toggled_ = false;
  ColorAnimation ring_;
};

// While `label` is shown cut short (its text ends in an ellipsis), `text`,
// its whole text, is the tooltip of `holder` (the label or the control it
// is in), unless `holder` has a tooltip of its own.
void tooltipWhileCut(Gtk::Label& label, Gtk::Widget& holder, std::string text);

// Enter or Space: the keys that press a focused control.
bool isActivationKey(guint keyval);

// Opens `menu` for the press that is being handled: at the pointer for a
// click, below `anchor` for a key (Enter or Space on the focused control).
void popupMenuFor(Gtk::Menu& menu, Gtk::Widget& anchor);

// Leading and trailing icons are Material Icons glyph names.
class VqButton : public VqInteractive {
 public:
  struct Options {
    std::string label{};
    std::function<void()> onPressed{};
    std::function<void(double, double)> onTapDown{};
    std::string icon{};
    std::string trailingIcon{};
    theme::VqButtonVariant variant = theme::VqButtonVariant::primary;
    theme::VqButtonSize size = theme::VqButtonSize::md;
    // Never cut: where the row is too narrow, the others give way (the
    // connect button beside the ID field, which can take fewer characters).
    bool wholeLabel = false;
    bool expand = false;
    // A picture in place of `icon` (a provider's own logo), drawn as it is.
    Glib::RefPtr<Gdk::Pixbuf> image{};
  };
  explicit VqButton(Options options);
  // Its text, which also names it, from now on.
  void setLabel(const std::string& label);
  // The colours shown now (fill, border, content).
  theme::BlockColors colors() const { return colors_; }
  VqSurface& surface() { return surface_; }

 private:
  void build(bool hovered, bool pressed);
  Options options_;
  VqSurface surface_;
  std::unique_ptr<VqIcon> icon_, trailing_;
  std::unique_ptr<Gtk::Image> image_;
  VqLabel label_;
  theme::BlockColors colors_;
};

class VqIconButton : public VqInteractive {
 public:
  struct Options {
    std::string icon{};
    std::function<void()> onPressed{};
    std::function<void(double, double)> onTapDown{};
    std::string tooltip{};
    int size = 28;
    double iconSize = 16;
    theme::VqIconTone tone = theme::VqIconTone::normal;
    // What a screen reader calls it, where the tooltip alone would not tell
    // it from its neighbours (one "Edit" a row); the tooltip when empty.
    std::string semanticLabel{};
  };
  explicit VqIconButton(Options options);
  // Its tooltip from now on, its name too unless a name of its own was given.
  void setTooltip(const std::string& tooltip);
  theme::BlockColors colors() const { return colors_; }

 private:
  Options options_;
  VqSurface surface_;
  VqIcon icon_;
  theme::BlockColors colors_;
};

// Upper-cased overline text, muted unless a colour is given.
class VqEyebrow : public VqLabel, public VqThemed {
 public:
  explicit VqEyebrow(const std::string& text, std::optional<theme::Color> color = std::nullopt);
  // In that colour of its window's palette (panelTextMuted on the dark
  // panel), in place of textMuted; again at every switch of the theme.
  void followPalette(theme::Color theme::VqPalette::*role);
  void restyle() override;

 private:
  std::optional<theme::Color> color_;
  theme::Color theme::VqPalette::*role_ = &theme::VqPalette::textMuted;
};

// A text in one colour of its window's palette (`&VqPalette::text`), taken
// again whenever the window's theme switches: a colour read when the text
// was made, before it was in a window, would stay the light palette's.
class VqPaletteLabel : public VqLabel, public VqThemed {
 public:
  VqPaletteLabel(const std::string& text, const theme::TextStyle& style, theme::Color theme::VqPalette::*role);
  void restyle() override;

 private:
  theme::Color theme::VqPalette::*role_;
};

// A glyph in one colour of its window's palette, taken again at every
// switch of the theme.
class VqPaletteIcon : public VqIcon, public VqThemed {
 public:
  VqPaletteIcon(const std::string& name, double size, theme::Color theme::VqPalette::*role);
  void restyle() override;

 private:
  theme::Color theme::VqPalette::*role_;
};

// A label in the window's own font whose text takes one colour of its
// window's palette (a warning, an error), again at every switch of the theme.
class VqTintedLabel : public Gtk::Label, public VqThemed {
 public:
  VqTintedLabel(const std::string& text, theme::Color theme::VqPalette::*role);
  void setRole(theme::Color theme::VqPalette::*role);
  void restyle() override;

 private:
  theme::Color theme::VqPalette::*role_;
};

// The error line under a dialog's field, named `name`: the text at the start
// of the line, wrapping, in its window's danger colour (legible on the
// dialog's card in either look).
VqTintedLabel* dialogErrorLabel(const std::string& name, const std::string& text);

// A title (display style) with an optional subtitle, and an action on the
// right; 24 pixels of space below.
class VqSectionHeader : public Gtk::Box, public VqThemed {
 public:
  VqSectionHeader(const std::string& title, const std::string& subtitle, Gtk::Widget* action);
  void restyle() override;

 private:
  Gtk::Box texts_;
  VqLabel title_;
  std::unique_ptr<VqLabel> subtitle_;
};

// Surface fill, hairline border, radius 10; the child inside the padding.
class VqCard : public VqSurface, public VqThemed {
 public:
  explicit VqCard(Gtk::Widget* child = nullptr, int padding = 16);
  void restyle() override;
};

// Its children left to right (right to left in a right-to-left window),
// `spacing` apart, going on to a further line, `lineSpacing` below, where
// the width runs out; each line from the start, its children centred on
// each other. At least as wide as its widest child, at best all in one line.
class VqWrapBox : public Gtk::Container {
 public:
  VqWrapBox(int spacing, int lineSpacing);
  ~VqWrapBox() override;
  const std::vector<Gtk::Widget*>& items() const { return children_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void forall_vfunc(gboolean include_internals, GtkCallback callback, gpointer callback_data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;

 private:
  // Where each shown child goes in `width` (from the block's left edge),
  // and the height all the lines take.
  int layout(int width, std::vector<std::pair<Gtk::Widget*, Gdk::Rectangle>>* places) const;

  int spacing_, lineSpacing_;
  std::vector<Gtk::Widget*> children_;
};

class VqSwitch : public VqInteractive {
 public:
  VqSwitch(bool value, std::function<void(bool)> onChanged, bool large = false);
  void setValue(bool value);
  bool value() const { return value_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void build(bool hovered);
  bool value_;
  std::function<void(bool)> onChanged_;
  bool large_;
  // Track and knob colours; its progress also moves the knob.
  ColorAnimation anim_;
  double knobFrom_ = 0, knobTo_ = 0;
};

class VqStatusDot : public Gtk::DrawingArea, public VqThemed {
 public:
  VqStatusDot(theme::VqStatus status, double size = 8, bool glow = false);
  void setStatus(theme::VqStatus status);
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  theme::VqStatus status_;
  double size_;
  bool glow_;
};

class VqBadge : public VqSurface, public VqThemed {
 public:
  VqBadge(const std::string& label, theme::VqTone tone, const std::string& icon = {});
  void restyle() override;

 private:
  theme::VqTone tone_;
  std::unique_ptr<VqIcon> icon_;
  VqLabel label_;
};

class VqNotice : public VqSurface, public VqThemed {
 public:
  VqNotice(const std::string& title, const std::string& message, theme::VqTone tone,
           const std::string& icon = "info_outline", Gtk::Widget* action = nullptr);
  void restyle() override;

 private:
  theme::VqTone tone_;
  VqIcon icon_;
  Gtk::Box column_;
  std::unique_ptr<VqLabel> title_;
  VqLabel message_;
};

// The CSS of an entry drawn inside a decorated box of its own: no frame or
// fill, the style's font in the palette's text colour, the accent caret.
void styleBareEntry(const Glib::RefPtr<Gtk::CssProvider>& css, const theme::TextStyle& style, const theme::VqPalette& p,
                    const std::string& padding);

// The large field in which the user types a remote device's ID.
class VqIdInput : public VqSurface, public VqThemed {
 public:
  using Formatter = std::function<std::string(const std::string& oldText, const std::string& newText)>;
  struct Options {
    std::string hint{};
    std::function<void(const std::string&)> onChanged{};
    std::function<void(const std::string&)> onSubmitted{};
    std::vector<Formatter> inputFormatters{};
    Gtk::Widget* suffix = nullptr;
  };
  explicit VqIdInput(Options options);
  ~VqIdInput() override { formatIdle_.disconnect(); }
  Gtk::Entry& entry() { return entry_; }
  void restyle() override;

 private:
  void onEntryChanged();
  void applyFormatters();
  Options options_;
  VqIcon icon_;
  Gtk::Entry entry_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  std::string lastText_;
  bool formatting_ = false;
  bool formatPending_ = false;
  bool hintShown_ = false;
  int hintWidth_ = 0;  // the field's width the hint's size was chosen for
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  sigc::connection formatIdle_;
};

// A segmented choice over values identified by text.
class VqSegmented : public VqSurface, public VqThemed {
 public:
  struct Item {
    std::string value;
    std::string label;
    std::string icon;
  };
  VqSegmented(std::vector<Item> items, std::string value, std::function<void(const std::string&)> onChanged);
  void setValue(const std::string& value);
  const std::string& value() const { return value_; }
  void restyle() override;

 private:
  struct Segment;
  std::vector<Item> items_;
  std::string value_;
  std::function<void(const std::string&)> onChanged_;
  std::vector<std::unique_ptr<Segment>> segments_;
};

class VqEmptyState : public Gtk::Box, public VqThemed {
 public:
  VqEmptyState(const std::string& icon, const std::string& title, const std::string& message = {});
  void restyle() override;

 private:
  Gtk::Box column_;
  VqSurface tile_;
  VqIcon icon_;
  VqLabel title_;
  std::unique_ptr<VqLabel> message_;
};

class VqAvatar : public Gtk::DrawingArea, public VqThemed {
 public:
  explicit VqAvatar(const std::string& name);
  const std::string& initials() const { return initials_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string initials_;
};

// The logo mark, and with the word mark the product name beside it.
class VqLogo : public Gtk::Box, public VqThemed {
 public:
  explicit VqLogo(double size, bool showWordmark = false, bool onDark = false);
  void restyle() override;

 private:
  double size_;
  bool onDark_;
  Gtk::DrawingArea mark_;
  std::unique_ptr<VqLabel> name_;
};

}  // namespace app::desktop
