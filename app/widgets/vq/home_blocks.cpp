#include "widgets/vq/home_blocks.h"

#include <pango/pango.h>

#include <algorithm>
#include <cmath>

#include "models/common/vq_blocks.h"
#include "models/home_model.h"

namespace app::desktop {

using theme::Color;
using theme::VqType;

namespace {

// The link colour of the sidebar (the same in both themes).
constexpr Color kSidebarAccent = 0xFFE48A99;

// Adds (or leaves out) a single underline over the label's whole text, on
// top of the attributes its style gave it.
void setUnderline(Gtk::Label& label, bool on) {
  PangoAttrList* current = gtk_label_get_attributes(label.gobj());
  PangoAttrList* attrs = current ? pango_attr_list_copy(current) : pango_attr_list_new();
  pango_attr_list_change(attrs, pango_attr_underline_new(on ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE));
  gtk_label_set_attributes(label.gobj(), attrs);
  pango_attr_list_unref(attrs);
}

void setLineHeight(Gtk::Label& label, double factor) {
  PangoAttrList* current = gtk_label_get_attributes(label.gobj());
  PangoAttrList* attrs = current ? pango_attr_list_copy(current) : pango_attr_list_new();
  pango_attr_list_change(attrs, pango_attr_line_height_new(factor));
  gtk_label_set_attributes(label.gobj(), attrs);
  pango_attr_list_unref(attrs);
}

Gtk::Box* spacer(int height) {
  auto* b = Gtk::manage(new Gtk::Box());
  b->set_size_request(-1, height);
  return b;
}

}  // namespace

// ---- VqDeviceSidebar ----------------------------------------------------------------------

VqDeviceSidebar::VqDeviceSidebar(Options o)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), width_(o.width), content_(Gtk::ORIENTATION_VERTICAL) {
  set_app_paintable(true);
  set_size_request(o.width, -1);
  set_hexpand(false);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_propagate_natural_height(true);
  content_.set_margin_start(24);
  content_.set_margin_top(24);
  content_.set_margin_end(24);
  content_.set_margin_bottom(16);
  if (o.header) content_.pack_start(*o.header, false, false);
  content_.pack_start(*spacer(36), false, false);
  if (o.title) {
    title_ = std::make_unique<VqLabel>(*o.title, VqType::heading.withSize(16));
    title_->set_xalign(0);
    title_->set_line_wrap(true);
    content_.pack_start(*title_, false, false);
    if (!o.subtitle.empty()) {
      subtitle_ = std::make_unique<VqLabel>(o.subtitle, VqType::small);
      subtitle_->set_xalign(0);
      subtitle_->set_line_wrap(true);
      subtitle_->set_margin_top(6);
      content_.pack_start(*subtitle_, false, false);
    }
    content_.pack_start(*spacer(28), false, false);
  }
  if (o.idBoard) content_.pack_start(*o.idBoard, false, false);
  if (o.passwordBoard) {
    content_.pack_start(*spacer(24), false, false);
    content_.pack_start(*o.passwordBoard, false, false);
  }
  for (Gtk::Widget* section : o.sections) {
    if (!section) continue;
    content_.pack_start(*spacer(20), false, false);
    content_.pack_start(*section, false, false);
  }
  scroller_.add(content_);
  pack_start(scroller_, true, true);
  divider_.set_size_request(-1, 1);
  divider_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    setSourceColor(cr, paletteOf(*this).panelBorder);
    cr->paint();
    return true;
  });
  pack_start(divider_, false, false);
  footerBox_.set_margin_start(16);
  footerBox_.set_margin_end(16);
  footerBox_.set_margin_top(10);
  footerBox_.set_margin_bottom(10);
  if (o.footer) footerBox_.pack_start(*o.footer, true, true);
  pack_start(footerBox_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqDeviceSidebar::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = width_;
}

void VqDeviceSidebar::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  minimum = natural = width_;
}

void VqDeviceSidebar::restyle() {
  const auto& p = paletteOf(*this);
  if (title_) title_->setColor(p.panelText);
  if (subtitle_) {
    subtitle_->setColor(p.panelTextMuted);
    setLineHeight(*subtitle_, 1.45);
  }
  queue_draw();
}

