// The inner parts of dialog bodies: the tone tile of a header or message,
// the message body, the waiting row and busy bar, the labelled form field
// with its decorated text input, the checklist of rules, the strength
// meter, and the check rows, links, divider and provider buttons of the
// sign-in and password forms. Like the core blocks
// they take every colour from their window's palette at each restyle.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// The dialog card: surface fill, a 1-pixel border (borderStrong in the dark
// theme, border in the light one), radius 12 and the dialog shadow; its
// content sits inside the border.
class VqDialogCard : public VqSurface, public VqThemed {
 public:
  explicit VqDialogCard(Gtk::Widget& content);
  void restyle() override;
};

// The card's action bar: surfaceAlt under a 1-pixel top line in border,
// its lower corners rounded to fit the card's.
class VqDialogActionBar : public Gtk::Box, public VqThemed {
 public:
  VqDialogActionBar();
  // Where the buttons go: 20 pixels in from the sides, 12 from top and bottom.
  Gtk::Box& row() { return row_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
};

// A square tile with a 1-pixel border and radius 8 holding the icon at half
// its size in the tone's colour, or a spinner while busy.
class VqDialogIcon : public VqSurface, public VqThemed {
 public:
  VqDialogIcon(const std::string& icon, theme::VqTone tone, int size, bool busy = false);
  void restyle() override;

 private:
  theme::VqTone tone_;
  std::unique_ptr<VqIcon> icon_;
  std::unique_ptr<Gtk::Spinner> spinner_;
};

// A message with an optional title; with an icon (or busy) it stands to the
// right of a 40-pixel tone tile.
class VqMessageBody : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    std::string title{};
    Gtk::Widget* content = nullptr;  // handed over
    std::string icon{};              // empty: none (the info icon when busy)
    theme::VqTone tone = theme::VqTone::accent;
    bool busy = false;
  };
  explicit VqMessageBody(Options options);
  // The text of a message in the body style at line height 1.5.
  static Gtk::Label* text(const std::string& message);
  void restyle() override;

 private:
  std::unique_ptr<VqDialogIcon> tile_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<VqLabel> title_;
};

// An indeterminate progress bar 2 pixels high: a moving accent segment on a
// track in the border colour.
class VqDialogBusyBar : public Gtk::DrawingArea, public VqThemed {
 public:
  VqDialogBusyBar();
  ~VqDialogBusyBar() override;
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  guint tick_ = 0;
};

// A dialog's text field: a frameless entry in a sunken box with radius 8,
// outlined by the error, focus and enabled states.
class VqDialogInput : public VqSurface, public VqThemed {
 public:
  struct Options {
    std::string hint{};
    bool mono = false;           // the monospaced type token
    double letterSpacing = -1;   // below 0: the token's own
    Gtk::Widget* suffix = nullptr;
  };
  explicit VqDialogInput(Options options);
  Gtk::Entry& entry() { return entry_; }
  void setError(bool hasError);
  bool hasError() const { return hasError_; }
  void restyle() override;

 private:
  Options options_;
  Gtk::Entry entry_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  bool hasError_ = false;
};

// A labelled form field: the label (and a trailing view such as a counter)
// above the field, and under it the error (icon and selectable text) or,
// when there is none, the helper text.
class VqDialogField : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    std::string label{};
    Gtk::Widget* field = nullptr;  // handed over
    std::string helperText{};
    std::string errorText{};
    Gtk::Widget* trailing = nullptr;  // handed over
    std::string errorName{};          // the error label's widget name
  };
  explicit VqDialogField(Options options);
  // Shows `text` as the error (empty: the helper text, if any).
  void setError(const std::string& text);
  Gtk::Label& errorLabel() { return error_; }
  Gtk::Label& helperLabel() { return helper_; }
  void restyle() override;

 private:
  Options options_;
  Gtk::Box head_{Gtk::ORIENTATION_HORIZONTAL};
  VqLabel label_;
  Gtk::Box errorRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  VqIcon errorIcon_;
  VqLabel error_;
  VqLabel helper_;
};

// Rules that flow in lines, each a tick (met) or an empty circle and its
// label. Entries are named `namePrefix` + key (or label) + "-met" or "-unmet".
class VqRuleList : public Gtk::FlowBox, public VqThemed {
 public:
  struct Item {
    std::string label;
    bool met = false;
    std::string key{};  // names the entry in place of the label when given
  };
  explicit VqRuleList(std::string namePrefix);
  void setItems(const std::vector<Item>& items);
  void restyle() override;

 private:
  struct Entry;
  std::string prefix_;
  std::vector<Item> items_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// A spinner 18 pixels across and, 14 pixels after it, the message in the
// strong body style; the message may wrap.
class VqDialogProgress : public Gtk::Box, public VqThemed {
 public:
  explicit VqDialogProgress(const std::string& message);
  Gtk::Label& label() { return label_; }
  void restyle() override;

 private:
  Gtk::Spinner spinner_;
  VqLabel label_;
};

// Three equal segments 4 pixels high and the level's word in a 64-pixel
// box at the right. A screen reader hears it as a level bar named by the
// word (the empty level says nothing).
class VqStrengthMeter : public Gtk::Box, public VqThemed {
 public:
  VqStrengthMeter();
  void setLevel(int level, const std::string& label);
  int level() const { return level_; }
  Gtk::Label& label() { return label_; }
  void restyle() override;

 private:
  class Segments;
  int level_ = 0;
  std::unique_ptr<Segments> segments_;
  VqLabel label_;
};

// A check box of a form: a 16-pixel box (accent and a tick when checked)
// and, 10 pixels after it, the label in the small style, dimmed while the
// row cannot be changed (insensitive). It is a Gtk::CheckButton, so it
// toggles, reports and is read out as one.
class VqCheckRow : public Gtk::CheckButton, public VqThemed {
 public:
  explicit VqCheckRow(const std::string& label, bool value = false);
  void restyle() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  VqLabel label_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  bool hovered_ = false;
  ColorAnimation box_;
};

// A text that acts like a link: the small style at weight 500 in
// accentText, underlined while the pointer is over it.
class VqTextLink : public VqInteractive {
 public:
  VqTextLink(const std::string& label, std::function<void()> onPressed);

 private:
  VqLabel label_;
};

// A line, the label (caption, muted) with 12 pixels each side, a line.
class VqOrDivider : public Gtk::Box, public VqThemed {
 public:
  explicit VqOrDivider(const std::string& label);
  void restyle() override;

 private:
  Gtk::DrawingArea left_, right_;
  VqLabel label_;
};

// An identity provider's sign-in button: 40 pixels high, the provider's
// logo (an image, or a glyph name when there is none) in a 20-pixel square
// at the left, the label centred in the rest, and a 20-pixel space at the
// right that balances the logo. Without an action it is dimmed.
class VqProviderButton : public VqInteractive {
 public:
  struct Options {
    std::string label{};
    Glib::RefPtr<Gdk::Pixbuf> image{};
    std::string icon{};  // when there is no image
    std::function<void()> onPressed{};
  };
  explicit VqProviderButton(Options options);

 private:
  void build(bool hovered);
  Options options_;
  VqSurface frame_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  std::unique_ptr<Gtk::Image> image_;
  std::unique_ptr<VqIcon> icon_;
  VqLabel label_;
  Gtk::Box balance_;
};

}  // namespace app::desktop
