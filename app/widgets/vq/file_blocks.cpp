/*
 * Builds the GTK widgets and paint helpers of the file manager, with colours read from the
 * window's palette. A themed widget lays out its children in its constructor, registers through
 * followWindowTheme, and has a restyle() that recolours those children or asks for a redraw.
 * Widgets that paint themselves look the palette up again in on_draw, so a redraw alone gives them
 * new colours. Optional parts, such as the sort arrow or a subtitle, are kept out of show_all and
 * shown by a setter. Spinners store no angle: a frame-clock tick asks for redraws, and drawSpinner
 * works the angle out from the clock.
 */
#include "widgets/vq/file_blocks.h"

#include <algorithm>
#include <cmath>

#include "models/common/theme_style.h"

namespace app::desktop {

using models::VqFileKind;
using theme::Color;
using theme::VqPalette;
using theme::VqType;

namespace {

// A folder's tint when not selected: a warm grey of each theme.
constexpr Color kFolderTintDark = 0xFF8C8487;
constexpr Color kFolderTintLight = 0xFF9A8F92;

// A filled rectangle rather than a stroked line: a stroke on a whole coordinate would straddle two
// pixel rows and blur, while a 1-wide fill covers exactly one. The caller makes it horizontal or
// vertical by giving h or w as 1.
void hairline(const Cairo::RefPtr<Cairo::Context>& cr, const VqPalette& p, double x, double y, double w, double h) {
  setSourceColor(cr, p.border);
  cr->rectangle(x, y, w, h);
  cr->fill();
}

// One turn in a second and a half, drawn as three quarters of a circle.
void drawSpinner(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, double inset, Color c) {
  // The 0.8 is half the 1.6 line width, so the outer edge of the stroke stays inside the inset. A
  // 14-pixel spinner with no inset gets a radius of 7 - 0.8 = 6.2.
  const double r = std::min(w, h) / 2 - inset - 0.8;
  // An area too small for the inset gives a zero or negative radius, and nothing is drawn.
  if (r <= 0) return;
  // The clock counts microseconds, so dividing by 1.5e6 gives turns, and fmod keeps the part of
  // the current one: 3.75 s is 2.5 turns, which leaves 0.5, or half a circle. Since the angle
  // comes from the time and not from a frame count, dropped frames do not slow the spinner.
  const double turn = std::fmod(static_cast<double>(g_get_monotonic_time()) / 1.5e6, 1.0) * 2 * G_PI;
  setSourceColor(cr, c);
  cr->set_line_width(1.6);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->arc(w / 2, h / 2, r, turn, turn + 1.5 * G_PI);
  cr->stroke();
}

// Runs once per frame of the widget's frame clock. G_SOURCE_CONTINUE keeps it installed until it
// is removed by its id, which is why the owners store that id in tick_.
gboolean redrawTick(GtkWidget* w, GdkFrameClock*, gpointer) {
  gtk_widget_queue_draw(w);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- VqFileGlyph ------------------------------------------------------------------------

FileGlyphLook fileGlyphLook(const VqPalette& p, VqFileKind kind, const std::string& name, bool selected) {
  // A plain file leaves the switch and is handled below it, because only there does the name
  // matter; folders and drives ignore it.
  switch (kind) {
    case VqFileKind::folder:
      // The unselected folder tint depends on the theme but is not a palette entry, hence the two
      // constants; a selected folder takes the palette's secondary text colour like the other
      // kinds.
      return {"folder", 18, selected ? p.textSecondary : (p.isDark() ? kFolderTintDark : kFolderTintLight)};
    case VqFileKind::drive: return {"storage", 17, p.textSecondary};
    case VqFileKind::file: break;
  }
  return {models::vqFileIconFor(name), 17, selected ? p.textSecondary : p.textMuted};
}

Cairo::RefPtr<Cairo::ImageSurface> fileGlyphSurface(Gtk::Widget& context, const FileGlyphLook& look, int scale) {
  // A scale of zero or less would give an empty surface, so at least 1 is used.
  scale = std::max(1, scale);
  // The side is in logical pixels and rounded up, so a fractional size is not cut off. A 17-pixel
  // glyph at scale 2 gets a surface of 34 by 34 device pixels.
  const int side = static_cast<int>(std::ceil(look.size));
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side * scale, side * scale);
  // With the device scale set, everything below is drawn in logical units: in the example above
  // the coordinates run from 0 to 17, and Cairo maps them to 34 pixels.
  cairo_surface_set_device_scale(surface->cobj(), scale, scale);
  auto cr = Cairo::Context::create(surface);
  auto layout = context.create_pango_layout(look.glyph);
  // The glyph is text: the icon font turns a name such as "folder" into one picture by a ligature.
  // The font, size and colour all come from these attributes, so they must be on the layout before
  // it is measured.
  auto attrs = theme::pangoAttributes(theme::TextStyle{"Material Icons", {}, look.size, 400, 1.0, std::nullopt, look.color});
  pango_layout_set_attributes(layout->gobj(), attrs.get());
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  // Centres the measured text. A layout higher than the side gives a negative offset, which
  // spreads the overhang evenly: 20 high in 17 starts at -1.5.
  cr->move_to((side - w) / 2.0, (side - h) / 2.0);
  layout->show_in_cairo_context(cr);
  surface->flush();
  return surface;
}

// The base class needs the glyph and size before any palette can be asked for through this widget.
// The light palette serves for both, since neither depends on the theme; the colour does, and is
// left to restyle().
VqFileGlyph::VqFileGlyph(VqFileKind kind, const std::string& name, bool selected)
    : VqIcon(fileGlyphLook(VqPalette::light(), kind, name, selected).glyph,
             fileGlyphLook(VqPalette::light(), kind, name, selected).size),
      kind_(kind),
      name_(name),
      selected_(selected) {
  followWindowTheme(*this);
  restyle();
}

void VqFileGlyph::restyle() { setColor(fileGlyphLook(paletteOf(*this), kind_, name_, selected_).color); }

// ---- VqFileEntryRow ---------------------------------------------------------------------

void VqFileEntryRow::paintBox(const Cairo::RefPtr<Cairo::Context>& cr, const VqPalette& p, double x, double y,
                              double w, double h, bool selected, bool hovered, bool highlighted) {
  // The box leaves 4 on either side, so a row 300 wide gets a box of 292. A row of 8 or less has
  // no room for one and is skipped.
  const double bx = x + 4, bw = w - 8;
  if (bw <= 0) return;
  // Selection wins over hover, so a selected row does not change its fill under the mouse.
  const Color fill = selected ? p.active : (hovered ? p.hover : theme::kTransparent);
  paintDecoration(cr, bx, y, bw, h, {fill, highlighted ? p.focus.o(0.7) : theme::kTransparent, highlighted ? 1.0 : 0.0, 6, {}});
  // Drawn after the fill so that it lies on top. In a row 32 high the bar is 32 - 18 = 14 high; at
  // 18 or less nothing would be left of it.
  if (selected && h > 18) paintDecoration(cr, bx + 3, y + 9, 2, h - 18, {p.accent, theme::kTransparent, 0, 1, {}});
}

// Selection changes only the weight here, from 400 to 500; the colour stays the same. The detail
// cells do the reverse: they keep their weight and take a stronger colour.
theme::TextStyle VqFileEntryRow::nameStyle(const VqPalette& p, bool selected) {
  auto s = VqType::small.withSize(13).withWeight(selected ? 500 : 400).withColor(p.text);
  s.height = 1.2;
  return s;
}

theme::TextStyle VqFileEntryRow::detailStyle(const VqPalette& p, bool selected) {
  auto s = VqType::monoSmall.withSize(12).withColor(selected ? p.textSecondary : p.textMuted);
  s.height = 1.2;
  return s;
}

// ---- VqFileHeaderBar, VqFileHeaderCell ----------------------------------------------------

std::string VqFileHeaderBar::css(const VqPalette& p) {
  using theme::cssColor;
  // The 31px minimum height and the 1px bottom border add up to 32, because GTK does not count
  // borders in min-height. The image is cleared because a desktop theme may paint a gradient
  // there, which would cover the background colour.
  return "treeview.view header button { background-image: none; background-color: " + cssColor(p.surfaceAlt) +
         "; border-style: solid; border-width: 0 1px 1px 0; border-color: " + cssColor(p.border) +
         "; border-radius: 0; box-shadow: none; min-height: 31px; padding: 0 6px; color: " +
         cssColor(p.textSecondary) + "; } treeview.view header button:hover { background-color: " +
         cssColor(p.hover) + "; }";
}

VqFileHeaderCell::VqFileHeaderCell(const std::string& label, bool alignEnd)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      label_(label, VqType::caption.withWeight(600).withLetterSpacing(0.1)),
      arrow_("arrow_upward", 13) {
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  label_.set_xalign(alignEnd ? 1 : 0);
  arrow_.set_margin_start(3);
  arrow_.set_margin_end(3);
  arrow_.set_valign(Gtk::ALIGN_CENTER);
  // Keeps a parent's show_all from revealing the arrow of an unsorted column; from here on
  // setSorted alone decides whether it shows.
  arrow_.set_no_show_all(true);
  arrow_.set_name("file-sort-arrow");
  set_halign(alignEnd ? Gtk::ALIGN_END : Gtk::ALIGN_START);
  // The pack order sets the side: an end-aligned column has its arrow before the title, so the
  // title's end stays in line with the cells when the arrow appears.
  if (alignEnd) pack_start(arrow_, false, false);
  pack_start(label_, false, false);
  if (!alignEnd) pack_start(arrow_, false, false);
  label_.show();
  followWindowTheme(*this);
  restyle();
}

// Three cases in one argument: true shows the up arrow, false the down arrow, and no value hides
// it. The hidden arrow keeps its old glyph, which does no harm as the next sort sets it before
// showing it.
void VqFileHeaderCell::setSorted(std::optional<bool> ascending) {
  ascending_ = ascending;
  if (ascending) arrow_.set_text(*ascending ? "arrow_upward" : "arrow_downward");
  arrow_.set_visible(ascending.has_value());
  restyle();
}

void VqFileHeaderCell::restyle() {
  const auto& p = paletteOf(*this);
  // Tests whether a direction is present, not which one: a descending sort holds false and still
  // gets the strong colour.
  label_.setColor(ascending_ ? p.text : p.textMuted);
  arrow_.setColor(p.textSecondary);
}

// ---- VqFileBar --------------------------------------------------------------------------

VqFileBar::VqFileBar(int height, int padStart, int padEnd, Edges edges, Color VqPalette::*fill)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), edges_(edges), fill_(fill) {
  set_size_request(-1, height);
  row_.set_margin_start(padStart);
  row_.set_margin_end(padEnd);
  row_.set_valign(Gtk::ALIGN_FILL);
  pack_start(row_, true, true);
  // Tells GTK that the widget paints its own background in on_draw.
  set_app_paintable(true);
  followWindowTheme(*this);
}

// Paints from back to front: the fill, the hairlines, then the children through the base class.
// Calling the base first would let the fill cover the content.
bool VqFileBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  // fill_ points to a palette member, not to a colour, so the same bar picks the right value from
  // whichever palette is current. Null means no fill, and what lies behind the bar shows through.
  if (fill_) {
    setSourceColor(cr, p.*fill_);
    cr->rectangle(0, 0, w, h);
    cr->fill();
  }
  if (edges_.top) hairline(cr, p, 0, 0, w, 1);
  // The last pixel row of the bar: y 55 in one that is 56 high. Drawn at h it would fall outside.
  if (edges_.bottom) hairline(cr, p, 0, h - 1, w, 1);
  if (edges_.left) hairline(cr, p, 0, 0, 1, h);
  return Gtk::Box::on_draw(cr);
}