bool VqDeviceSidebar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const int w = get_allocated_width(), h = get_allocated_height();
  // Its own box only: the clip GTK gives is the union of the children's,
  // which a child drawn beyond its place widens.
  cr->save();
  cr->rectangle(0, 0, w, h);
  cr->clip();
  setSourceColor(cr, p.panel);
  cr->paint();
  if (p.isDark()) {
    // The border faces the content, which is on the left in a right-to-left
    // window.
    setSourceColor(cr, p.panelBorder);
    cr->rectangle(get_direction() == Gtk::TEXT_DIR_RTL ? 0 : w - 1, 0, 1, h);
    cr->fill();
  }
  cr->restore();
  return Gtk::Box::on_draw(cr);
}

// ---- VqSidebarValue -----------------------------------------------------------------------

VqSidebarValue::VqSidebarValue(Options o)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      options_(std::move(o)),
      label_(options_.label),
      value_(options_.masked ? models::maskedText(options_.value) : options_.value,
             options_.hero ? VqType::monoHero : VqType::mono.withSize(17)),
      row_(Gtk::ORIENTATION_HORIZONTAL) {
  label_.followPalette(&theme::VqPalette::panelTextMuted);
  value_.set_selectable(true);
  value_.set_single_line_mode(true);
  // An ID or a password is read left to right in every language.
  showLeftToRight(value_, *this);
  value_.set_can_focus(false);
  if (options_.masked) value_.setStyle(value_.style().withLetterSpacing(2));
  // The value sits in an event box so a double click reaches the action
  // while the text stays selectable.
  valueBox_.set_visible_window(false);
  valueBox_.add_events(Gdk::BUTTON_PRESS_MASK);
  valueBox_.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->type == GDK_2BUTTON_PRESS && e->button == 1 && options_.onDoubleTap) {
          options_.onDoubleTap();
          return true;
        }
        return false;
      },
      false);
  Gtk::Widget* value = &value_;
  if (options_.boxed) {
    box_.setPadding(12, 8, 12, 8);
    box_.content().pack_start(value_, true, true);
    value = &box_;
  }
  valueBox_.add(*value);
  if (options_.hero) {
    auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    top->set_size_request(-1, 26);
    label_.set_valign(Gtk::ALIGN_CENTER);
    top->pack_start(label_, true, true);
    for (Gtk::Widget* a : options_.actions) {
      a->set_valign(Gtk::ALIGN_CENTER);
      top->pack_start(*a, false, false);
    }
    pack_start(*top, false, false);
    valueBox_.set_margin_top(2);
    pack_start(valueBox_, false, false);
  } else {
    pack_start(label_, false, false);
    row_.set_margin_top(8);
    row_.pack_start(valueBox_, !options_.boxed, !options_.boxed);
    if (!options_.actions.empty()) {
      auto* actions = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
      actions->set_margin_start(6);
      actions->set_valign(Gtk::ALIGN_CENTER);
      for (Gtk::Widget* a : options_.actions) actions->pack_start(*a, false, false);
      row_.pack_start(*actions, false, false);
    }
    pack_start(row_, false, false);
  }
  label_.set_xalign(0);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqSidebarValue::restyle() {
  const auto& p = paletteOf(*this);

  value_.setColor(p.panelText);
  if (options_.boxed) box_.setDecoration({theme::kWhite.o(0.04), theme::kWhite.o(0.14), 1, 8, {}}, false);
}

void VqSidebarValue::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  if (options_.hero) fit(allocation.get_width());
}

// The hero value shrinks (never grows) until its text fits the width.
void VqSidebarValue::fit(int width) {
  if (width <= 0) return;
  const double base = VqType::monoHero.size;
  auto layout = value_.get_layout();
  int tw = 0, th = 0;
  layout->get_pixel_size(tw, th);
  const double current = fittedSize_ > 0 ? fittedSize_ : base;
  const double natural = current > 0 && tw > 0 ? tw * base / current : 0;
  double size = natural > width ? std::max(8.0, std::floor(base * width / natural)) : base;
  if (std::abs(size - current) < 0.5) return;
  fittedSize_ = size;
  value_.setStyle(value_.style().withSize(size));
  Glib::signal_idle().connect_once([this] { value_.queue_resize(); });
}

// ---- VqSidebarNotice ----------------------------------------------------------------------

