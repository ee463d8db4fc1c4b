/*
 * Builds the design blocks of the interface on gtkmm: buttons, a switch, a segmented choice,
 * labels, cards, notices, the ID field and painted marks. In VqInteractive, pointer and focus
 * events set three flags, and rebuild() hands them to a builder installed by the owner, which
 * turns them and the palette into colours for surface, label and icon. The other blocks take their
 * colours in restyle(), or read the palette as they draw. A block made outside a themed window
 * starts in the light palette and is restyled once it is placed, so restyle() has to stand being
 * run again at various times.
 */
#include "widgets/vq/vq_components.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cmath>

#include "models/common/fonts.h"
#include "models/common/theme_style.h"

namespace app::desktop {

using theme::BlockColors;
using theme::Color;
using theme::VqPalette;
using theme::VqType;

namespace {

constexpr std::chrono::milliseconds kVqComponentsColorChange{120};
// One animation carries the switch's colours and its knob, so both arrive together.
constexpr std::chrono::milliseconds kSwitchMove{180};

}  // namespace

// ---- VqInteractive ----------------------------------------------------------------

VqInteractive::VqInteractive(Options options) : options_(std::move(options)), ring_(*this, kVqComponentsColorChange) {
  // Its own (transparent) window: the whole rectangle reacts and carries the
  // cursor.
  set_visible_window(true);
  // The event window lies below the children, so a child with a window of its own still gets its
  // events.
  set_above_child(false);
  set_app_paintable(true);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK |
             Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
  ring_.onUpdate = [this] { queue_draw(); };
  ring_.animateTo({theme::kTransparent});
  // Looks up onTap when it is called, so setActions() can replace the action without touching
  // this.
  access_.activate = [this] {
    if (options_.onTap) options_.onTap();
  };
  // A press whose grab is taken away ends without a tap.
  signal_grab_broken_event().connect([this](GdkEventGrabBroken*) {
    if (pressed_) {
      pressed_ = false;
      rebuild();
    }
    return false;
  });
  // There is no GDK window yet, so the cursor is left for on_realize(), which calls this again.
  updateAccess();
  followWindowTheme(*this);
}

// Runs the builder at once. What it captures must exist by then, which is why the buttons, the
// switch and the segments call this after their parts are in place.
void VqInteractive::setBuilder(Builder builder) {
  builder_ = std::move(builder);
  rebuild();
}

void VqInteractive::setActions(std::function<void()> onTap, std::function<void(double, double)> onTapDown) {
  options_.onTap = std::move(onTap);
  options_.onTapDown = std::move(onTapDown);
  // A disabled control ignores the pointer entering, so it should not keep a hovered look. With
  // pressed_ cleared, the release of a press under way ends without a tap.
  if (!enabled()) hovered_ = pressed_ = false;
  updateAccess();
  rebuild();
}

// The first call turns the control into a toggle button for good. A `checked` callback that is
// already set is kept, as in VqSwitch, which answers with its own value.
void VqInteractive::setToggled(bool on) {
  accessibleRole_ = Atk::ROLE_TOGGLE_BUTTON;
  if (!access_.checked) access_.checked = [this] { return std::optional<bool>(toggled_); };
  // Set before checkedChanged(), because the callback above answers from toggled_.
  toggled_ = on;
  access_.checkedChanged();
  updateAccess();
}

void VqInteractive::setSemanticLabel(const std::string& label) {
  options_.semanticLabel = label;
  updateAccess();
}

void VqInteractive::updateAccess() {
  set_can_focus(enabled() && options_.focusable);
  // Null until the widget is realised; on_realize() comes back for the cursor.
  if (auto win = get_window()) {
    win->set_cursor(Gdk::Cursor::create(get_display(), enabled() ? "pointer" : "default"));
  }
  if (auto acc = get_accessible()) {
    acc->set_role(accessibleRole_);
    // An icon-only button is named by its tooltip.
    const std::string name =
        !options_.semanticLabel.empty() ? options_.semanticLabel : std::string(get_tooltip_text());
    // With neither label nor tooltip, the accessible name set earlier stays.
    if (!name.empty()) acc->set_name(name);
  }
}

// Turns the flags into looks: the ring fades to the focus colour or to nothing, and the builder
// does the rest. Callers change the flags first.
void VqInteractive::rebuild() {
  ring_.animateTo({focused_ ? paletteOf(*this).focus : theme::kTransparent});
  if (builder_) builder_(hovered_, pressed_, focused_);
}

void VqInteractive::restyle() { rebuild(); }

void VqInteractive::on_realize() {
  Gtk::EventBox::on_realize();
  updateAccess();
}

bool VqInteractive::on_enter_notify_event(GdkEventCrossing* event) {
  // An INFERIOR crossing comes from a child's window: the pointer was inside all along, and
  // reacting to it would make the hover look flicker.
  if (event->detail != GDK_NOTIFY_INFERIOR && enabled() && !hovered_) {
    hovered_ = true;
    rebuild();
  }
  return false;
}

bool VqInteractive::on_leave_notify_event(GdkEventCrossing* event) {
  // There is no enabled() test here, so a hover can end whatever state the control is in.
  if (event->detail != GDK_NOTIFY_INFERIOR && hovered_) {
    hovered_ = false;
    rebuild();
  }
  return false;
}

bool VqInteractive::on_button_press_event(GdkEventButton* event) {
  // GDK follows the second press of a double click with an extra GDK_2BUTTON_PRESS event. The type
  // test drops it, so a double click counts as two presses and not three.
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !enabled()) return false;
  if (options_.focusable && get_can_focus()) grab_focus();
  pressed_ = true;
  rebuild();
  // Runs on the press itself, with the pressed look already set and the position relative to the
  // control.
  if (options_.onTapDown) options_.onTapDown(event->x, event->y);
  return true;
}