// ---- VqPlatformTile ---------------------------------------------------------------------

VqPlatformTile::VqPlatformTile() {
  set_size_request(32, 32);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  // The tile starts in the asking state, so it animates from construction on; setPlatform ends
  // that.
  tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(gobj()), redrawTick, nullptr, nullptr);
  followWindowTheme(*this);
}

VqPlatformTile::~VqPlatformTile() {
  // An id of 0 means no callback is installed, as after setPlatform has removed it.
  if (tick_ && gobj()) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
}

// Any call ends the asking state, even one with an empty glyph, which leaves the bare tile. There
// is no way back to asking.
void VqPlatformTile::setPlatform(const std::string& glyph) {
  glyph_ = glyph;
  state_ = glyph.empty() ? State::unknown : State::known;
  if (tick_) {
    gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
    // Zeroing the id keeps a second setPlatform and the destructor from removing the same callback
    // again, for which GTK would log a warning.
    tick_ = 0;
  }
  queue_draw();
}

bool VqPlatformTile::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  // The outline is drawn in the dark theme only; in the light one its colour is transparent and
  // its width 0.
  paintDecoration(cr, 0, 0, w, h, {p.panel, p.isDark() ? p.border : theme::kTransparent, p.isDark() ? 1.0 : 0.0, 8, {}});
  constexpr double kPad = 7.04;
  if (state_ == State::asking) {
    cr->save();
    // drawSpinner centres itself in a box that starts at 0,0, so the origin is moved in by the
    // padding. A 32-pixel tile leaves 32 - 14.08 = 17.92 for the box.
    cr->translate(kPad, kPad);
    drawSpinner(cr, w - 2 * kPad, h - 2 * kPad, 2, p.panelTextMuted);
    cr->restore();
  } else if (state_ == State::known) {
    auto layout = create_pango_layout(glyph_);
    const double size = std::min(w, h) - 2 * kPad;
    auto attrs = theme::pangoAttributes(theme::TextStyle{"Material Icons", {}, size, 400, 1.0, std::nullopt, p.panelText});
    pango_layout_set_attributes(layout->gobj(), attrs.get());
    int lw = 0, lh = 0;
    layout->get_pixel_size(lw, lh);
    cr->move_to((w - lw) / 2, (h - lh) / 2);
    layout->show_in_cairo_context(cr);
  }
  return true;
}

