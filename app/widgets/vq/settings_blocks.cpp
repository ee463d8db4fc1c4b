/*
 * Builds the widgets that settings screens are made of and paints them from the current theme
 * palette. Constructors lay out the children once; colours are applied separately, by restyle() in
 * the card and the About panel, by on_draw() in the navigation column, and by a build() callback
 * that receives the hover flag in the tappable widgets. MaxWidthBox enforces the width limit by
 * capping what it requests, what it measures and what it accepts. Taps leave through std::function
 * callbacks, and the tap handlers here change neither the marked entry nor the switch; a new
 * switch value comes in through setValue().
 */
#include "widgets/vq/settings_blocks.h"

#include <algorithm>

#include "widgets/vq/control_accessible.h"

namespace app::desktop {

using theme::VqShadow;
using theme::VqType;

// ---- MaxWidthBox ------------------------------------------------------------------------

void MaxWidthBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The minimum is capped as well as the natural width, so a child that demands more than the cap
  // can't widen the parent. Using one cap for both keeps minimum <= natural, which GTK expects:
  // 800 and 900 under a cap of 720 become 720 and 720.
  minimum = std::min(minimum, maxWidth_);
  natural = std::min(natural, maxWidth_);
}

// Must use the same cap as on_size_allocate(). Offered 1000 with a cap of 720, a wrapped text is
// measured at 720; measured at 1000 it would report too few lines and then be cut off when laid
// out narrower.
void MaxWidthBox::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::Box::get_preferred_height_for_width_vfunc(std::min(width, maxWidth_), minimum, natural);
}

void MaxWidthBox::on_size_allocate(Gtk::Allocation& allocation) {
  // A parent may still hand over more than was requested, as with ALIGN_FILL. Only the width
  // shrinks; x stays, so the spare space is left on the right.
  if (allocation.get_width() > maxWidth_) allocation.set_width(maxWidth_);
  Gtk::Box::on_size_allocate(allocation);
}

// ---- navigation -------------------------------------------------------------------------

VqSettingsNavItem::VqSettingsNavItem(VqNavItemData data, bool selected, std::function<void()> onTap)
    : VqInteractive({std::move(onTap), {}, 8, true, data.label}),
      data_(std::move(data)),
      selected_(selected),
      icon_(selected_ ? data_.selectedIcon : data_.icon, 17),
      label_(data_.label, VqType::body) {
  // The glyph was picked from selected_ in the initializer list, and nothing in this class changes
  // selected_ afterwards, so marking another entry takes newly built items.
  surface_.set_size_request(-1, 36);
  surface_.setPadding(10, 0, 10, 0);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  label_.set_valign(Gtk::ALIGN_CENTER);
  label_.set_xalign(0);
  label_.set_margin_start(10);
  // Ellipsizing also lowers the label's minimum width, so a long translation can't push the column
  // wider; the list around it has no sideways scrolling to absorb that.
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  surface_.content().pack_start(icon_, false, false);
  surface_.content().pack_start(label_, true, true);
  add(surface_);
  set_margin_bottom(2);
  setBuilder([this](bool hovered, bool, bool) { build(hovered); });
  // One of the list's pages: a screen reader hears which one is shown.
  access_.selected = [this] { return selected_; };
}

void VqSettingsNavItem::build(bool hovered) {
  const auto& p = paletteOf(*this);
  // Selection wins over hover: the selected entry looks the same under the pointer, and only the
  // other entries take the hover fill.
  if (selected_) {
    surface_.setDecoration({p.surface, p.border, 1, 8, VqShadow::card(p)});
    icon_.setColor(p.accentText);
    label_.setStyle(VqType::body.withWeight(600));
    label_.setColor(p.text);
  } else {
    surface_.setDecoration({hovered ? p.hover : theme::kTransparent, theme::kTransparent, 0, 8, {}});
    icon_.setColor(p.textMuted);
    label_.setStyle(VqType::body.withWeight(500));
    label_.setColor(p.textSecondary);
  }
}

VqSettingsNav::VqSettingsNav(const std::string& title, const std::vector<VqNavItemData>& items, int selectedIndex,
                             std::function<void(int)> onSelect)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), title_(title, VqType::title.withSize(20)) {
  set_app_paintable(true);
  // A size request is a lower bound, so the column holds this width only as long as its children
  // ask for no more and it isn't set to expand.
  set_size_request(kWidth, -1);
  set_hexpand(false);
  title_.set_xalign(0);
  title_.set_margin_start(20);
  title_.set_margin_top(28);
  title_.set_margin_end(20);
  title_.set_margin_bottom(20);
  pack_start(title_, false, false);
  list_.set_margin_start(12);
  list_.set_margin_end(12);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int index = static_cast<int>(i);
    // Each closure keeps its own index and its own copy of onSelect, because both the loop
    // variable and the constructor's parameter are gone by the time of a tap. The tap only reports
    // the index; the highlight stays where it was built.
    auto* item = Gtk::make_managed<VqSettingsNavItem>(items[i], index == selectedIndex, [onSelect, index] {
      if (onSelect) onSelect(index);
    });
    list_.pack_start(*item, false, false);
    // Non-owning: the entries are managed by list_, and the pointers are valid only while they
    // stay in it.
    items_.push_back(item);
  }
  // With the horizontal policy at NEVER the scroller asks for the full minimum width of the list,
  // so a wide entry would widen the column instead of scrolling.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(list_);
  pack_start(scroll_, true, true);
  show_all_children();
  followWindowTheme(*this);
}