VqSidebarNotice::VqSidebarNotice(Options o)
    : VqSurface(Gtk::ORIENTATION_VERTICAL),
      options_(std::move(o)),
      column_(Gtk::ORIENTATION_VERTICAL),
      top_(Gtk::ORIENTATION_HORIZONTAL),
      heading_(options_.title && !options_.title->empty() ? *options_.title : options_.message,
               options_.title && !options_.title->empty() ? VqType::bodyStrong : VqType::small) {
  setPadding(14, 14, 10, 14);
  marker_.set_size_request(3, 16);
  marker_.set_valign(Gtk::ALIGN_START);
  marker_.set_margin_top(2);
  marker_.set_margin_end(10);
  marker_.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
    Decoration d;
    d.fill = kSidebarAccent;
    d.radius = 2;
    paintDecoration(cr, 0, 0, 3, 16, d);
    return true;
  });
  top_.pack_start(marker_, false, false);
  heading_.set_xalign(0);
  heading_.set_line_wrap(true);
  heading_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  top_.pack_start(heading_, true, true);
  if (options_.onClose) {
    close_ = std::make_unique<VqIconButton>(VqIconButton::Options{
        "close", options_.onClose, {}, "", 22, 14, theme::VqIconTone::onDark});
    top_.pack_start(*close_, false, false);
  }
  column_.pack_start(top_, false, false);
  const bool titled = options_.title && !options_.title->empty();
  if (titled) {
    message_ = std::make_unique<VqLabel>(options_.message, VqType::small);
    message_->set_xalign(0);
    message_->set_line_wrap(true);
    message_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    message_->set_margin_top(6);
    message_->set_margin_start(13);
    message_->set_margin_end(4);
    column_.pack_start(*message_, false, false);
  }
  const bool primary = options_.actionLabel && !options_.actionLabel->empty();
  if (options_.actionLabel || options_.secondaryLabel) {
    buttons_ = std::make_unique<VqWrapBox>(8, 8);
    buttons_->set_margin_top(12);
    buttons_->set_margin_start(13);
    if (primary) {
      VqButton::Options b;
      b.label = *options_.actionLabel;
      b.onPressed = options_.onAction;
      b.size = theme::VqButtonSize::sm;
      b.variant = theme::VqButtonVariant::primary;
      buttons_->add(*Gtk::manage(new VqButton(b)));
    }
    if (options_.secondaryLabel) {
      VqButton::Options b;
      b.label = *options_.secondaryLabel;
      b.onPressed = options_.onSecondary;
      b.size = theme::VqButtonSize::sm;
      b.variant = theme::VqButtonVariant::onDark;
      buttons_->add(*Gtk::manage(new VqButton(b)));
    }
    column_.pack_start(*buttons_, false, false);
  }
  content().pack_start(column_, true, true);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqSidebarNotice::restyle() {
  const auto& p = paletteOf(*this);
  setDecoration({p.panelRaised, p.panelBorder, 1, 10, {}}, false);
  const bool titled = options_.title && !options_.title->empty();
  heading_.setColor(p.panelText);
  if (!titled) setLineHeight(heading_, 1.45);
  if (message_) {
    message_->setColor(p.panelTextMuted);
    setLineHeight(*message_, 1.45);
  }
}

// ---- VqServiceStatus ----------------------------------------------------------------------