// ---- VqFilePaneHeader -------------------------------------------------------------------

VqFilePaneHeader::VqFilePaneHeader(const std::string& title, bool monoSubtitle)
    : VqFileBar(56, 16, 12, {false, true, false}),
      title_(title, VqType::heading.withSize(14)),
      subtitle_("", (monoSubtitle ? VqType::monoSmall : VqType::caption).withSize(12)) {
  // The base constructor has set up the row, with a hairline at the bottom and no fill. The text
  // column is the one child that expands, so it takes up what the tile and the actions leave.
  row().set_spacing(0);
  row().pack_start(tile_, false, false);
  tile_.set_margin_end(12);
  texts_.set_valign(Gtk::ALIGN_CENTER);
  title_.set_xalign(0);
  // A longer translation ("Απομακρυσμένος υπολογιστής") takes a second line
  // beside the actions rather than being cut; only a third is left out.
  title_.set_line_wrap(true);
  title_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  title_.set_lines(2);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_name("file-pane-title");
  subtitle_.set_xalign(0);
  subtitle_.set_ellipsize(Pango::ELLIPSIZE_END);
  subtitle_.set_margin_top(1);
  subtitle_.set_name("file-pane-subtitle");
  // Hidden until setSubtitle gets a text that is not empty; show_all on the window passes it by.
  subtitle_.set_no_show_all(true);
  texts_.pack_start(title_, false, false);
  texts_.pack_start(subtitle_, false, false);
  row().pack_start(texts_, true, true);
  actions_.set_valign(Gtk::ALIGN_CENTER);
  row().pack_start(actions_, false, false);
  // Called here even though the base constructor has run: while that runs, a virtual call reaches
  // VqFileBar::restyle and not this one, and the labels do not exist yet.
  restyle();
}