bool VqInteractive::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1 || !pressed_) return false;
  pressed_ = false;
  rebuild();
  // While the button is held, events keep coming here even from outside, so the position decides.
  // In a control 100 wide, x = 99.5 still taps and x = 100 does not.
  bool inside = event->x >= 0 && event->y >= 0 && event->x < get_allocated_width() && event->y < get_allocated_height();
  // The tooltip is asked again once the tap is done: the tap may hide this
  // control (a page that it leaves), whose tooltip would otherwise stay.
  if (inside && get_has_tooltip()) {
    Glib::RefPtr<Gdk::Display> display = get_display();
    // Captures the display and not the control, which onTap() may have deleted before the idle
    // call runs.
    Glib::signal_idle().connect_once([display] { gtk_tooltip_trigger_tooltip_query(display->gobj()); });
  }
  if (inside && options_.onTap) options_.onTap();  // last: it may delete this control
  return true;
}


// Gives `holder` the full text as a tooltip for as long as the label is ellipsized. A tooltip that
// somebody else set is neither replaced nor removed: it is set only where there is none, and taken
// away only if `own` is true and the text is still the same. Both widgets are held by reference,
// so the holder must live as long as the label can be given a size.
void tooltipWhileCut(Gtk::Label& label, Gtk::Widget& holder, std::string text) {
  if (isBlank(text)) return;  // nothing to show but an empty bubble
  auto own = std::make_shared<bool>(false);  // the tooltip shown is this one
  label.signal_size_allocate().connect([&label, &holder, text = std::move(text), own](Gtk::Allocation&) {
    // Asked on each allocation, because whether the text is cut depends on the width just given.
    auto layout = label.get_layout();
    const bool cut = layout && layout->is_ellipsized();
    const std::string tip = holder.get_tooltip_text();
    if (cut && tip.empty()) {
      holder.set_tooltip_text(text);
      *own = true;
    } else if (!cut && *own && tip == text) {
      holder.set_has_tooltip(false);
      *own = false;
    }
  });
}

bool isActivationKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return true;
    default:
      return false;
  }
}

bool VqInteractive::on_key_press_event(GdkEventKey* event) {
  // Only onTap answers to keys; a control with just onTapDown passes them on. Nothing of the
  // control is used after the call, since the tap may delete it.
  if (isActivationKey(event->keyval) && options_.onTap) {
    options_.onTap();
    return true;
  }
  return Gtk::EventBox::on_key_press_event(event);
}

bool VqInteractive::on_focus_in_event(GdkEventFocus* event) {
  // The ring is for keyboard focus: shown while the window shows focus.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  // With no Gtk::Window to ask, the ring is shown.
  focused_ = !top || top->get_focus_visible();
  rebuild();
  return Gtk::EventBox::on_focus_in_event(event);
}

bool VqInteractive::on_focus_out_event(GdkEventFocus* event) {
  focused_ = false;
  rebuild();
  return Gtk::EventBox::on_focus_out_event(event);
}

bool VqInteractive::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The children are drawn first, so the ring lies on top of them.
  Gtk::EventBox::on_draw(cr);
  // The animation may have no colour yet; that counts as no ring.
  Color ring = ring_.current().empty() ? theme::kTransparent : ring_.current()[0];
  if (ring.alpha()) {
    Decoration d;
    d.border = ring;
    d.borderWidth = 2;
    d.radius = options_.borderRadius;
    paintDecoration(cr, 0, 0, get_allocated_width(), get_allocated_height(), d);
  }
  return false;
}

// ---- VqButton -----------------------------------------------------------------------

VqButton::VqButton(Options options)
    : VqInteractive({options.onPressed, options.onTapDown, 8, true, options.label}),
      options_(std::move(options)),
      label_(options_.label, VqType::button) {
  auto m = theme::vqButtonMetrics(options_.size);
  label_.setStyle(VqType::button.withSize(m.labelSize));
  // An ellipsized label can shrink below its text, and the tooltip below then shows it whole. With
  // wholeLabel the button asks for the full width instead.
  if (!options_.wholeLabel) label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  surface_.set_size_request(-1, int(m.height));
  surface_.setPadding(int(m.hPadding), 0, int(m.hPadding), 0);
  auto& row = surface_.content();
  row.set_halign(Gtk::ALIGN_CENTER);
  // An image wins over an icon; the icon is not made when both are given.
  if (options_.image) {
    image_ = std::make_unique<Gtk::Image>(options_.image);
    image_->set_name("vq-button-image");
    image_->set_valign(Gtk::ALIGN_CENTER);
    // Faded with the rest of a disabled button.
    if (!options_.onPressed) image_->set_opacity(0.4);
    row.pack_start(*image_, false, false);
  } else if (!options_.icon.empty()) {
    icon_ = std::make_unique<VqIcon>(options_.icon, m.iconSize);
    icon_->set_valign(Gtk::ALIGN_CENTER);
    row.pack_start(*icon_, false, false);
  }
  if (!options_.label.empty()) {
    // The gap belongs to the label and is there only when something stands before it.
    if (icon_ || image_) label_.set_margin_start(8);
    label_.set_valign(Gtk::ALIGN_CENTER);
    row.pack_start(label_, true, true);
    tooltipWhileCut(label_, *this, options_.label);
  }
  if (!options_.trailingIcon.empty()) {
    trailing_ = std::make_unique<VqIcon>(options_.trailingIcon, m.iconSize);
    trailing_->set_margin_start(6);
    trailing_->set_valign(Gtk::ALIGN_CENTER);
    row.pack_start(*trailing_, false, false);
  }
  set_hexpand(options_.expand);
  if (!options_.expand) set_halign(Gtk::ALIGN_START);
  add(surface_);
  show_all_children();
  // The focus flag is left out because the base class draws the ring by itself.
  setBuilder([this](bool hovered, bool pressed, bool) { build(hovered, pressed); });
}