bool VqSettingsNav::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  // restyle() merely queues a redraw, so the title's colour is brought up to date here, before the
  // children are drawn.
  title_.setColor(p.text);
  setSourceColor(cr, p.canvas);
  // The background has to go down before the base class draws the children, or it would cover
  // them.
  cr->paint();
  return Gtk::Box::on_draw(cr);
}

// ---- page and card ----------------------------------------------------------------------

VqSettingsPage::VqSettingsPage(int maxWidth) : column_(maxWidth) {
  // A row wider than the window (a long text in some language) scrolls
  // the page sideways rather than widening the window.
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  outer_.set_margin_start(40);
  outer_.set_margin_top(32);
  outer_.set_margin_end(40);
  outer_.set_margin_bottom(40);
  // FILL lets the column follow the window while it is narrow; above the cap, MaxWidthBox holds
  // the width. START keeps the column at its natural height rather than stretching it down a tall
  // window.
  column_.set_halign(Gtk::ALIGN_FILL);
  column_.set_valign(Gtk::ALIGN_START);
  outer_.pack_start(column_, false, false);
  add(outer_);
  set_vexpand(true);
  set_hexpand(true);
}

void VqSettingsPage::add_child(Gtk::Widget& child) {
  column_.pack_start(child, false, false);
  // GTK 3 widgets start hidden, so a child added after the page is already on screen needs its own
  // show_all().
  child.show_all();
}

VqSettingsCard::VqSettingsCard(const std::string& title, int maxWidth)
    : MaxWidthBox(maxWidth), title_(title, VqType::heading) {
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_START);
  set_margin_bottom(24);
  title_.set_xalign(0);
  title_.set_margin_start(2);
  title_.set_margin_bottom(8);
  pack_start(title_, false, false);
  body_.setPadding(0, 6, 0, 6);
  pack_start(body_, false, false);
  show_all_children();
  followWindowTheme(*this);
  // Sets the first colours. Called from a constructor, this resolves to the card's own restyle(),
  // even if a derived class overrides it.
  restyle();
}

void VqSettingsCard::add_row(Gtk::Widget& row) {
  body_.content().pack_start(row, false, false);
  row.show_all();
}

void VqSettingsCard::restyle() {
  const auto& p = paletteOf(*this);
  title_.setColor(p.text);
  body_.setDecoration({p.surface, p.border, 1, 10, {}});
}

// ---- switch row -------------------------------------------------------------------------

VqSettingsToggle::VqSettingsToggle(const std::string& label, bool value, std::function<void(bool)> onChanged,
                                   Gtk::Widget* trailing)
    : VqInteractive({{}, {}, 0, false, label}),
      onChanged_(std::move(onChanged)),
      label_(label, VqType::body),
      switch_(value, onChanged_) {
  // onChanged_ is declared before switch_, so it is already filled when the initializer list hands
  // it to the switch. Reordering the members would pass on a function that isn't constructed yet.
  row_.set_size_request(-1, 40);
  row_.setPadding(16, 6, 16, 6);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_valign(Gtk::ALIGN_CENTER);
  row_.content().pack_start(label_, true, true);
  // The optional widget sits between the label and the switch; without one the switch follows the
  // label directly.
  if (trailing) {
    trailing->set_valign(Gtk::ALIGN_CENTER);
    trailing->set_margin_end(12);
    row_.content().pack_start(*trailing, false, false);
  }
  // The row is the control: the switch inside draws the value only.
  switch_.set_can_focus(false);
  switch_.get_accessible()->set_name(label);
  row_.content().pack_start(switch_, false, false);
  add(row_);
  // A tap on the row asks for the opposite of what the switch shows at that moment. With the
  // switch on, onChanged_(false) is called and this handler leaves the switch alone; the caller
  // confirms with setValue(false).
  if (onChanged_) setActions([this] { onChanged_(!switch_.value()); });
  // Reads the switch on each call instead of storing a value, so the answer follows setValue().
  // The optional always holds a value here.
  access_.checked = [this] { return std::optional<bool>(switch_.value()); };
  setBuilder([this](bool hovered, bool, bool) { build(hovered); });
}

void VqSettingsToggle::setValue(bool value) {
  // The switch changes first because the checked callback reads it; announcing the change earlier
  // would report the old value.
  switch_.setValue(value);
  access_.checkedChanged();
  describe();
}

void VqSettingsToggle::on_realize() {
  // The base class runs first, so the focus setting and the description below have the last word
  // over whatever it sets up.
  VqInteractive::on_realize();
  // Not a keyboard stop of its own (as designed); the role and state say what it is.
  set_can_focus(false);
  describe();
}