void VqFilePaneHeader::setSubtitle(const std::string& subtitle) {
  subtitle_.set_text(subtitle);
  subtitle_.set_visible(!subtitle.empty());
}

void VqFilePaneHeader::restyle() {
  const auto& p = paletteOf(*this);
  title_.setColor(p.text);
  subtitle_.setColor(p.textMuted);
  // This override replaces the base's restyle(), so it has to ask for the redraw of the hairline
  // itself.
  queue_draw();
}

// ---- VqPathBar, VqLocationBox, VqCrumbDivider, VqLocationInput ----------------------------

VqPathBar::VqPathBar() : VqFileBar(48, 8, 8, {false, true, false}) {
  row().set_spacing(6);
  leading_.set_valign(Gtk::ALIGN_CENTER);
  trailing_.set_valign(Gtk::ALIGN_CENTER);
  // Only the two button groups are packed here. setLocation adds the location later and moves it
  // to index 1, between them, so the leading group must stay the first child.
  row().pack_start(leading_, false, false);
  row().pack_end(trailing_, false, false);
}

VqLocationBox::VqLocationBox() {
  set_size_request(-1, 32);
  set_valign(Gtk::ALIGN_CENTER);
  followWindowTheme(*this);
  restyle();
}

void VqLocationBox::setEditing(bool editing) {
  // Repeated calls with the same value cost no restyle.
  if (editing == editing_) return;
  editing_ = editing;
  restyle();
}