// The base class keeps its own copy of the label for screen readers, so it has to be told
// separately.
void VqButton::setLabel(const std::string& label) {
  options_.label = label;
  label_.set_text(label);
  setSemanticLabel(label);
}

void VqButton::build(bool hovered, bool pressed) {
  // The colours are kept in colors_ and worked out anew on each state change and theme switch. An
  // image keeps its own colours; only the icons and the label are tinted.
  colors_ = theme::vqButtonColors(paletteOf(*this), options_.variant, hovered, pressed, !options_.onPressed);
  Decoration d;
  d.fill = colors_.fill;
  d.border = colors_.border;
  d.borderWidth = 1;
  d.radius = 8;
  surface_.setDecoration(d);
  label_.setColor(colors_.content);
  if (icon_) icon_->setColor(colors_.content);
  if (trailing_) trailing_->setColor(colors_.content);
}

// ---- VqIconButton -------------------------------------------------------------------

VqIconButton::VqIconButton(Options options)
    : VqInteractive({options.onPressed, options.onTapDown, 8, true,
                     options.semanticLabel.empty() ? options.tooltip : options.semanticLabel}),
      options_(std::move(options)),
      icon_(options_.icon, options_.iconSize) {
  surface_.set_size_request(options_.size, options_.size);
  icon_.set_halign(Gtk::ALIGN_CENTER);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  surface_.content().pack_start(icon_, true, true);
  // The tooltip is also the accessible name when no semantic label is given, as passed to the base
  // class above.
  if (!options_.tooltip.empty()) set_tooltip_text(options_.tooltip);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  add(surface_);
  show_all_children();
  // Only the hover flag and enabled() choose the colours here; a press has no look of its own.
  setBuilder([this](bool hovered, bool, bool) {
    colors_ = theme::vqIconButtonColors(paletteOf(*this), options_.tone, hovered, enabled());
    Decoration d;
    d.fill = colors_.fill;
    d.radius = 8;
    surface_.setDecoration(d);
    icon_.setColor(colors_.content);
  });
}

void VqIconButton::setTooltip(const std::string& tooltip) {
  options_.tooltip = tooltip;
  set_tooltip_text(tooltip);
  // An explicit semantic label stays the name whatever the tooltip says. Without one, the name
  // follows each new tooltip.
  if (options_.semanticLabel.empty()) setSemanticLabel(tooltip);
}

// Opens the menu at the pointer when a mouse button event is being handled. Otherwise, as after a
// key press or with no event, the menu's top left corner goes to the anchor's bottom left.
void popupMenuFor(Gtk::Menu& menu, Gtk::Widget& anchor) {
  GdkEvent* event = gtk_get_current_event();
  const bool click = event && (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE);
  if (click) {
    menu.popup_at_pointer(event);
  } else {
    menu.popup_at_widget(&anchor, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, event);
  }
  // gtk_get_current_event() returns a copy that the caller must free, or null outside event
  // handling.
  if (event) gdk_event_free(event);
}

// ---- VqEyebrow, VqSectionHeader, VqCard ---------------------------------------------

VqEyebrow::VqEyebrow(const std::string& text, std::optional<Color> color)
    : VqLabel(theme::vqUpper(text), VqType::overline), color_(color) {
  // Whole in every language: a longer caption takes a second line rather
  // than losing its end.
  set_line_wrap(true);
  // Breaks between words where it can, and inside a word only when that word alone is wider than
  // the line.
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_xalign(0);
  followWindowTheme(*this);
  restyle();
}

// Drops the fixed colour, which would otherwise win in restyle().
void VqEyebrow::followPalette(Color theme::VqPalette::*role) {
  color_.reset();
  role_ = role;
  restyle();
}

// A fixed colour stays the same in both themes; without one the role is read from the palette of
// the moment.
void VqEyebrow::restyle() { setColor(color_.value_or(paletteOf(*this).*role_)); }

// The role is a pointer to a member of VqPalette, such as &VqPalette::danger. It names a place in
// the palette and no colour, so after a theme switch the same role gives the new theme's colour.
VqPaletteLabel::VqPaletteLabel(const std::string& text, const theme::TextStyle& style,
                               Color theme::VqPalette::*role)
    : VqLabel(text, style), role_(role) {
  followWindowTheme(*this);
  restyle();
}

void VqPaletteLabel::restyle() { setColor(paletteOf(*this).*role_); }

VqPaletteIcon::VqPaletteIcon(const std::string& name, double size, Color VqPalette::*role)
    : VqIcon(name, size), role_(role) {
  followWindowTheme(*this);
  // Called from the constructor, this runs the class's own restyle() and not that of a derived
  // class.
  restyle();
}

void VqPaletteIcon::restyle() { setColor(paletteOf(*this).*role_); }

// A plain Gtk::Label, not a VqLabel: it keeps the font GTK gives it and only its colour comes from
// the palette.
VqTintedLabel::VqTintedLabel(const std::string& text, Color VqPalette::*role) : Gtk::Label(text), role_(role) {
  followWindowTheme(*this);
  restyle();
}

