#include "widgets/vq/vq_paint.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "models/common/theme_style.h"

namespace app::desktop {

using theme::Color;

namespace {

constexpr std::string_view kIconFamily = "Material Icons";
constexpr std::chrono::milliseconds kColorChange{120};

}  // namespace

void setSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, Color c) {
  cr->set_source_rgba(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.opacity());
}

void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r,
                      bool squareTopLeft, bool squareTopRight) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  if (r <= 0) {
    cr->rectangle(x, y, w, h);
    return;
  }
  cr->begin_new_sub_path();
  if (squareTopRight) {
    cr->move_to(x + w, y);
  } else {
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  }
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  if (squareTopLeft) {
    cr->line_to(x, y);
  } else {
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  }
  cr->close_path();
}

int shadowExtent(const std::vector<theme::BoxShadow>& shadows) {
  double reach = 0;
  for (const auto& s : shadows) {
    reach = std::max(reach, s.spread + s.blur + std::max(std::abs(s.dx), std::abs(s.dy)));
  }
  return int(std::ceil(reach));
}

void paintDecoration(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h,
                     const Decoration& d) {
  cr->save();
  for (const auto& s : d.shadows) {
    if (s.color.alpha() == 0) continue;
    // A blur of b spreads the shadow's edge over b pixels: n rings, each
    // carrying a share of the alpha, so the middle of the edge gets half.
    int steps = std::max(1, int(std::ceil(s.blur / 2)));
    Color layer = s.color.o(s.color.opacity() / steps);
    for (int i = 1; i <= steps; ++i) {
      double grow = s.spread + s.blur * (double(i) / steps - 0.5);
      if (s.blur == 0) grow = s.spread;
      roundedRectangle(cr, x + s.dx - grow, y + s.dy - grow, w + 2 * grow, h + 2 * grow, d.radius + grow,
                       d.squareTopLeft, d.squareTopRight);
      setSourceColor(cr, layer);
      cr->fill();
    }
  }
  if (d.fill.alpha()) {
    roundedRectangle(cr, x, y, w, h, d.radius, d.squareTopLeft, d.squareTopRight);
    setSourceColor(cr, d.fill);
    cr->fill();
  }
  if (d.borderWidth > 0 && d.border.alpha()) {
    double half = d.borderWidth / 2;
    roundedRectangle(cr, x + half, y + half, w - d.borderWidth, h - d.borderWidth, std::max(0.0, d.radius - half),
                     d.squareTopLeft, d.squareTopRight);
    cr->set_line_width(d.borderWidth);
    setSourceColor(cr, d.border);
    cr->stroke();
  }
  cr->restore();
}

bool animationsEnabled() {
  auto settings = Gtk::Settings::get_default();
  return settings && settings->property_gtk_enable_animations().get_value();
}

double easeInOutCubic(double t) { return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2; }

// ---- ColorAnimation ---------------------------------------------------------------

ColorAnimation::ColorAnimation(Gtk::Widget& owner, std::chrono::milliseconds duration, Curve curve)
    : owner_(owner), duration_(duration), curve_(curve) {}

ColorAnimation::~ColorAnimation() { stop(); }

void ColorAnimation::stop() {
  if (tickId_) owner_.remove_tick_callback(tickId_);
  tickId_ = 0;
}

void ColorAnimation::animateTo(std::vector<Color> target) {
  if (target == target_ && current_.size() == target.size()) return;
  bool animate = animationsEnabled() && owner_.get_mapped() && current_.size() == target.size() &&
                 duration_.count() > 0;
  target_ = std::move(target);
  if (!animate) {
    stop();
    current_ = target_;
    progress_ = 1;
    if (onUpdate) onUpdate();
    return;
  }
  from_ = current_;
  start_ = -1;
  progress_ = 0;
  if (!tickId_) tickId_ = owner_.add_tick_callback(sigc::mem_fun(*this, &ColorAnimation::tick));
}