void VqLocationBox::restyle() {
  const auto& p = paletteOf(*this);
  // Editing changes the border's width as well as its colour, from 1 to 1.5.
  setDecoration({p.surfaceSunken, editing_ ? p.focus : p.borderStrong, editing_ ? 1.5 : 1.0, 8, {}});
}

VqCrumb::VqCrumb(std::function<void()> onTap)
    : VqInteractive({std::move(onTap), {}, 6, true, {}}), icon_("folder", 15), label_("", VqType::small.withSize(13)) {
  // The crumb is put together empty: the "folder" glyph given to icon_ is only a start value,
  // replaced and shown or hidden by set().
  surface_.set_size_request(-1, 24);
  surface_.set_valign(Gtk::ALIGN_CENTER);
  surface_.setPadding(6, 0, 6, 0);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  icon_.set_margin_end(6);
  icon_.set_no_show_all(true);
  label_.set_valign(Gtk::ALIGN_CENTER);
  surface_.content().pack_start(icon_, false, false);
  surface_.content().pack_start(label_, false, false);
  label_.show();
  add(surface_);
  surface_.show();
  set_valign(Gtk::ALIGN_CENTER);
  // The builder gets three interaction flags, of which only hover changes the look. It captures
  // this, so it must not outlive the crumb.
  setBuilder([this](bool hovered, bool, bool) { build(hovered); });
}

void VqCrumb::set(const std::string& label, const std::string& icon, bool current) {
  label_.set_text(label);
  icon_.set_text(icon);
  icon_.set_visible(!icon.empty());
  current_ = current;
  // The base rebuilds on interaction, but a new label or current state is no such event, so the
  // look is refreshed here with the present hover state.
  build(hovered());
}

void VqCrumb::build(bool hovered) {
  const auto& p = paletteOf(*this);
  surface_.setDecoration({hovered ? p.hover : theme::kTransparent, theme::kTransparent, 0, 6, {}});
  icon_.setColor(current_ ? p.textSecondary : p.textMuted);
  label_.setStyle(VqType::small.withSize(13).withWeight(current_ ? 600 : 400));
  // The current folder keeps its colour under the mouse; only the other crumbs brighten on hover.
  label_.setColor(current_ ? p.text : (hovered ? p.textSecondary : p.textMuted));
}

VqCrumbDivider::VqCrumbDivider() : VqIcon("chevron_right", 16) {
  set_valign(Gtk::ALIGN_CENTER);
  followWindowTheme(*this);
  restyle();
}

void VqCrumbDivider::restyle() { setColor(paletteOf(*this).textDisabled); }

// The field belongs to the caller and is held by reference, so it has to live as long as this
// widget uses it.
VqLocationInput::VqLocationInput(const std::string& icon, Gtk::Entry& field, bool monospace)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), icon_(icon, 16), field_(field), monospace_(monospace) {
  icon_.set_margin_start(10);
  icon_.set_margin_end(8);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(icon_, false, false);
  field_.set_has_frame(false);
  pack_start(field_, true, true);
  css_ = Gtk::CssProvider::create();
  // Added to this one entry's style context, so the "entry" rules do not reach other fields. It is
  // added once; restyle() reloads the same provider, and theme changes do not pile up providers.
  field_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  followWindowTheme(*this);
  restyle();
}

void VqLocationInput::restyle() {
  const auto& p = paletteOf(*this);
  icon_.setColor(p.textMuted);
  // The font's declarations are joined directly to " color:" below, so the text from cssFont must
  // close its last declaration with a semicolon.
  const auto style = (monospace_ ? VqType::monoSmall : VqType::small).withSize(13);
  // No border nor fill of its own: the box around it draws them.
  css_->load_from_data("entry { background: transparent; border: none; box-shadow: none; min-height: 0;"
                       " padding-top: 8px; padding-bottom: 8px; " +
                       theme::cssFont(style) + " color: " + theme::cssColor(p.text) +
                       "; caret-color: " + theme::cssColor(p.accentText) + "; } entry placeholder { color: " +
                       theme::cssColor(p.textDisabled) + "; }");
}

// ---- VqFilePaneFooter -------------------------------------------------------------------

VqFilePaneFooter::VqFilePaneFooter()
    : VqFileBar(28, 16, 16, {true, false, false}),
      summary_("", VqType::caption),
      detail_("", VqType::caption.withWeight(500)) {
  summary_.set_xalign(0);
  summary_.set_ellipsize(Pango::ELLIPSIZE_END);
  detail_.set_xalign(1);
  detail_.set_no_show_all(true);
  // The summary expands and is shortened when space runs out, while the detail keeps its natural
  // width.
  row().pack_start(summary_, true, true);
  row().pack_start(detail_, false, false);
  restyle();
}