VqServiceStatus::VqServiceStatus(Options o)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      options_(std::move(o)),
      dot_(options_.status, 7, options_.glow),
      label_(options_.label, VqType::small) {
  set_size_request(-1, 32);
  dot_.set_margin_start(8);
  dot_.set_margin_end(10);
  pack_start(dot_, false, false);
  if (options_.wrap) {
    label_.set_line_wrap(true);
    label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label_.set_margin_top(6);
    label_.set_margin_bottom(6);
  } else {
    label_.set_ellipsize(Pango::ELLIPSIZE_END);
    label_.set_single_line_mode(true);
    tooltipWhileCut(label_, label_, options_.label);
  }
  label_.set_xalign(0);
  label_.set_valign(Gtk::ALIGN_CENTER);
  auto* middle = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  middle->pack_start(label_, !options_.actionLabel, true);
  if (options_.actionLabel) {
    label_.set_hexpand(false);
    linkLabel_ = std::make_unique<VqLabel>(*options_.actionLabel, VqType::small.withWeight(600), kSidebarAccent);
    link_ = std::make_unique<VqInteractive>(VqInteractive::Options{options_.onAction, {}, 8, true, *options_.actionLabel});
    link_->add(*linkLabel_);
    link_->set_margin_start(8);
    link_->set_valign(Gtk::ALIGN_CENTER);
    link_->setBuilder([this](bool hovered, bool, bool) {
      linkLabel_->setColor(kSidebarAccent);
      setUnderline(*linkLabel_, hovered);
    });
    middle->pack_start(*link_, false, false);
  }
  pack_start(*middle, true, true);
  if (options_.trailing) {
    options_.trailing->set_valign(Gtk::ALIGN_CENTER);
    pack_end(*options_.trailing, false, false);
  }
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqServiceStatus::restyle() {
  label_.setColor(paletteOf(*this).panelText.o(0.86));
  dot_.restyle();
}

// ---- VqConnectMoreButton ------------------------------------------------------------------

VqConnectMoreButton::VqConnectMoreButton(std::function<void()> onTap, const std::string& tooltip, bool open)
    : VqInteractive({std::move(onTap), {}, 10, true, tooltip}),
      open_(open),
      glyph_(open ? "expand_less" : "expand_more", 22) {
  surface_.set_size_request(52, 52);
  glyph_.set_halign(Gtk::ALIGN_CENTER);
  glyph_.set_valign(Gtk::ALIGN_CENTER);
  surface_.content().pack_start(glyph_, true, true);
  if (!tooltip.empty()) set_tooltip_text(tooltip);
  set_valign(Gtk::ALIGN_CENTER);
  add(surface_);
  show_all_children();
  setBuilder([this](bool hovered, bool, bool) {
    const auto& p = paletteOf(*this);
    surface_.setDecoration({hovered || open_ ? p.hover : p.surface, hovered ? p.textMuted : p.borderStrong, 1, 10, {}});
    glyph_.setColor(p.textSecondary);
  });
}

VqPeerTab::VqPeerTab(Options options)
    : VqInteractive({options.onTap, {}, 6, true, options.label}),
      options_(std::move(options)),
      row_(Gtk::ORIENTATION_HORIZONTAL, 7),
      icon_(options_.icon, 16) {
  row_.set_size_request(-1, 36);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(icon_, false, false);
  if (!options_.compact && !options_.label.empty()) {
    label_ = std::make_unique<VqLabel>(options_.label, VqType::small.withWeight(options_.selected ? 600 : 500));
    label_->set_valign(Gtk::ALIGN_CENTER);
    row_.pack_start(*label_, false, false);
  }
  set_margin_end(20);
  add(row_);
  show_all_children();
  // A screen reader hears which list is shown.
  setToggled(options_.selected);
  setBuilder([this](bool hovered, bool, bool) {
    const auto& p = paletteOf(*this);
    const Color c = options_.selected ? p.text : hovered ? p.textSecondary : p.textMuted;
    icon_.setColor(c);
    if (label_) label_->setColor(c);
    underline_ = options_.selected ? p.accent : theme::kTransparent;
    queue_draw();
  });
}

bool VqPeerTab::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  VqInteractive::on_draw(cr);
  if (underline_.alpha()) {
    setSourceColor(cr, underline_);
    cr->rectangle(0, get_allocated_height() - 2, get_allocated_width(), 2);
    cr->fill();
  }
  return true;
}

namespace {

constexpr int kPeerTile = 44;
constexpr int kPeerDotRing = 8 + 2 * 2;
constexpr int kPeerDotOut = 3;  // past the tile's bottom-right corner
constexpr int kPeerBadgeIn = 3;

}  // namespace