void VqTintedLabel::setRole(Color VqPalette::*role) {
  role_ = role;
  restyle();
}

VqTintedLabel* dialogErrorLabel(const std::string& name, const std::string& text) {
  // Managed: the container it is added to will own it, so the caller must place it and not delete
  // it.
  auto* err = Gtk::make_managed<VqTintedLabel>(text, &VqPalette::danger);
  err->set_name(name);
  err->set_xalign(0);
  err->set_halign(Gtk::ALIGN_START);
  err->set_line_wrap(true);
  return err;
}

void VqTintedLabel::restyle() {
  const Color c = paletteOf(*this).*role_;
  // Pango's channels have 16 bits. Multiplying by 257 spreads 0-255 over the full range: 255
  // becomes 65535 and 128 becomes 32896.
  const auto ch = [](uint8_t v) { return guint16(v * 257); };
  theme::PangoAttrListPtr attrs(pango_attr_list_new());
  pango_attr_list_insert(attrs.get(), pango_attr_foreground_new(ch(c.red()), ch(c.green()), ch(c.blue())));
  // Replaces the earlier attributes. The label takes its own reference to the list, so ours can be
  // released on return.
  gtk_label_set_attributes(gobj(), attrs.get());
}

namespace {

// Never given less width than it asks for: the texts beside it wrap first.
class UnsqueezedBox : public Gtk::Box {
 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    // A button whose label can be ellipsized has a small minimum. With, say, a minimum of 40 and a
    // natural width of 120, the box reports 120 for both and cannot be squeezed.
    minimum = natural;
  }
};

}  // namespace

VqSectionHeader::VqSectionHeader(const std::string& title, const std::string& subtitle, Gtk::Widget* action)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), texts_(Gtk::ORIENTATION_VERTICAL), title_(title, VqType::display) {
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  texts_.pack_start(title_, false, false);
  // Without a subtitle the pointer stays null, which restyle() checks.
  if (!subtitle.empty()) {
    subtitle_ = std::make_unique<VqLabel>(subtitle, VqType::body);
    subtitle_->set_xalign(0);
    subtitle_->set_line_wrap(true);
    subtitle_->set_margin_top(6);
    texts_.pack_start(*subtitle_, false, false);
  }
  // The texts take the width that the action leaves and wrap within it.
  pack_start(texts_, true, true);
  if (action) {
    // The action (a button) shows its label whole, in any language.
    auto* whole = Gtk::make_managed<UnsqueezedBox>();
    whole->set_valign(Gtk::ALIGN_START);
    whole->pack_start(*action, false, false);
    pack_end(*whole, false, false);
  }
  set_margin_bottom(24);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqSectionHeader::restyle() {
  const auto& p = paletteOf(*this);
  title_.setColor(p.text);
  if (subtitle_) subtitle_->setColor(p.textMuted);
}

VqCard::VqCard(Gtk::Widget* child, int padding) {
  setPadding(padding, padding, padding, padding);
  // Without a child the card starts empty, and content() can be filled later.
  if (child) content().pack_start(*child, true, true);
  followWindowTheme(*this);
  restyle();
}

void VqCard::restyle() {
  const auto& p = paletteOf(*this);
  // In order: fill, border, border width 1, radius 10 and no shadow. The other blocks below list
  // their decorations the same way.
  setDecoration({p.surface, p.border, 1, 10, {}});
}

// ---- VqSwitch -------------------------------------------------------------------------

VqSwitch::VqSwitch(bool value, std::function<void(bool)> onChanged, bool large)
    : VqInteractive({{}, {}, 999, true, {}}),
      value_(value),
      onChanged_(std::move(onChanged)),
      large_(large),
      anim_(*this, kSwitchMove, ColorAnimation::Curve::easeOutCubic) {
  // These sizes must match the ones on_draw() uses for the track.
  if (large_) {
    set_size_request(44, 26);
  } else {
    set_size_request(36, 20);
  }
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  // The knob's place runs from 0 (left, off) to 1 (right, on). Equal ends make it stand still at
  // the start.
  knobFrom_ = knobTo_ = value_ ? 1 : 0;
  anim_.onUpdate = [this] { queue_draw(); };
  // An on/off control; its owner gives it the name of what it switches.
  accessibleRole_ = Atk::ROLE_TOGGLE_BUTTON;
  access_.checked = [this] { return std::optional<bool>(value_); };
  // A tap only reports the value wanted. The switch itself does not move until its owner calls
  // setValue(), so an owner can refuse the change. Without onChanged no action is set.
  if (onChanged_) setActions([this] { onChanged_(!value_); });
  setBuilder([this](bool hovered, bool, bool) { build(hovered); });
}

void VqSwitch::setValue(bool value) {
  if (value == value_) return;
  // The knob starts from where it is drawn now.
  double p = anim_.progress();
  // Taken before build() gives the animation new colours. Half way from 0 to 1 the new start is
  // 0.5, and a switch turned back then travels from 0.5 to 0 without a jump.
  knobFrom_ = knobFrom_ + (knobTo_ - knobFrom_) * p;
  knobTo_ = value ? 1 : 0;
  value_ = value;
  access_.checkedChanged();
  build(hovered());
}

void VqSwitch::build(bool hovered) {
  auto c = theme::vqSwitchColors(paletteOf(*this), value_, enabled(), hovered);
  // Track colour first, then the knob's: on_draw() reads them by position.
  anim_.animateTo({c.fill, c.content});
  if (anim_.progress() >= 1) knobFrom_ = knobTo_;
  queue_draw();
}

bool VqSwitch::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = large_ ? 44 : 36, h = large_ ? 26 : 20, pad = large_ ? 3 : 2, knob = large_ ? 20 : 16;
  const auto& c = anim_.current();
  // Until two colours are there, the track is not visible and the knob is white.
  Color track = c.size() == 2 ? c[0] : theme::kTransparent;
  Color knobColor = c.size() == 2 ? c[1] : theme::kWhite;
  double x0 = (get_allocated_width() - w) / 2, y0 = (get_allocated_height() - h) / 2;
  paintDecoration(cr, x0, y0, w, h, {track, theme::kTransparent, 0, h / 2, {}});
  double at = knobFrom_ + (knobTo_ - knobFrom_) * anim_.progress();
  // The knob travels the track's width less both pads and itself: 44 - 6 - 20 = 18 pixels for the
  // large switch, 36 - 4 - 16 = 16 for the small one.
  double kx = x0 + pad + at * (w - 2 * pad - knob);
  Decoration k{knobColor, theme::kTransparent, 0, knob / 2, {{theme::kBlack.o(0.18), 0, 1, 2, 0}}};
  paintDecoration(cr, kx, y0 + pad, knob, knob, k);
  // Last, so that the focus ring is drawn over the track and knob.
  return VqInteractive::on_draw(cr);
}