void VqFilePaneFooter::set(const std::string& summary, const std::string& detail) {
  summary_.set_text(summary);
  detail_.set_text(detail);
  // An empty detail is hidden rather than left as an empty label, so the summary gets the whole
  // width.
  detail_.set_visible(!detail.empty());
}

void VqFilePaneFooter::restyle() {
  const auto& p = paletteOf(*this);
  summary_.setColor(p.textMuted);
  detail_.setColor(p.textSecondary);
  queue_draw();
}

// ---- VqDropOverlay ----------------------------------------------------------------------

VqDropOverlay::VqDropOverlay(const std::string& title, const std::string& subtitle)
    : icon_("file_upload", 22), title_(title, VqType::heading), subtitle_(subtitle, VqType::small) {
  // The margin keeps the overlay 8 away from the edges of the area it is given, so its rounded
  // border stands free.
  set_margin_start(8);
  set_margin_end(8);
  set_margin_top(8);
  set_margin_bottom(8);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  tile_.set_size_request(48, 48);
  tile_.set_halign(Gtk::ALIGN_CENTER);
  icon_.set_halign(Gtk::ALIGN_CENTER);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  tile_.content().pack_start(icon_, true, true);
  column_.pack_start(tile_, false, false);
  title_.set_justify(Gtk::JUSTIFY_CENTER);
  title_.set_margin_top(16);
  subtitle_.set_justify(Gtk::JUSTIFY_CENTER);
  subtitle_.set_margin_top(4);
  column_.pack_start(title_, false, false);
  column_.pack_start(subtitle_, false, false);
  content().pack_start(column_, true, true);
  followWindowTheme(*this);
  restyle();
}

void VqDropOverlay::restyle() {
  const auto& p = paletteOf(*this);
  // At 0.94 the fill lets the pane behind show through faintly; the tile below uses the same
  // colour at full strength.
  setDecoration({p.surface.o(0.94), p.focus, 1.5, 10, {}});
  tile_.setDecoration({p.surface, p.border, 1, 10, theme::VqShadow::card(p)});
  icon_.setColor(p.accentText);
  title_.setColor(p.text);
  subtitle_.setColor(p.textMuted);
}

// ---- VqSpinnerArc, VqFileListLoading, VqFileListEmpty ---------------------------------------

VqSpinnerArc::VqSpinnerArc(int size, double inset, Color VqPalette::*role) : inset_(inset), role_(role) {
  set_size_request(size, size);
  set_valign(Gtk::ALIGN_CENTER);
}

VqSpinnerArc::~VqSpinnerArc() {
  // Covers a widget destroyed while its callback is still installed; after an unmap the id is
  // already 0.
  if (tick_ && gobj()) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
}

// The tick runs only while the widget is mapped, so a hidden spinner causes no redraws. The check
// on tick_ prevents a second callback, whose id would overwrite the first and leave that one
// running.
void VqSpinnerArc::on_map() {
  Gtk::DrawingArea::on_map();
  if (!tick_) tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(gobj()), redrawTick, nullptr, nullptr);
}

void VqSpinnerArc::on_unmap() {
  if (tick_ && gobj()) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
  // Back to 0 so that the next on_map installs a new callback and the destructor does not use the
  // old id.
  tick_ = 0;
  Gtk::DrawingArea::on_unmap();
}

bool VqSpinnerArc::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The arc is not a themed widget: it looks up its colour on every draw, through the palette
  // member given at construction.
  drawSpinner(cr, get_allocated_width(), get_allocated_height(), inset_, paletteOf(*this).*role_);
  return true;
}

VqFileListLoading::VqFileListLoading(const std::string& label)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10),
      spinner_(14, 0, &VqPalette::textMuted),
      label_(label, VqType::small) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  pack_start(spinner_, false, false);
  pack_start(label_, false, false);
  followWindowTheme(*this);
  restyle();
}

void VqFileListLoading::restyle() {
  label_.setColor(paletteOf(*this).textMuted);
  // The spinner does not follow the theme itself, so this row asks for its redraw.
  spinner_.queue_draw();
}

VqFileListEmpty::VqFileListEmpty()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), icon_("folder_open", 28), label_("", VqType::small) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  icon_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(icon_, false, false);
  pack_start(label_, false, false);
  followWindowTheme(*this);
  restyle();
}

