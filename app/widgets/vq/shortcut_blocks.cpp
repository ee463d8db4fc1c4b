/*
 * Builds the pieces of the shortcut editor and paints them with theme colours. A combination
 * arrives as text joined with "+"; VqKeyCaps splits it into caps, which both the rows and the
 * capture box reuse. Constructors create the children, restyle() recolours them, and the on_draw()
 * overrides add one-pixel lines on top of what VqSurface draws. Rows and headings are fixed once
 * built, while the capture box and the status line are changed through update(), which stores the
 * new state or tone before calling restyle(), because restyle() reads it.
 */
#include "widgets/vq/shortcut_blocks.h"

#include "models/common/vq_blocks.h"

namespace app::desktop {

using theme::VqCaptureState;
using theme::VqTone;
using theme::VqType;

namespace {

// A one-pixel line across the widget at `y`.
void hairline(const Cairo::RefPtr<Cairo::Context>& cr, const Gtk::Widget& w, double y, theme::Color c) {
  // `y` is the top edge of the line: 0 gives the first pixel row and height - 1 the last. Filling
  // a rectangle covers exactly that row, where a stroke at a whole coordinate would straddle two.
  // The context keeps this colour as its source afterwards.
  setSourceColor(cr, c);
  cr->rectangle(0, y, w.get_allocated_width(), 1);
  cr->fill();
}

// A key cap: its outline is one pixel at the top and sides and two at the
// bottom, so the cap reads as a key standing on the page.
class KeyCap : public VqSurface {
 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    VqSurface::on_draw(cr);
    const Decoration d = drawnDecoration();
    const double w = get_allocated_width(), h = get_allocated_height();
    cr->save();
    // Clipping to the cap's rounded shape keeps the straight line from sticking out at the bottom
    // corners; save() and restore() confine the clip to this line.
    roundedRectangle(cr, 0, 0, w, h, d.radius);
    cr->clip();
    setSourceColor(cr, d.border);
    // The outline already covers the last pixel row, so this fills the one above it. On a cap 22
    // high the outline's bottom is at y 21 and this line at y 20, two pixels together.
    cr->rectangle(0, h - 2, w, 1);
    cr->fill();
    cr->restore();
    return true;
  }
};

theme::Color toneColor(const theme::VqPalette& p, VqTone tone) {
  switch (tone) {
    case VqTone::neutral: return p.textMuted;
    case VqTone::accent: return p.accentText;
    case VqTone::success: return p.success;
    case VqTone::warning: return p.warning;
    case VqTone::danger: return p.danger;
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new tone is left out.
  return p.textMuted;
}

const char* toneIcon(VqTone tone) {
  switch (tone) {
    case VqTone::success: return "check_circle_outline";
    case VqTone::warning: return "warning_amber";
    case VqTone::danger: return "error_outline";
    // neutral and accent share this glyph, so colour alone tells them apart.
    default: return "info_outline";
  }
}

}  // namespace

// ---- the sub-page bar -------------------------------------------------------------------------

VqSubpageBar::VqSubpageBar(const std::string& title, std::function<void()> onBack)
    : back_({title, std::move(onBack), {}, "arrow_back", {}, theme::VqButtonVariant::ghost, theme::VqButtonSize::sm}) {
  set_size_request(-1, 52);
  // The one pixel of bottom padding keeps the button clear of the line that on_draw() puts in the
  // last row.
  setPadding(24, 0, 24, 1);
  back_.set_valign(Gtk::ALIGN_CENTER);
  back_.set_halign(Gtk::ALIGN_START);
  content().pack_start(back_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqSubpageBar::restyle() {
  setDecoration({paletteOf(*this).surface, theme::kTransparent, 0, 0, {}}, false);
  // The bottom line takes its colour from the palette while drawing and isn't part of the
  // decoration, so the repaint is requested explicitly.
  queue_draw();
}

bool VqSubpageBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  VqSurface::on_draw(cr);
  // Drawn after the base class, whose background would otherwise cover it.
  hairline(cr, *this, get_allocated_height() - 1, paletteOf(*this).border);
  return false;
}

// ---- key caps ---------------------------------------------------------------------------------

VqKeyCaps::VqKeyCaps(const std::string& combo, bool large) : VqWrapBox(large ? 6 : 4, 4), large_(large) {
  std::string part;
  // The loop runs one step past the end so that the last part is stored by the same branch as the
  // others. "Ctrl+Shift+K" gives "Ctrl", "Shift" and "K"; the K is stored at i == size, where the
  // first test also keeps combo[i] from being read. Empty parts are dropped, so an empty string
  // yields no caps, and spaces are not trimmed.
  for (std::size_t i = 0; i <= combo.size(); ++i) {
    if (i == combo.size() || combo[i] == '+') {
      if (!part.empty()) parts_.push_back(part);
      part.clear();
    } else {
      part += combo[i];
    }
  }
  set_valign(Gtk::ALIGN_CENTER);
  for (const auto& p : parts_) {
    auto* cap = Gtk::make_managed<KeyCap>();
    auto* label = Gtk::make_managed<VqLabel>(
        p, (large ? VqType::mono.withSize(15) : VqType::monoSmall.withSize(11.5)).withWeight(500).withLetterSpacing(0));
    // A minimum only: a single letter gets a cap of 24 by 22 (36 by 34 when large), and a longer
    // name widens it.
    cap->set_size_request(large ? 36 : 24, large ? 34 : 22);
    // The bottom padding of 2 matches the doubled outline there, so the text is centred on the
    // face of the key and not on the whole cap.
    cap->setPadding(large ? 10 : 6, 0, large ? 10 : 6, 2);
    label->set_halign(Gtk::ALIGN_CENTER);
    label->set_valign(Gtk::ALIGN_CENTER);
    cap->content().set_halign(Gtk::ALIGN_CENTER);
    cap->content().pack_start(*label, true, true);
    add(*cap);
    // The wrap box holds the caps and each cap holds its label; these lists are non-owning and let
    // restyle() reach them.
    caps_.push_back(cap);
    labels_.push_back(label);
  }
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqKeyCaps::restyle() {
  const auto& p = paletteOf(*this);
  for (auto* cap : caps_) cap->setDecoration({p.surface, p.borderStrong, 1, large_ ? 6.0 : 5.0, {}}, false);
  for (auto* l : labels_) l->setColor(p.text);
}

// ---- a row ------------------------------------------------------------------------------------

VqShortcutRow::VqShortcutRow(VqShortcutRowOptions o)
    : VqSurface(Gtk::ORIENTATION_HORIZONTAL, 0), o_(std::move(o)), label_(o_.label, VqType::body) {
  // The parameter `o` was moved into o_, so everything from here on must read o_. Since o_ is
  // declared before label_, it was already filled when label_ took its text.
  set_size_request(-1, 48);
  setPadding(16, 6, 16, 6);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_valign(Gtk::ALIGN_CENTER);
  content().pack_start(label_, true, true);
  Gtk::Widget* combo = nullptr;
  // What counts is whether a combination is present, not whether it has text: an empty string
  // still makes the row bound, with no caps but with a clear button.
  if (o_.combo) {
    combo = Gtk::make_managed<VqKeyCaps>(*o_.combo, false);
  } else {
    // The unset text is a plain label that restyle() has to colour, so the row keeps hold of it.
    // VqKeyCaps follows the theme by itself and needs no pointer here.
    unset_ = std::make_unique<VqLabel>(o_.unsetText, VqType::small);
    combo = unset_.get();
  }
  combo->set_valign(Gtk::ALIGN_CENTER);
  combo->set_margin_start(16);
  combo->set_margin_end(12);
  content().pack_start(*combo, false, false);
  // Named with the row's action: a screen reader going down the list hears
  // "Edit Toggle chat", not thirty times "Edit".
  VqIconButton::Options edit{"edit", o_.onEdit, {}, o_.editTooltip, 30, 16};
  edit.semanticLabel = o_.editTooltip + " " + o_.label;
  edit_ = Gtk::make_managed<VqIconButton>(std::move(edit));
  edit_->set_valign(Gtk::ALIGN_CENTER);
  edit_->set_margin_end(2);
  content().pack_start(*edit_, false, false);
  // The slot is packed even when it stays empty, so the edit buttons of bound and unbound rows
  // line up.
  slot_.set_size_request(30, -1);
  slot_.set_valign(Gtk::ALIGN_CENTER);
  // clear_ stays null in an unbound row, so users of clearButton() have to check the result.
  if (o_.combo) {
    VqIconButton::Options clear{"close", o_.onClear, {}, o_.clearTooltip, 30, 16};
    clear.semanticLabel = o_.clearTooltip + " " + o_.label;
    clear_ = Gtk::make_managed<VqIconButton>(std::move(clear));
    slot_.pack_start(*clear_, false, false);
  }
  content().pack_start(slot_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqShortcutRow::restyle() {
  const auto& p = paletteOf(*this);
  label_.setColor(p.text);
  if (unset_) unset_->setColor(p.textDisabled);
  // The top border is coloured in on_draw(), so a palette change needs a repaint even though no
  // decoration is set here.
  queue_draw();
}

bool VqShortcutRow::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  VqSurface::on_draw(cr);
  if (o_.showTopBorder) hairline(cr, *this, 0, paletteOf(*this).border);
  return false;
}

// ---- a subheading -----------------------------------------------------------------------------

VqShortcutSubheading::VqShortcutSubheading(const std::string& title, bool isFirst)
    : isFirst_(isFirst), title_(theme::vqUpper(title), VqType::overline) {
  setPadding(16, 9, 16, 7);
  // Every subheading but the first is set off from the rows above by this gap and by a top line in
  // on_draw(); the first has just its bottom line.
  if (!isFirst_) set_margin_top(8);
  title_.set_xalign(0);
  content().pack_start(title_, true, true);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqShortcutSubheading::restyle() {
  const auto& p = paletteOf(*this);
  setDecoration({p.surfaceAlt, theme::kTransparent, 0, 0, {}}, false);
  title_.setColor(p.textMuted);
}

bool VqShortcutSubheading::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  VqSurface::on_draw(cr);
  const auto& p = paletteOf(*this);
  if (!isFirst_) hairline(cr, *this, 0, p.border);
  hairline(cr, *this, get_allocated_height() - 1, p.border);
  return false;
}

// ---- a card -----------------------------------------------------------------------------------

VqShortcutCard::VqShortcutCard(const std::string& title, const std::vector<Gtk::Widget*>& children)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), title_(title, VqType::heading) {
  set_margin_bottom(24);
  title_.set_xalign(0);
  title_.set_margin_start(2);
  title_.set_margin_bottom(8);
  pack_start(title_, false, false);
  body_.setPadding(0, 2, 0, 2);
  // The children are stacked in the order given, and each pointer is dereferenced, so none may be
  // null.
  for (auto* c : children) body_.content().pack_start(*c, false, false);
  pack_start(body_, false, false);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqShortcutCard::restyle() {
  const auto& p = paletteOf(*this);
  title_.setColor(p.text);
  body_.setDecoration({p.surface, p.border, 1, 10, {}});
}

// ---- the capture box --------------------------------------------------------------------------

VqKeyCaptureBox::VqKeyCaptureBox(const std::optional<std::string>& combo, const std::string& placeholder,
                                 VqCaptureState state)
    : placeholder_(placeholder), state_(state) {
  set_size_request(-1, 76);
  content().set_halign(Gtk::ALIGN_CENTER);
  content().set_valign(Gtk::ALIGN_CENTER);
  followWindowTheme(*this);
  // Fills the box and sets its outline; update() ends in restyle(), so no separate call is needed
  // as in the other constructors.
  update(combo, state);
}

void VqKeyCaptureBox::update(const std::optional<std::string>& combo, VqCaptureState state) {
  // Stored first because the restyle() at the end picks the outline from it.
  state_ = state;
  // Called from key handlers of the dialog, never of the caps shown.
  if (shown_) dropChild(content(), *shown_);
  // The old child has been removed, so the pointer is cleared before a new one is built; on the
  // first call it was null already and nothing was dropped.
  shown_ = nullptr;
  // The content is rebuilt on every update, even when only the state differs, so pointers into the
  // shown caps must not be kept across calls. An empty string counts as a combination and shows no
  // caps, not the placeholder.
  if (combo) {
    shown_ = Gtk::make_managed<VqKeyCaps>(*combo, true);
  } else {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    const auto& p = paletteOf(*this);
    row->pack_start(*Gtk::make_managed<VqIcon>("keyboard", 18, p.textMuted), false, false);
    row->pack_start(*Gtk::make_managed<VqLabel>(placeholder_, VqType::body, p.textMuted), false, false);
    shown_ = row;
  }
  content().pack_start(*shown_, false, false);
  shown_->show_all();
  restyle();
}

void VqKeyCaptureBox::restyle() {
  const auto& p = paletteOf(*this);
  // The focus colour is the fallback for any state that the three tests below don't name.
  theme::Color edge = p.focus;
  if (state_ == VqCaptureState::valid) edge = p.success;
  if (state_ == VqCaptureState::warning) edge = p.warning;
  if (state_ == VqCaptureState::error) edge = p.danger;
  // The surface animates the outline over its 120 ms.
  setDecoration({p.surfaceSunken, edge, 1.5, 10, {}});
}

// ---- the status line --------------------------------------------------------------------------

VqStatusLine::VqStatusLine(const std::string& message, VqTone tone)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8),
      tone_(tone),
      icon_(toneIcon(tone), 16),
      message_(message, VqType::small.withWeight(500)) {
  // Aligned to the top so that the icon stays beside the first line when the message wraps onto
  // more.
  icon_.set_valign(Gtk::ALIGN_START);
  icon_.set_margin_top(1);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  // The line takes the width its box is given and wraps in it (inside a
  // word when it must): a longer message, such as a translation, makes the
  // line taller, never the dialog wider.
  message_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Keeps the natural width request tiny whatever the message length; the expanding pack_start()
  // below then gives the label the rest of the line.
  message_.set_max_width_chars(1);
  pack_start(icon_, false, false);
  pack_start(message_, true, true);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqStatusLine::update(const std::string& message, VqTone tone) {
  tone_ = tone;
  // The icon and message are changed in place, so the widgets live as long as the line does. Glyph
  // and colour both depend on the tone and have to change together.
  icon_.set_text(toneIcon(tone));
  message_.set_text(message);
  restyle();
}

void VqStatusLine::restyle() {
  const auto c = toneColor(paletteOf(*this), tone_);
  icon_.setColor(c);
  message_.setColor(c);
}

}  // namespace app::desktop