// ---- VqStatusDot ------------------------------------------------------------------------

VqStatusDot::VqStatusDot(theme::VqStatus status, double size, bool glow) : status_(status), size_(size), glow_(glow) {
  // Rounded up, since GTK sizes are whole pixels: a dot of 7.5 asks for 8, and on_draw() centres
  // it with 0.25 on each side.
  set_size_request(int(std::ceil(size)), int(std::ceil(size)));
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  followWindowTheme(*this);
}

void VqStatusDot::setStatus(theme::VqStatus status) {
  status_ = status;
  queue_resize();
  queue_draw();
}

void VqStatusDot::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::DrawingArea::on_size_allocate(allocation);
  // The halo reaches half the size beyond the dot.
  int e = glow_ ? int(std::ceil(size_ / 2)) : 0;
  if (e) {
    // GTK would otherwise cut the halo off at the allocation. A glowing dot of size 10 has e = 5,
    // so a 10 by 10 allocation may be painted over 20 by 20.
    Gtk::Allocation clip(allocation.get_x() - e, allocation.get_y() - e, allocation.get_width() + 2 * e,
                         allocation.get_height() + 2 * e);
    set_clip(clip);
  }
}

bool VqStatusDot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The palette is read at each draw, so a repaint is enough to show a new theme.
  const auto& p = paletteOf(*this);
  double x = (get_allocated_width() - size_) / 2, y = (get_allocated_height() - size_) / 2;
  Decoration d{theme::vqStatusColor(p, status_), theme::kTransparent, 0, size_ / 2,
               theme::vqStatusGlow(p, status_, size_, glow_)};
  paintDecoration(cr, x, y, size_, size_, d);
  return true;
}

// ---- VqBadge ------------------------------------------------------------------------------