void VqFileListEmpty::set(const std::string& icon, const std::string& text) {
  icon_.set_text(icon);
  label_.set_text(text);
}

void VqFileListEmpty::restyle() {
  const auto& p = paletteOf(*this);
  icon_.setColor(p.textDisabled);
  label_.setColor(p.textMuted);
}

// ---- VqProgressBar ----------------------------------------------------------------------

VqProgressBar::VqProgressBar(double value, Color VqPalette::*color)
    : value_(std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0)), color_(color) {
  // The value is fixed by now, in 0 to 1. NaN is caught before the clamp because it fails every
  // comparison and would pass through it unchanged; it becomes 0, while 1.3 becomes 1.
  set_size_request(-1, 4);
  set_valign(Gtk::ALIGN_CENTER);
  followWindowTheme(*this);
}

bool VqProgressBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  paintDecoration(cr, 0, 0, w, h, {p.active, theme::kTransparent, 0, 2, {}});
  // The filled part lies over the track: at 0.25 a bar 200 wide is filled for 50. At 0 it is left
  // out, as it would have no width.
  if (value_ > 0) paintDecoration(cr, 0, 0, w * value_, h, {p.*color_, theme::kTransparent, 0, 2, {}});
  return true;
}

// ---- VqTransferCard ---------------------------------------------------------------------

TransferStateLook transferStateLook(VqTransferState state) {
  // Running leaves the switch for the empty icon below, and the card makes no icon for it. With no
  // default branch, a compiler can warn when a new state is not handled.
  switch (state) {
    case VqTransferState::waiting: return {"schedule", &VqPalette::textMuted};
    case VqTransferState::paused: return {"pause", &VqPalette::warning};
    case VqTransferState::done: return {"check", &VqPalette::success};
    case VqTransferState::cancelled: return {"block", &VqPalette::textMuted};
    case VqTransferState::error: return {"error_outline", &VqPalette::danger};
    case VqTransferState::running: break;
  }
  return {"", &VqPalette::textMuted};
}

namespace {
const char* kindGlyph(VqTransferKind k) {
  switch (k) {
    case VqTransferKind::upload: return "north_east";
    case VqTransferKind::download: return "south_west";
    case VqTransferKind::remove: break;
  }
  return "delete_outline";
}
}  // namespace

// Members are initialised in the order the class declares them, and data_ comes first. The icon
// and labels read data_, as the parameter has been moved from by then; declaring data_ after them
// would make them read an object not yet built.
VqTransferCard::VqTransferCard(Data data, const std::vector<Gtk::Widget*>& actions)
    : VqSurface(Gtk::ORIENTATION_VERTICAL),
      data_(std::move(data)),
      kindIcon_(kindGlyph(data_.kind), 16),
      name_(models::transferBaseName(data_.path), VqType::small.withSize(13).withWeight(500)),
      status_(data_.status, VqType::caption) {
  setPadding(12, 12, 8, 12);
  // Boxes that are only layout are managed, so their parent destroys them. The parts that
  // restyle() recolours are members instead.
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  kindTile_.set_size_request(30, 30);
  kindTile_.set_valign(Gtk::ALIGN_START);
  kindIcon_.set_halign(Gtk::ALIGN_CENTER);
  kindIcon_.set_valign(Gtk::ALIGN_CENTER);
  kindTile_.content().pack_start(kindIcon_, true, true);
  top->pack_start(kindTile_, false, false);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  texts->set_margin_start(10);
  texts->set_margin_top(1);
  name_.set_xalign(0);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.set_tooltip_text(data_.tooltip);
  name_.set_name("transfer-card-title");
  texts->pack_start(name_, false, false);
  auto* statusRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  statusRow->set_margin_top(2);
  // stateIcon_ stays null for a running transfer, and restyle() checks for that.
  if (data_.state != VqTransferState::running) {
    stateIcon_ = std::make_unique<VqIcon>(transferStateLook(data_.state).icon, 13);
    stateIcon_->set_margin_end(4);
    stateIcon_->set_name("transfer-card-state-icon");
    statusRow->pack_start(*stateIcon_, false, false);
  }
  status_.set_xalign(0);
  status_.set_ellipsize(Pango::ELLIPSIZE_END);
  status_.set_name("transfer-card-status");
  statusRow->pack_start(status_, true, true);
  texts->pack_start(*statusRow, false, false);
  top->pack_start(*texts, true, true);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  buttons->set_margin_start(4);
  buttons->set_valign(Gtk::ALIGN_START);
  // The buttons come from the caller and are dereferenced unchecked, so the list must hold no null
  // pointers.
  for (auto* a : actions) buttons->pack_start(*a, false, false);
  top->pack_start(*buttons, false, false);
  content().pack_start(*top, false, false);
  // The bar, percentage and speed stand or fall together with progress: a speed given without it
  // is not shown. The card has no setter for its data, so these parts do not change after
  // construction.
  if (data_.progress) {
    // A paused transfer gets the warning colour on its bar, matching its state icon.
    const bool paused = data_.state == VqTransferState::paused;
    bar_ = std::make_unique<VqProgressBar>(*data_.progress, paused ? &VqPalette::warning : &VqPalette::accent);
    bar_->set_name("transfer-card-progress");
    bar_->set_margin_top(10);
    bar_->set_margin_end(4);
    content().pack_start(*bar_, false, false);
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    line->set_margin_top(6);
    line->set_margin_end(4);
    percent_ = std::make_unique<VqLabel>(data_.percentText, VqType::monoSmall.withSize(12).withWeight(500));
    percent_->set_name("transfer-card-percent");
    line->pack_start(*percent_, false, false);
    if (data_.speedText) {
      speed_ = std::make_unique<VqLabel>(*data_.speedText, VqType::monoSmall.withSize(12));
      speed_->set_name("transfer-card-speed");
      line->pack_end(*speed_, false, false);
    }
    content().pack_start(*line, false, false);
  }
  followWindowTheme(*this);
  restyle();
}