void VqSettingsToggle::describe() {
  if (auto acc = get_accessible()) {
    acc->set_role(Atk::ROLE_CHECK_BOX);
    acc->set_name(label_.get_text());
  }
}

void VqSettingsToggle::build(bool hovered) {
  const auto& p = paletteOf(*this);
  // There is no separate enabled flag: an empty onChanged_ is what makes the row disabled, which
  // turns off the hover fill too.
  const bool enabled = bool(onChanged_);
  label_.setColor(enabled ? p.text : p.textDisabled);
  row_.setDecoration({enabled && hovered ? p.hover : theme::kTransparent, theme::kTransparent, 0, 0, {}});
}

// ---- About panel ------------------------------------------------------------------------

VqAboutPanel::VqAboutPanel(const std::string& tagline, const std::vector<Row>& rows,
                           const std::vector<Gtk::Widget*>& actions, const std::string& footer)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      name_("NorValis", VqType::display.withSize(28)),
      tagline_(tagline, VqType::body),
      footer_(footer, VqType::caption) {
  header_.setPadding(28, 28, 28, 28);
  names_.set_margin_start(20);
  names_.set_valign(Gtk::ALIGN_CENTER);
  name_.set_xalign(0);
  tagline_.set_xalign(0);
  tagline_.set_margin_top(4);
  tagline_.set_line_wrap(true);
  names_.pack_start(name_, false, false);
  names_.pack_start(tagline_, false, false);
  header_.content().pack_start(logo_, false, false);
  header_.content().pack_start(names_, true, true);
  pack_start(header_, false, false);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Dividers go between rows only: three rows get two, and a single row gets none.
    if (i > 0) {
      auto* d = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
      dividers_.push_back(d);
      lines_.pack_start(*d, false, false);
    }
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    line->set_margin_start(18);
    line->set_margin_end(18);
    line->set_margin_top(12);
    line->set_margin_bottom(12);
    auto* label = Gtk::make_managed<VqLabel>(rows[i].label, VqType::small);
    label->set_size_request(150, -1);
    label->set_xalign(0);
    label->set_valign(Gtk::ALIGN_START);
    label->set_line_wrap(true);
    // Together with wrapping, this stops a long label from asking for its full text width. The
    // label column stays at the requested 150, so the values line up from row to row, unless a
    // single word is wider than that.
    label->set_max_width_chars(1);
    auto* value = Gtk::make_managed<VqLabel>(rows[i].value, rows[i].mono ? VqType::monoSmall : VqType::small);
    value->set_xalign(0);
    // A version, a date, a fingerprint or an ID keeps its order.
    if (rows[i].mono) showLeftToRight(*value, *this);
    value->set_valign(Gtk::ALIGN_START);
    // A fact can be selected and copied; an empty one (no fingerprint yet)
    // has nothing to copy and is no Tab stop.
    value->set_selectable(!rows[i].value.empty());
    value->set_line_wrap(true);
    // A long value without spaces, such as a fingerprint, may break inside a word instead of
    // forcing the panel wider.
    value->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    // A screen reader reads the fact with its label.
    value->get_accessible()->set_name(rows[i].value);
    line->pack_start(*label, false, false);
    line->pack_start(*value, true, true);
    // Kept so that restyle() can recolour them; the line box owns both labels.
    labels_.push_back(label);
    values_.push_back(value);
    lines_.pack_start(*line, false, false);
  }
  // The card gets a pointer to lines_, which remains a member of the panel. lines_ is declared
  // after card_ and is therefore destroyed before it.
  card_ = std::make_unique<VqCard>(&lines_, 0);
  card_->set_margin_top(20);
  pack_start(*card_, false, false);

  actions_.set_selection_mode(Gtk::SELECTION_NONE);
  actions_.set_column_spacing(8);
  actions_.set_row_spacing(8);
  actions_.set_homogeneous(false);
  actions_.set_margin_top(20);
  // Each pointer is dereferenced, so the caller must not pass a null action. FlowBox wraps every
  // widget added in a FlowBoxChild, so the wrappers exist by the time of the next call.
  for (auto* a : actions) actions_.add(*a);
  common::focusSkipsFlowWrappers(actions_);
  pack_start(actions_, false, false);
  footer_.set_xalign(0);
  footer_.set_margin_top(24);
  footer_.set_line_wrap(true);
  pack_start(footer_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqAboutPanel::restyle() {
  const auto& p = paletteOf(*this);
  // The header has its own palette entries (panel, panelText, panelTextMuted); the rows and the
  // footer use the general text colours, so the two groups can't be swapped.
  header_.setDecoration({p.panel, theme::kTransparent, 0, 12, {}});
  name_.setColor(p.panelText);
  tagline_.setColor(p.panelTextMuted);
  for (auto* l : labels_) l->setColor(p.textMuted);
  for (auto* v : values_) v->setColor(p.text);
  // A text to read, not a control that is off: muted, never the disabled
  // shade (2.4:1 on the light canvas).
  footer_.setColor(p.textMuted);
}

}  // namespace app::desktop