VqBadge::VqBadge(const std::string& label, theme::VqTone tone, const std::string& icon)
    : tone_(tone), label_(label, VqType::caption.withSize(11.5).withWeight(600)) {
  set_size_request(-1, 22);
  setPadding(8, 0, 8, 0);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  // The icon brings its own gap to the text, so a badge without one has no hole at its start.
  if (!icon.empty()) {
    icon_ = std::make_unique<VqIcon>(icon, 12);
    icon_->set_margin_end(4);
    icon_->set_valign(Gtk::ALIGN_CENTER);
    content().pack_start(*icon_, false, false);
  }
  label_.set_valign(Gtk::ALIGN_CENTER);
  content().pack_start(label_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqBadge::restyle() {
  // The tone gives one content colour, shared by the text and the icon.
  auto c = theme::vqBadgeColors(paletteOf(*this), tone_);
  setDecoration({c.fill, c.border, 1, 6, {}});
  label_.setColor(c.content);
  if (icon_) icon_->setColor(c.content);
}

// ---- VqNotice -----------------------------------------------------------------------------

VqNotice::VqNotice(const std::string& title, const std::string& message, theme::VqTone tone, const std::string& icon,
                   Gtk::Widget* action)
    : VqSurface(Gtk::ORIENTATION_HORIZONTAL, 10),
      tone_(tone),
      icon_(icon.empty() ? "info_outline" : icon, 18),
      column_(Gtk::ORIENTATION_VERTICAL),
      message_(message, VqType::small) {
  setPadding(14, 12, 10, 12);
  icon_.set_valign(Gtk::ALIGN_START);
  icon_.set_margin_top(1);
  content().pack_start(icon_, false, false);
  if (!title.empty()) {
    title_ = std::make_unique<VqLabel>(title, VqType::bodyStrong);
    title_->set_xalign(0);
    title_->set_line_wrap(true);
    title_->set_max_width_chars(1);
    title_->set_margin_bottom(2);
    column_.pack_start(*title_, false, false);
  }
  // Its texts wrap to the width the notice is given and never widen its
  // window: a long translation takes more lines, not more room.
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  message_.set_max_width_chars(1);
  column_.pack_start(message_, false, false);
  if (action) {
    action->set_margin_top(10);
    action->set_halign(Gtk::ALIGN_START);
    column_.pack_start(*action, false, false);
  }
  // Expanding gives the column the rest of the row; its texts ask for about one character's width
  // and would otherwise stay that narrow.
  content().pack_start(column_, true, true);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqNotice::restyle() {
  const auto& p = paletteOf(*this);
  // The tone colours the fill, border and icon; the texts keep the palette's ordinary text colours
  // and so read alike in each tone.
  auto c = theme::vqNoticeColors(p, tone_);
  setDecoration({c.fill, c.border, 1, 8, {}});
  icon_.setColor(c.content);
  if (title_) title_->setColor(p.text);
  message_.setColor(p.textSecondary);
}

// ---- VqIdInput ----------------------------------------------------------------------------

VqIdInput::VqIdInput(Options options) : options_(std::move(options)), icon_("desktop_windows", 20) {
  icon_.set_margin_start(14);
  icon_.set_margin_end(6);
  icon_.set_size_request(20, 52);
  content().pack_start(icon_, false, false);
  entry_.set_has_frame(false);
  entry_.set_placeholder_text(options_.hint);
  entry_.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  entry_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  entry_.set_hexpand(true);
  // An ID is typed and read left to right whatever the window's direction
  // (its digit groups would swap places); it starts at the reading start.
  entry_.set_direction(Gtk::TEXT_DIR_LTR);
  // The entry stays left to right, so GTK does not mirror this value: 1 is the right edge, where a
  // right-to-left window starts reading.
  entry_.set_alignment(get_direction() == Gtk::TEXT_DIR_RTL ? 1.0f : 0.0f);
  signal_direction_changed().connect([this](Gtk::TextDirection) {
    entry_.set_alignment(get_direction() == Gtk::TEXT_DIR_RTL ? 1.0f : 0.0f);
    restyle();
  });
  css_ = Gtk::CssProvider::create();
  // One step above the screen-wide theme CSS, so this entry's own rules win over it. The provider
  // is attached to this entry alone.
  entry_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  content().pack_start(entry_, true, true);
  if (options_.suffix) {
    options_.suffix->set_valign(Gtk::ALIGN_CENTER);
    content().pack_start(*options_.suffix, false, false);
  }
  entry_.signal_changed().connect(sigc::mem_fun(*this, &VqIdInput::onEntryChanged));
  entry_.signal_activate().connect([this] {
    if (options_.onSubmitted) options_.onSubmitted(entry_.get_text());
  });
  // The border shows the focus, so it is drawn anew here. Returning false lets the entry go on
  // with its own focus handling.
  entry_.signal_focus_in_event().connect([this](GdkEventFocus*) { restyle(); return false; }, false);
  entry_.signal_focus_out_event().connect([this](GdkEventFocus*) { restyle(); return false; }, false);
  entry_.property_placeholder_text().signal_changed().connect([this] { restyle(); });
  entry_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // Fits the hint again only for a new width. restyle() records that width, so the allocation
    // caused by the new font does not start another round.
    if (!hintShown_ || a.get_width() == hintWidth_) return;
    // The idle call may come after the field is gone. The weak pointer has then expired, and
    // `this` is not touched.
    std::weak_ptr<bool> alive = alive_;
    // Not inside the allocation: a new font asks for a new size.
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.expired()) restyle();
    });
  });
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqIdInput::onEntryChanged() {
  // The hint and the ID have fonts of their own.
  if ((entry_.get_text_length() == 0) != hintShown_) restyle();
  // The first flag skips the changes that applyFormatters() makes itself; the second folds several
  // changes before the idle call into one pass.
  if (formatting_ || formatPending_) return;
  // Formatted once the entry has finished its own change: replacing the text
  // inside it would leave the cursor where the unformatted text had it.
  formatPending_ = true;
  formatIdle_ = Glib::signal_idle().connect([this] {
    // Cleared before formatting, so a change made from onChanged gets a pass of its own. Returning
    // false makes the idle call run once.
    formatPending_ = false;
    applyFormatters();
    return false;
  });
}

// Passes the text through the formatters in order: each gets the last accepted text and the result
// of the one before it. The owner hears of a change only from here, with the formatted text.
void VqIdInput::applyFormatters() {
  std::string text = entry_.get_text();
  for (const auto& f : options_.inputFormatters) text = f(lastText_, text);
  // Text that is already right is left alone, which keeps the cursor where the user has it; after
  // a replacement the cursor goes to the end.
  if (text != entry_.get_text()) {
    formatting_ = true;
    entry_.set_text(text);
    entry_.set_position(-1);
    formatting_ = false;
  }
  lastText_ = text;
  if (options_.onChanged) options_.onChanged(text);
}