void VqTransferCard::restyle() {
  const auto& p = paletteOf(*this);
  setDecoration({p.surface, p.border, 1, 10, theme::VqShadow::card(p)}, false);
  kindTile_.setDecoration({p.surfaceAlt, p.border, 1, 8, {}}, false);
  kindIcon_.setColor(p.textSecondary);
  name_.setColor(p.text);
  // Only a failed transfer colours its status text; the other states show theirs in the icon.
  status_.setColor(data_.state == VqTransferState::error ? p.danger : p.textMuted);
  if (stateIcon_) stateIcon_->setColor(p.*transferStateLook(data_.state).color);
  if (percent_) percent_->setColor(p.textSecondary);
  if (speed_) speed_->setColor(p.textMuted);
  if (bar_) bar_->queue_draw();
}

// ---- VqTransferPanel --------------------------------------------------------------------

VqTransferPanel::VqTransferPanel(const std::string& title)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      header_(56, 16, 16, {false, true, false}),
      icon_("swap_vert", 18),
      title_(title, VqType::heading.withSize(14)) {
  set_size_request(320, -1);
  set_app_paintable(true);
  icon_.set_margin_end(8);
  icon_.set_valign(Gtk::ALIGN_CENTER);
  header_.row().pack_start(icon_, false, false);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_valign(Gtk::ALIGN_CENTER);
  title_.set_name("transfer-panel-title");
  header_.row().pack_start(title_, true, true);
  pack_start(header_, false, false);
  pack_start(body_, true, true);
  followWindowTheme(*this);
  restyle();
}

// The badge is built anew for each count: the old one is taken out of the row and destroyed first,
// and a count of 0 or less leaves the header without one.
void VqTransferPanel::setCount(int count) {
  if (badge_) {
    header_.row().remove(*badge_);
    badge_.reset();
  }
  if (count <= 0) return;
  badge_ = std::make_unique<VqBadge>(std::to_string(count), theme::VqTone::neutral);
  badge_->set_name("transfer-panel-count");
  header_.row().pack_start(*badge_, false, false);
  // The panel may already be on screen, and a child added after show_all stays hidden until it is
  // shown itself.
  badge_->show();
}

void VqTransferPanel::restyle() {
  const auto& p = paletteOf(*this);
  icon_.setColor(p.textSecondary);
  title_.setColor(p.text);
  queue_draw();
}

// The canvas and the left hairline go first and the children over them. The header bar has no fill
// of its own, so the canvas colour shows behind its title.
bool VqTransferPanel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  setSourceColor(cr, p.canvas);
  cr->rectangle(0, 0, w, h);
  cr->fill();
  hairline(cr, p, 0, 0, 1, h);
  return Gtk::Box::on_draw(cr);
}

}  // namespace app::desktop
