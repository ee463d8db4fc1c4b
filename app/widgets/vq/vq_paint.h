// Drawing helpers of the design blocks: decorated boxes (fill, border,
// corner radius, shadows), colour animations on the frame clock, and labels
// and icons that take their font and colour from the type tokens.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"

namespace app::desktop {

// A text with nothing to show (empty or white space only): as a tooltip it
// would be an empty bubble.
inline bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

struct Decoration {
  theme::Color fill = theme::kTransparent;
  theme::Color border = theme::kTransparent;
  double borderWidth = 0;
  double radius = 0;
  std::vector<theme::BoxShadow> shadows;
  // Top corners drawn square, as a chat bubble's corner towards its author.
  bool squareTopLeft = false;
  bool squareTopRight = false;
};

void setSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, theme::Color c);
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r,
                      bool squareTopLeft = false, bool squareTopRight = false);
// Shadows (blur approximated by layered fills), then the fill, then the
// border drawn inside the rectangle.
void paintDecoration(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                     const Decoration& d);
// How far the shadows reach beyond the box on any side.
int shadowExtent(const std::vector<theme::BoxShadow>& shadows);

// Whether the toolkit animates (the GTK setting "gtk-enable-animations").
bool animationsEnabled();

// The ease-in-out cubic curve: 0..1 progress in time to 0..1 of the way.
double easeInOutCubic(double t);

// Colours that move to new values over a duration on the owner's frame
// clock, linearly or with an ease-out cubic curve; at once when animations
// are off or the owner is not on screen. `onUpdate` runs after every step.
class ColorAnimation {
 public:
  enum class Curve { linear, easeOutCubic };
  ColorAnimation(Gtk::Widget& owner, std::chrono::milliseconds duration, Curve curve = Curve::linear);
  ~ColorAnimation();
  ColorAnimation(const ColorAnimation&) = delete;
  ColorAnimation& operator=(const ColorAnimation&) = delete;

  void animateTo(std::vector<theme::Color> target);
  const std::vector<theme::Color>& current() const { return current_; }
  // 0..1 progress of the running change (1 when idle), after the curve.
  double progress() const { return progress_; }
  std::function<void()> onUpdate;

 private:
  bool tick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  void stop();

  Gtk::Widget& owner_;
  std::chrono::milliseconds duration_;
  Curve curve_;
  std::vector<theme::Color> from_, current_, target_;
  double progress_ = 1;
  gint64 start_ = -1;
  guint tickId_ = 0;
};

// A box that paints a decoration under its content; the content box inside
// carries the padding.
class VqSurface : public Gtk::Box {
 public:
  explicit VqSurface(Gtk::Orientation orientation = Gtk::ORIENTATION_HORIZONTAL, int spacing = 0);
  Gtk::Box& content() { return content_; }
  void setPadding(int left, int top, int right, int bottom);
  // Colours of fill, border and shadows animate over 120 ms unless
  // `animate` is false.
  void setDecoration(const Decoration& d, bool animate = true);
  const Decoration& decoration() const { return target_; }
  // The decoration as drawn now (mid-animation colours included).
  Decoration drawnDecoration() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  Gtk::Box content_;
  Decoration target_;
  ColorAnimation colors_;
};

// A label in a type token and a colour.
class VqLabel : public Gtk::Label {
 public:
  VqLabel(const std::string& text, const theme::TextStyle& style, theme::Color color = theme::kBlack);
  void setStyle(const theme::TextStyle& style);
  void setColor(theme::Color color);
  const theme::TextStyle& style() const { return style_; }
  theme::Color color() const { return color_; }

 private:
  void apply();
  theme::TextStyle style_;
  theme::Color color_;
  bool describedCut_ = false;  // the description is the text, set while cut
};

// A glyph of the Material Icons font, named by its ligature ("info_outline",
// "desktop_windows"); `size` in pixels.
// A glyph that points along the line ("arrow_back", "chevron_right") points
// the other way in a window laid out right to left.
class VqIcon : public VqLabel {
 public:
  VqIcon(const std::string& name, double size, theme::Color color = theme::kBlack);

 protected:
  void on_direction_changed(Gtk::TextDirection previous) override;

 private:
  void showGlyph();
  std::string name_;
};

// The glyph that points the opposite way along the line of a pointing one
// ("arrow_back" for "arrow_forward"); `name` itself for any other.
std::string mirroredIconName(const std::string& name);

// Shows `label` (an ID, an address, a port, a size) left to right in every
// language: in a right-to-left window the groups of "330 521 176" would
// otherwise swap places. It still starts at the reading start of `holder`,
// the block it stands in, as that block's direction changes.
void showLeftToRight(Gtk::Label& label, Gtk::Widget& holder);

// Takes `child`, a widget made with Gtk::manage(), out of `parent` and
// destroys it. gtkmm keeps a managed widget alive after
// Gtk::Container::remove() (it may be added again): a view that builds its
// rows anew at each change would otherwise keep every row it ever showed.
void dropChild(Gtk::Container& parent, Gtk::Widget& child);
// dropChild for every child of `parent`; each must be a managed widget.
void dropChildren(Gtk::Container& parent);

// Managed widgets taken out of the tree now and destroyed at the next idle,
// or with their owner if it goes first (hold it as the owner's last member).
// For a view rebuilt from inside a handler of one of the widgets it
// replaces: deleting that widget at once would free it while its handler
// still runs.
class DroppedWidgets {
 public:
  DroppedWidgets() = default;
  DroppedWidgets(const DroppedWidgets&) = delete;
  DroppedWidgets& operator=(const DroppedWidgets&) = delete;
  ~DroppedWidgets();
  void drop(Gtk::Container& parent, Gtk::Widget& child);
  // Every child of `parent` but those in `keep` (widgets owned elsewhere).
  void dropChildren(Gtk::Container& parent, std::initializer_list<const Gtk::Widget*> keep = {});

 private:
  void destroyPending();
  std::vector<Gtk::Widget*> pending_;
  sigc::connection idle_;
};

// `value` (an ID, an address, a port, a size) as it goes into a sentence
// shown in a window laid out right to left: set apart from the words
// around it, so that it keeps its own left-to-right order ("1.50 MB", not
// "MB 1.50"). Unchanged in a left-to-right window and when empty. Only for
// what is shown: a stored, copied or sent value stays as it is.
std::string ltrIsolate(std::string value, Gtk::TextDirection direction = Gtk::Widget::get_default_direction());

}  // namespace app::desktop