// Sets the border, the font and the padding together, because they depend on one another: the
// focus, and whether the hint or an ID is shown.
void VqIdInput::restyle() {
  const auto& p = paletteOf(*this);
  bool focused = entry_.has_focus();
  setDecoration({p.surface, focused ? p.focus : p.borderStrong, focused ? 2.0 : 1.0, 10, {}});
  icon_.setColor(p.textMuted);
  // The hint in the body font: in the ID's wide monospace a longer
  // language's hint does not fit the field. The field keeps the height the
  // ID's font gives it (an entry is as high as its font's ascent and
  // descent), so that the first key typed does not move what is below it.
  theme::TextStyle hint = VqType::body.withSize(17);
  // Remembered for onEntryChanged(), which calls restyle() again only when the field turns empty
  // or stops being empty.
  hintShown_ = entry_.get_text_length() == 0;
  int extra = 0;
  if (hintShown_) {
    auto font = [](const theme::TextStyle& s) {
      Pango::FontDescription d;
      std::string families(s.family);
      for (auto f : s.fallback) families += "," + std::string(f);
      d.set_family(families);
      // An absolute size is in device units and not in points, given in Pango's scaled units.
      d.set_absolute_size(s.size * PANGO_SCALE);
      d.set_weight(static_cast<Pango::Weight>(s.weight));
      return d;
    };
    auto lineHeight = [&](const theme::TextStyle& s) {
      const auto m = entry_.get_pango_context()->get_metrics(font(s));
      return PANGO_PIXELS_CEIL(m.get_ascent() + m.get_descent());
    };
    // A hint longer than the field is set smaller until it fits (down to
    // the caption's size) rather than cut.
    hintWidth_ = entry_.get_allocated_width();
    // Takes off the 16 pixels of end padding set in the CSS below.
    const int room = hintWidth_ - 16;
    // Before the field has a real width there is nothing to fit to; the hint keeps its size until
    // the allocation handler calls again.
    if (room > 0) {
      auto layout = Pango::Layout::create(entry_.get_pango_context());
      layout->set_text(entry_.get_placeholder_text());
      // Goes down from 17 one step at a time and stops at the first size that fits. At the
      // caption's size it stops without measuring, so a very long hint may still be cut.
      for (; hint.size > VqType::caption.size; hint = hint.withSize(hint.size - 1)) {
        layout->set_font_description(font(hint));
        int w = 0, h = 0;
        layout->get_pixel_size(w, h);
        if (w <= room) break;
      }
    }
    // The height the hint's line lacks compared with the ID's line; none is added if the hint's is
    // taller.
    extra = std::max(0, lineHeight(VqType::monoInput) - lineHeight(hint));
  }
  // Splits the missing height so that no pixel is lost to rounding: for extra = 7 the top is 15 +
  // 3 = 18 and the bottom 15 + 7 - 3 = 19, together 30 + 7.
  const int top = 15 + extra / 2, bottom = 15 + extra - extra / 2;
  // The end's padding (the icon is at the start), on the physical side CSS
  // knows of.
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  // CSS padding goes top, right, bottom, left. With the numbers above that is "18px 16px 19px 0",
  // and "18px 0 19px 16px" from right to left.
  styleBareEntry(css_, hintShown_ ? hint : VqType::monoInput, p,
                 std::to_string(top) + (rtl ? "px 0 " : "px 16px ") + std::to_string(bottom) + (rtl ? "px 16px" : "px 0"));
}

// Loading replaces the provider's whole content, so each call states the complete look. The caller
// must have attached the provider to its entry. The min-height of 0 lifts the theme's minimum and
// leaves the height to font and padding.
void styleBareEntry(const Glib::RefPtr<Gtk::CssProvider>& css, const theme::TextStyle& style, const theme::VqPalette& p,
                    const std::string& padding) {
  const std::string text = "entry {" + theme::cssFont(style) + " color: " + theme::cssColor(p.text) +
                           "; caret-color: " + theme::cssColor(p.accentText) +
                           "; background: none; border: none; box-shadow: none; padding: " + padding +
                           "; min-height: 0; }";
  try {
    css->load_from_data(text);
  } catch (const Glib::Error& e) {
    g_warning("entry CSS: %s", e.what().c_str());
  }
}

// ---- VqSegmented --------------------------------------------------------------------------

struct VqSegmented::Segment {
  // Members are destroyed in reverse order, so the surface and its contents go before this box
  // that holds them.
  VqInteractive box;
  VqSurface surface;
  std::unique_ptr<VqIcon> icon;
  VqLabel label;
  Segment(const Item& item, std::function<void()> onTap)
      : box({std::move(onTap), {}, 6, true, item.label}), label(item.label, VqType::small) {}
};