VqPeerCardView::VqPeerCardView(Options options)
    : options_(std::move(options)),
      tileFrame_(Gtk::ORIENTATION_HORIZONTAL),
      dot_(options_.online ? theme::VqStatus::online : theme::VqStatus::offline, 8, false),
      texts_(Gtk::ORIENTATION_VERTICAL, 0),
      title_(options_.title, VqType::bodyStrong.withHeight(1.25)),
      subtitle_(options_.subtitle, VqType::monoSmall) {
  set_visible_window(false);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  set_size_request(-1, options_.height);
  surface_.setPadding(12, 12, 6, 12);
  add(surface_);

  tileFrame_.set_size_request(kPeerTile, kPeerTile);
  tileFrame_.setPadding(11, 11, 11, 11);
  if (options_.platformImage) {
    options_.platformImage->set_halign(Gtk::ALIGN_CENTER);
    options_.platformImage->set_valign(Gtk::ALIGN_CENTER);
    tileFrame_.content().pack_start(*options_.platformImage, true, true);
  }
  tile_.add(tileFrame_);
  ring_.setPadding(2, 2, 2, 2);
  dot_.set_halign(Gtk::ALIGN_CENTER);
  dot_.set_valign(Gtk::ALIGN_CENTER);
  ring_.content().pack_start(dot_, true, true);
  tile_.add_overlay(ring_);
  tile_.set_overlay_pass_through(ring_, true);
  if (options_.badgeIcon) {
    tile_.add_overlay(*options_.badgeIcon);
    tile_.set_overlay_pass_through(*options_.badgeIcon, true);
  }
  // The ring stands out past the tile's corner: the overlay draws it there,
  // so the tile keeps its 44 in the row and nothing is cut at its edge.
  tile_.signal_get_child_position().connect(
      [this](Gtk::Widget* child, Gdk::Rectangle& at) {
        // Places are from the overlay's own top-left corner.
        const int w = tile_.get_allocated_width(), h = tile_.get_allocated_height();
        if (child == &ring_) {
          at = Gdk::Rectangle(w + kPeerDotOut - kPeerDotRing, h + kPeerDotOut - kPeerDotRing, kPeerDotRing,
                              kPeerDotRing);
          return true;
        }
        if (child == options_.badgeIcon) {
          int min = 0, nat = 0, minH = 0, natH = 0;
          child->get_preferred_width(min, nat);
          child->get_preferred_height(minH, natH);
          at = Gdk::Rectangle(kPeerBadgeIn, kPeerBadgeIn, nat, natH);
          return true;
        }
        return false;
      },
      false);
  tile_.set_valign(Gtk::ALIGN_CENTER);
  surface_.content().pack_start(tile_, false, false);

  texts_.set_valign(Gtk::ALIGN_CENTER);
  texts_.set_margin_start(12);
  for (auto* l : {&title_, &subtitle_}) {
    l->set_ellipsize(Pango::ELLIPSIZE_END);
    l->set_xalign(0);
  }
  subtitle_.set_margin_top(2);
  texts_.pack_start(title_, false, false);
  texts_.pack_start(subtitle_, false, false);
  if (!options_.note.empty()) {
    note_ = std::make_unique<VqLabel>(options_.note, VqType::caption);
    note_->set_ellipsize(Pango::ELLIPSIZE_END);
    note_->set_xalign(0);
    texts_.pack_start(*note_, false, false);
  }
  surface_.content().pack_start(texts_, true, true);
  if (options_.trailing) {
    options_.trailing->set_valign(Gtk::ALIGN_CENTER);
    surface_.content().pack_end(*options_.trailing, false, false);
  }
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqPeerCardView::restyle() {
  const auto& p = paletteOf(*this);
  // The shadow is always listed, clear while not hovered, so that it fades
  // in and out with the border.
  auto shadows = theme::VqShadow::card(p);
  if (!hovered_) {
    for (auto& s : shadows) s.color = s.color.o(0);
  }
  surface_.setDecoration({p.surface, hovered_ ? p.borderStrong : p.border, 1, 10, std::move(shadows)});
  tileFrame_.setDecoration(
      {Color(p.brightness == theme::Brightness::dark ? 0xFF2B2B30 : 0xFF3B3437), theme::kTransparent, 0, 8, {}}, false);
  ring_.setDecoration({p.surface, theme::kTransparent, 0, kPeerDotRing / 2.0, {}}, false);
  title_.setColor(p.text);
  subtitle_.setColor(p.textMuted);
  if (note_) note_->setColor(p.textDisabled);
}

bool VqPeerCardView::on_enter_notify_event(GdkEventCrossing* event) {
  if (event->detail != GDK_NOTIFY_INFERIOR && !hovered_) {
    hovered_ = true;
    restyle();
  }
  return false;
}

bool VqPeerCardView::on_leave_notify_event(GdkEventCrossing* event) {
  // Moving onto a child of the card is no leave.
  if (event->detail != GDK_NOTIFY_INFERIOR && hovered_) {
    hovered_ = false;
    restyle();
  }
  return false;
}

}  // namespace app::desktop