bool ColorAnimation::tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  gint64 now = clock->get_frame_time();
  if (start_ < 0) start_ = now;
  double t = std::clamp(double(now - start_) / (duration_.count() * 1000.0), 0.0, 1.0);
  progress_ = curve_ == Curve::linear ? t : 1 - std::pow(1 - t, 3);
  for (std::size_t i = 0; i < target_.size(); ++i) current_[i] = Color::lerp(from_[i], target_[i], progress_);
  if (onUpdate) onUpdate();
  if (t >= 1) {
    tickId_ = 0;
    return false;
  }
  return true;
}

// ---- VqSurface --------------------------------------------------------------------

VqSurface::VqSurface(Gtk::Orientation orientation, int spacing)
    : content_(orientation, spacing), colors_(*this, kColorChange) {
  set_app_paintable(true);
  pack_start(content_, true, true);
  content_.show();
  colors_.onUpdate = [this] { queue_draw(); };
}

void VqSurface::setPadding(int left, int top, int right, int bottom) {
  content_.set_margin_start(left);
  content_.set_margin_top(top);
  content_.set_margin_end(right);
  content_.set_margin_bottom(bottom);
}

void VqSurface::setDecoration(const Decoration& d, bool animate) {
  bool shapeChanged = d.shadows.size() != target_.shadows.size() || shadowExtent(d.shadows) != shadowExtent(target_.shadows);
  target_ = d;
  std::vector<Color> colors = {d.fill, d.border};
  for (const auto& s : d.shadows) colors.push_back(s.color);
  if (!animate) colors_.animateTo({});  // drop the running change
  colors_.animateTo(std::move(colors));
  if (shapeChanged) queue_resize();
  queue_draw();
}

Decoration VqSurface::drawnDecoration() const {
  Decoration d = target_;
  const auto& c = colors_.current();
  if (c.size() == 2 + d.shadows.size()) {
    d.fill = c[0];
    d.border = c[1];
    for (std::size_t i = 0; i < d.shadows.size(); ++i) d.shadows[i].color = c[2 + i];
  }
  return d;
}

bool VqSurface::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paintDecoration(cr, 0, 0, get_allocated_width(), get_allocated_height(), drawnDecoration());
  return Gtk::Box::on_draw(cr);
}

void VqSurface::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // Shadows paint outside the box.
  if (int e = shadowExtent(target_.shadows)) {
    Gtk::Allocation clip(allocation.get_x() - e, allocation.get_y() - e, allocation.get_width() + 2 * e,
                         allocation.get_height() + 2 * e);
    clip.join(get_clip());
    set_clip(clip);
  }
}

// ---- VqLabel, VqIcon ----------------------------------------------------------------

VqLabel::VqLabel(const std::string& text, const theme::TextStyle& style, Color color)
    : Gtk::Label(text), style_(style), color_(color) {
  apply();
  // A text cut short ("Recent sess…") shows in full as its tooltip, unless
  // the label has a tooltip of its own.
  property_ellipsize().signal_changed().connect([this] {
    if (get_ellipsize() != Pango::ELLIPSIZE_NONE) set_has_tooltip(true);
  });
  signal_query_tooltip().connect([this](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& tip) {
    if (!get_tooltip_text().empty() || get_ellipsize() == Pango::ELLIPSIZE_NONE) return false;
    auto layout = get_layout();
    if (!layout || !layout->is_ellipsized() || isBlank(get_text())) return false;  // no empty bubble
    tip->set_text(get_text());
    return true;
  });
  // A screen reader reads that whole text too, as the label's description,
  // while the label is cut (a longer translation may cut a label that
  // fits in English).
  signal_size_allocate().connect([this](Gtk::Allocation&) {
    auto acc = get_accessible();
    if (!acc || !get_tooltip_text().empty()) return;
    auto layout = get_layout();
    const bool cut = get_ellipsize() != Pango::ELLIPSIZE_NONE && layout && layout->is_ellipsized();
    if (cut && (acc->get_description().empty() || describedCut_)) {
      if (acc->get_description() != get_text()) acc->set_description(get_text());
      describedCut_ = true;
    } else if (!cut && describedCut_) {
      acc->set_description("");
      describedCut_ = false;
    }
  });
}