VqSegmented::VqSegmented(std::vector<Item> items, std::string value, std::function<void(const std::string&)> onChanged)
    : items_(std::move(items)), value_(std::move(value)), onChanged_(std::move(onChanged)) {
  setPadding(3, 3, 3, 3);
  set_halign(Gtk::ALIGN_START);
  for (const auto& item : items_) {
    std::function<void()> tap;
    // Holds a copy of the item's value. A tap only reports it; the choice moves when the owner
    // calls setValue(). Without onChanged the tap stays empty and the segment has no action.
    if (onChanged_) tap = [this, v = item.value] { onChanged_(v); };
    auto seg = std::make_unique<Segment>(item, tap);
    // The segment lives on the heap, so this pointer, which the builder keeps, stays valid while
    // segments_ grows.
    auto* s = seg.get();
    s->surface.set_size_request(-1, 28);
    s->surface.setPadding(12, 0, 12, 0);
    if (!item.icon.empty()) {
      s->icon = std::make_unique<VqIcon>(item.icon, 15);
      s->icon->set_valign(Gtk::ALIGN_CENTER);
      if (!item.label.empty()) s->icon->set_margin_end(6);
      s->surface.content().pack_start(*s->icon, false, false);
    }
    if (!item.label.empty()) {
      s->label.set_valign(Gtk::ALIGN_CENTER);
      s->surface.content().pack_start(s->label, false, false);
    }
    s->surface.content().set_halign(Gtk::ALIGN_CENTER);
    s->box.add(s->surface);
    content().pack_start(s->box, false, false);
    // Compares with value_ each time it runs, so after a new choice the builders only have to run
    // again. The chosen segment alone gets the card shadow.
    s->box.setBuilder([this, s, v = item.value](bool hovered, bool, bool) {
      const auto& p = paletteOf(*this);
      auto st = theme::vqSegmentStyle(p, v == value_, hovered);
      Decoration d{st.fill, st.border, 1, 6, v == value_ ? theme::VqShadow::card(p) : std::vector<theme::BoxShadow>{}};
      s->surface.setDecoration(d);
      s->label.setStyle(VqType::small.withWeight(st.weight));
      s->label.setColor(st.label);
      if (s->icon) s->icon->setColor(st.icon);
    });
    // One choice among others: a screen reader hears which one is chosen.
    s->box.setToggled(item.value == value_);
    segments_.push_back(std::move(seg));
  }
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

// Does not call onChanged. A value that matches no item leaves no segment chosen. setToggled()
// only informs screen readers, so restyle() is needed to show the choice.
void VqSegmented::setValue(const std::string& value) {
  value_ = value;
  for (std::size_t i = 0; i < segments_.size() && i < items_.size(); ++i)
    segments_[i]->box.setToggled(items_[i].value == value_);
  restyle();
}

void VqSegmented::restyle() {
  const auto& p = paletteOf(*this);
  setDecoration({p.surfaceAlt, p.border, 1, 8, {}});
  // Runs each segment's builder, for a new theme as well as for a new value.
  for (auto& s : segments_) s->box.restyle();
}

// ---- VqEmptyState -------------------------------------------------------------------------

VqEmptyState::VqEmptyState(const std::string& icon, const std::string& title, const std::string& message)
    : column_(Gtk::ORIENTATION_VERTICAL), icon_(icon, 20), title_(title, VqType::heading) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  column_.set_margin_start(16);
  column_.set_margin_end(16);
  column_.set_margin_top(16);
  column_.set_margin_bottom(16);
  tile_.set_size_request(40, 40);
  tile_.set_halign(Gtk::ALIGN_CENTER);
  icon_.set_halign(Gtk::ALIGN_CENTER);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  tile_.content().pack_start(icon_, true, true);
  column_.pack_start(tile_, false, false);
  title_.set_margin_top(12);
  title_.set_justify(Gtk::JUSTIFY_CENTER);
  title_.set_line_wrap(true);
  // Limits the natural width, so a long title wraps at about 40 characters and does not widen the
  // block.
  title_.set_max_width_chars(40);
  column_.pack_start(title_, false, false);
  // An empty message gets no label, and so no gap below the title.
  if (!message.empty()) {
    message_ = std::make_unique<VqLabel>(message, VqType::small);
    message_->set_margin_top(6);
    message_->set_justify(Gtk::JUSTIFY_CENTER);
    message_->set_line_wrap(true);
    message_->set_max_width_chars(48);
    column_.pack_start(*message_, false, false);
  }
  pack_start(column_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqEmptyState::restyle() {
  const auto& p = paletteOf(*this);
  tile_.setDecoration({p.surfaceAlt, p.border, 1, 10, {}});
  icon_.setColor(p.textMuted);
  title_.setColor(p.text);
  if (message_) message_->setColor(p.textMuted);
}

// ---- VqAvatar -----------------------------------------------------------------------------

VqAvatar::VqAvatar(const std::string& name) : initials_(theme::vqAvatarInitials(name)) {
  // The same 44 as `side` in on_draw(), which paints at that size from the top left corner.
  set_size_request(44, 44);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  followWindowTheme(*this);
}

bool VqAvatar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  constexpr double side = 44;
  // The tile is translucent white in both themes; only the colour of the initials comes from the
  // palette. The corner radius is 44 * 0.26 = 11.44.
  paintDecoration(cr, 0, 0, side, side, {theme::kWhite.o(0.08), theme::kWhite.o(0.14), 1, side * 0.26, {}});
  auto layout = create_pango_layout(initials_);
  auto attrs = theme::pangoAttributes(VqType::heading.withSize(side * 0.38).withWeight(600).withColor(p.panelText));
  pango_layout_set_attributes(layout->gobj(), attrs.get());
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  cr->save();
  roundedRectangle(cr, 0, 0, side, side, side * 0.26);
  // Keeps wide initials inside the rounded tile. restore() lifts the clip again.
  cr->clip();
  // Centres the measured text: initials 20 by 18 pixels start at (12, 13).
  cr->move_to((side - w) / 2.0, (side - h) / 2.0);
  layout->show_in_cairo_context(cr);
  cr->restore();
  return true;
}

// ---- VqLogo -------------------------------------------------------------------------------

VqLogo::VqLogo(double size, bool showWordmark, bool onDark) : size_(size), onDark_(onDark) {
  mark_.set_size_request(int(std::ceil(size)), int(std::ceil(size)));
  mark_.set_valign(Gtk::ALIGN_CENTER);
  // Draws straight from size_, and returning true ends the drawing of the mark there.
  mark_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    theme::renderLogoMark(cr->cobj(), 0, 0, size_);
    return true;
  });
  pack_start(mark_, false, false);
  if (showWordmark) {
    // The wordmark scales with the mark: at size 50 the font is 31, the letter spacing -1.085 and
    // the gap 18.
    double fontSize = 0.62 * size;
    name_ = std::make_unique<VqLabel>(
        "NorValis", VqType::title.withSize(fontSize).withWeight(600).withLetterSpacing(-0.035 * fontSize));
    name_->set_margin_start(int(std::lround(0.36 * size)));
    name_->set_valign(Gtk::ALIGN_CENTER);
    pack_start(*name_, false, false);
  }
  set_halign(Gtk::ALIGN_START);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqLogo::restyle() {
  const auto& p = paletteOf(*this);
  // On a dark panel the name takes the panel's text colour in either theme. The mark itself is not
  // recoloured here.
  if (name_) name_->setColor(onDark_ ? p.panelText : p.text);
}

}  // namespace app::desktop