void VqLabel::setStyle(const theme::TextStyle& style) {
  style_ = style;
  apply();
}

void VqLabel::setColor(Color color) {
  if (color == color_) return;
  color_ = color;
  apply();
}

void VqLabel::apply() {
  auto attrs = theme::pangoAttributes(style_.withColor(color_));
  gtk_label_set_attributes(gobj(), attrs.get());
}

namespace {
constexpr theme::TextStyle iconStyle(double size) {
  return theme::TextStyle{kIconFamily, {}, size, 400, 1.0, std::nullopt, std::nullopt};
}
}  // namespace

void showLeftToRight(Gtk::Label& label, Gtk::Widget& holder) {
  label.set_direction(Gtk::TEXT_DIR_LTR);
  auto align = [&label, &holder] { label.set_xalign(holder.get_direction() == Gtk::TEXT_DIR_RTL ? 1 : 0); };
  align();
  holder.signal_direction_changed().connect(sigc::track_obj([align](Gtk::TextDirection) { align(); }, label));
}

void dropChild(Gtk::Container& parent, Gtk::Widget& child) {
  parent.remove(child);
  delete &child;
}

void dropChildren(Gtk::Container& parent) {
  for (auto* child : parent.get_children()) dropChild(parent, *child);
}

DroppedWidgets::~DroppedWidgets() {
  idle_.disconnect();
  destroyPending();
}

void DroppedWidgets::drop(Gtk::Container& parent, Gtk::Widget& child) {
  parent.remove(child);
  pending_.push_back(&child);
  if (!idle_.connected()) {
    idle_ = Glib::signal_idle().connect([this] {
      idle_.disconnect();  // a drop made by a destruction below waits for an idle of its own
      destroyPending();
      return false;
    });
  }
}

void DroppedWidgets::dropChildren(Gtk::Container& parent, std::initializer_list<const Gtk::Widget*> keep) {
  for (auto* child : parent.get_children()) {
    if (std::find(keep.begin(), keep.end(), child) == keep.end()) drop(parent, *child);
  }
}

void DroppedWidgets::destroyPending() {
  auto widgets = std::move(pending_);
  pending_.clear();
  for (auto* w : widgets) delete w;
}

std::string ltrIsolate(std::string value, Gtk::TextDirection direction) {
  if (value.empty() || direction != Gtk::TEXT_DIR_RTL) return value;
  // LEFT-TO-RIGHT ISOLATE ... POP DIRECTIONAL ISOLATE
  return "\u2066" + std::move(value) + "\u2069";
}

std::string mirroredIconName(const std::string& name) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"arrow_back", "arrow_forward"},
      {"arrow_back_ios", "arrow_forward_ios"},
      {"arrow_left", "arrow_right"},
      {"chevron_left", "chevron_right"},
      {"navigate_before", "navigate_next"},
      {"keyboard_arrow_left", "keyboard_arrow_right"},
      {"first_page", "last_page"},
      {"west", "east"},
  };
  for (const auto& [a, b] : kPairs) {
    if (name == a) return std::string(b);
    if (name == b) return std::string(a);
  }
  return name;
}

VqIcon::VqIcon(const std::string& name, double size, Color color)
    : VqLabel(name, iconStyle(size), color), name_(name) {
  set_size_request(int(std::ceil(size)), int(std::ceil(size)));
  showGlyph();
  // The text is the font's ligature ("content_copy"), not words: a screen
  // reader gets a nameless picture; the control around it carries the name.
  if (auto acc = get_accessible()) {
    acc->set_role(Atk::ROLE_ICON);
    acc->set_name("");
  }
}

void VqIcon::on_direction_changed(Gtk::TextDirection previous) {
  VqLabel::on_direction_changed(previous);
  showGlyph();
}

void VqIcon::showGlyph() {
  const std::string shown = get_direction() == Gtk::TEXT_DIR_RTL ? mirroredIconName(name_) : name_;
  if (get_text() != shown) set_text(shown);
}

}  // namespace app::desktop
