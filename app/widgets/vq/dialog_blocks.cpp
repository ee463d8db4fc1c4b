/*
 * Builds the parts dialogs are made of and colours them from the palette of the window they sit
 * in. A constructor puts the child widgets together first; the colours come in a separate step,
 * restyle, which reads the palette and the widget's stored state and can run again at any time.
 * Setters such as setLevel and setItems store the new value and then call restyle, so a change of
 * state and a change of theme take the same path. The action bar and the busy bar read the palette
 * while drawing, so their restyle only asks for a redraw, and the link and the provider button
 * colour themselves in a builder that is told about hovering. Widgets handed over in Options go
 * through Gtk::manage, so the container they are packed in owns them.
 */
#include "widgets/vq/dialog_blocks.h"

#include <cmath>

#include "models/common/theme_style.h"
#include "models/common/vq_blocks.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

using theme::VqType;

namespace {

// The style comes in by value, so the shared type token the caller passes keeps its own weight.
theme::TextStyle withWeight(theme::TextStyle s, int weight) {
  s.weight = weight;
  return s;
}

theme::TextStyle withHeight(theme::TextStyle s, double height) {
  s.height = height;
  return s;
}

}  // namespace

// ---- VqDialogCard, VqDialogActionBar ------------------------------------------------

VqDialogCard::VqDialogCard(Gtk::Widget& content) {
  // One pixel on every side keeps the content off the border that restyle draws; the two widths
  // must change together.
  setPadding(1, 1, 1, 1);
  // The parameter hides the member function of the same name, hence `this->`.
  this->content().pack_start(content, true, true);
  followWindowTheme(*this);
  restyle();
}

void VqDialogCard::restyle() {
  const auto& p = paletteOf(*this);
  setDecoration({p.surface, p.isDark() ? p.borderStrong : p.border, 1, 12, theme::VqShadow::dialog(p)});
}

VqDialogActionBar::VqDialogActionBar() {
  // No restyle is needed at the end of this constructor, as the bar holds no colours: on_draw
  // looks them up each time.
  set_name("dialog-actions");
  row_.set_margin_start(20);
  row_.set_margin_end(20);
  row_.set_margin_top(12);
  row_.set_margin_bottom(12);
  pack_start(row_, true, true);
  followWindowTheme(*this);
}

bool VqDialogActionBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  // 12 - 1 = 11, so the fill follows the inner edge of the card's border; a new card radius needs
  // a new value here.
  const double r = 11;  // the card's radius less its border
  cr->save();
  cr->move_to(0, 0);
  cr->line_to(w, 0);
  // Each arc is joined to the point before it by a straight line, which gives the right and bottom
  // edges. For a bar of 400 by 60 the first arc turns around (389, 49) and ends at (389, 60), the
  // second runs from (11, 60) to (0, 49), and closing the path adds the left edge. The upper
  // corners stay square.
  cr->arc(w - r, h - r, r, 0, G_PI / 2);
  cr->arc(r, h - r, r, G_PI / 2, G_PI);
  cr->close_path();
  setSourceColor(cr, p.surfaceAlt);
  cr->fill();
  // A filled rectangle covers exactly the top pixel row; a 1-pixel stroke along y = 0 would lie
  // half outside the bar.
  cr->rectangle(0, 0, w, 1);
  setSourceColor(cr, p.border);
  cr->fill();
  cr->restore();
  // The base class draws the buttons, so it comes last; earlier, the fill would cover them.
  return Gtk::Box::on_draw(cr);
}

// ---- VqDialogIcon -------------------------------------------------------------------

VqDialogIcon::VqDialogIcon(const std::string& icon, theme::VqTone tone, int size, bool busy) : tone_(tone) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  // Exactly one of spinner_ and icon_ is made, and it stays so for the tile's life; restyle tests
  // both pointers for this reason. While busy the icon name is not used.
  if (busy) {
    spinner_ = std::make_unique<Gtk::Spinner>();
    // Rounded to whole pixels: a tile of 40 gives 17.6, so a spinner of 18, where the icon would
    // get 20.
    const int side = int(std::lround(0.44 * size));
    spinner_->set_size_request(side, side);
    spinner_->start();
    spinner_->set_halign(Gtk::ALIGN_CENTER);
    spinner_->set_valign(Gtk::ALIGN_CENTER);
    content().pack_start(*spinner_, true, true);
  } else {
    icon_ = std::make_unique<VqIcon>(icon, 0.5 * size);
    icon_->set_halign(Gtk::ALIGN_CENTER);
    icon_->set_valign(Gtk::ALIGN_CENTER);
    content().pack_start(*icon_, true, true);
  }
  content().set_size_request(size, size);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqDialogIcon::restyle() {
  const auto& p = paletteOf(*this);
  const auto c = theme::vqDialogIconColors(p, tone_);
  setDecoration({c.fill, c.border, 1, 8, {}});
  if (icon_) icon_->setColor(c.content);
  // A GTK spinner is drawn in its CSS text colour, so that is what gets overridden. It takes
  // accentText whatever the tone; only the fill and border around it follow the tone.
  if (spinner_) spinner_->override_color(Gdk::RGBA(theme::cssColor(p.accentText)));
}

// ---- VqMessageBody ------------------------------------------------------------------

VqMessageBody::VqMessageBody(Options o) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL) {
  set_halign(Gtk::ALIGN_START);
  if (!o.title.empty()) {
    title_ = std::make_unique<VqLabel>(o.title, VqType::title);
    title_->set_xalign(0);
    title_->set_line_wrap(true);
    // A word longer than the line breaks inside it rather than widen the box.
    title_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    title_->set_margin_bottom(6);
    title_->set_name("msgbox-title");
    column_.pack_start(*title_, Gtk::PACK_SHRINK);
  }
  if (o.content) column_.pack_start(*Gtk::manage(o.content), Gtk::PACK_SHRINK);
  // Packed before the column, so the tile stands to the left of the text. When busy without an
  // icon, the fallback name merely fills the argument, since a busy tile shows the spinner.
  if (!o.icon.empty() || o.busy) {
    tile_ = std::make_unique<VqDialogIcon>(o.icon.empty() ? "info_outline" : o.icon, o.tone, 40, o.busy);
    tile_->set_margin_end(16);
    pack_start(*tile_, Gtk::PACK_SHRINK);
    // The text's first line sits level with the middle of the tile.
    column_.set_margin_top(8);
  }
  pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

// Returns a managed label without a parent, fit to be passed as Options::content. It is given a
// palette member rather than a colour, and restyle below leaves it alone.
Gtk::Label* VqMessageBody::text(const std::string& message) {
  auto* l = Gtk::make_managed<VqPaletteLabel>(message, withHeight(VqType::body, 1.5), &theme::VqPalette::textSecondary);
  l->set_xalign(0);
  l->set_line_wrap(true);
  // Limits the natural width of the wrapping label, so a long message grows in lines instead of
  // widening the dialog.
  l->set_max_width_chars(56);
  return l;
}

void VqMessageBody::restyle() {
  if (title_) title_->setColor(paletteOf(*this).text);
}

// ---- VqDialogBusyBar ----------------------------------------------------------------

namespace {
// In microseconds, the unit of g_get_monotonic_time: one run of the segment takes 1.6 seconds.
constexpr double kBusyPeriodUs = 1.6e6;
}

VqDialogBusyBar::VqDialogBusyBar() {
  set_size_request(-1, 2);
  set_hexpand(true);
  // Asks for a redraw on every frame; returning true keeps the callback installed. The position is
  // worked out in on_draw, so this holds no state.
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    queue_draw();
    return true;
  });
  followWindowTheme(*this);
}

VqDialogBusyBar::~VqDialogBusyBar() {
  // The callback captures `this`, so it must not outlive the widget.
  if (tick_) remove_tick_callback(tick_);
}

bool VqDialogBusyBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double w = get_allocated_width(), h = get_allocated_height();
  // The clip rounds the ends of the track and also cuts the segment off where it enters and
  // leaves.
  roundedRectangle(cr, 0, 0, w, h, 2);
  cr->clip();
  setSourceColor(cr, p.border);
  cr->paint();
  // A segment a third of the track wide that runs across it and out.
  const double t = std::fmod(double(g_get_monotonic_time()), kBusyPeriodUs) / kBusyPeriodUs;
  // With w = 300 the segment is 100 wide and x goes from -100 at t = 0 through 100 at half time to
  // 300 at t = 1. Both ends are out of view, so the jump back to the start is not seen. As t comes
  // from the clock, skipped frames do not slow the run down.
  const double seg = w / 3;
  const double x = -seg + t * (w + seg);
  roundedRectangle(cr, x, 0, seg, h, 2);
  setSourceColor(cr, p.accent);
  cr->fill();
  return true;
}

// ---- VqDialogInput ------------------------------------------------------------------

VqDialogInput::VqDialogInput(Options o) : options_(std::move(o)) {
  set_hexpand(true);
  setPadding(12, 10, 12, 10);
  entry_.set_has_frame(false);
  entry_.set_hexpand(true);
  entry_.set_placeholder_text(options_.hint);
  entry_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  css_ = Gtk::CssProvider::create();
  // Attached once, one step above the application's own style sheets so that it wins over them;
  // restyle hands the same provider to styleBareEntry each time.
  entry_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  content().pack_start(entry_, true, true);
  if (options_.suffix) {
    options_.suffix->set_valign(Gtk::ALIGN_CENTER);
    options_.suffix->set_size_request(36, 32);
    content().pack_start(*Gtk::manage(options_.suffix), false, false);
  }
  // Returning false lets the entry go on to handle the focus event itself; returning true would
  // stop it there.
  entry_.signal_focus_in_event().connect([this](GdkEventFocus*) { restyle(); return false; }, false);
  entry_.signal_focus_out_event().connect([this](GdkEventFocus*) { restyle(); return false; }, false);
  // Focus events do not report a change of sensitivity, which also decides the outline; the state
  // flags do.
  entry_.signal_state_flags_changed().connect([this](Gtk::StateFlags) { restyle(); });
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqDialogInput::setError(bool hasError) {
  if (hasError_ == hasError) return;
  // Stored before restyle, which picks the outline from it.
  hasError_ = hasError;
  restyle();
}

void VqDialogInput::restyle() {
  const auto& p = paletteOf(*this);
  const auto line = theme::vqDialogInputOutline(p, hasError_, entry_.has_focus(), entry_.is_sensitive());
  setDecoration({p.surfaceSunken, line.color, line.width, 8, {}});
  auto style = options_.mono ? VqType::mono : VqType::body;
  // Zero is a real spacing and replaces the token's; only a negative value, such as the default
  // -1, keeps it.
  if (options_.letterSpacing >= 0) style.letterSpacing = options_.letterSpacing;
  styleBareEntry(css_, style, p, "0");
}

// ---- VqDialogField ------------------------------------------------------------------

VqDialogField::VqDialogField(Options o)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      options_(std::move(o)),
      label_(options_.label, withWeight(VqType::small, 500)),
      errorIcon_("error_outline", 14),
      error_("", VqType::caption),
      helper_(options_.helperText, VqType::caption) {
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  // The label takes the spare width, which pushes the trailing view to the right end and lets a
  // long label wrap before reaching it.
  head_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  if (options_.trailing) {
    options_.trailing->set_valign(Gtk::ALIGN_CENTER);
    head_.pack_end(*Gtk::manage(options_.trailing), Gtk::PACK_SHRINK);
  }
  head_.set_margin_bottom(6);
  pack_start(head_, Gtk::PACK_SHRINK);
  if (options_.field) pack_start(*Gtk::manage(options_.field), Gtk::PACK_SHRINK);
  errorIcon_.set_valign(Gtk::ALIGN_START);
  errorIcon_.set_margin_top(1);
  error_.set_xalign(0);
  error_.set_line_wrap(true);
  error_.set_selectable(true);
  // Making a label selectable also makes it focusable, so this has to follow set_selectable; it
  // keeps Tab from stopping at the error text.
  error_.set_can_focus(false);
  if (!options_.errorName.empty()) error_.set_name(options_.errorName);
  errorRow_.pack_start(errorIcon_, Gtk::PACK_SHRINK);
  errorRow_.pack_start(error_, Gtk::PACK_EXPAND_WIDGET);
  errorRow_.set_margin_top(6);
  helper_.set_xalign(0);
  helper_.set_line_wrap(true);
  helper_.set_margin_top(6);
  pack_start(errorRow_, Gtk::PACK_SHRINK);
  pack_start(helper_, Gtk::PACK_SHRINK);
  show_all_children();
  // The order matters. show_all_children first shows everything, the error icon included, which
  // setError never shows by itself. Only then are these three exempted, so that a later show_all
  // from a parent cannot bring back what setError has hidden. Exempted earlier, the row would be
  // skipped and its icon would stay hidden.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&errorRow_, &error_, &helper_}) w->set_no_show_all(true);
  setError(options_.errorText);
  followWindowTheme(*this);
  restyle();
}

// At most one of the two lines under the field is visible. With a helper text set, "Required"
// shows the error row and hides the helper, and an empty text swaps them back; with neither text
// both are hidden and take no space.
void VqDialogField::setError(const std::string& text) {
  error_.set_text(text);
  error_.set_visible(!text.empty());
  errorRow_.set_visible(!text.empty());
  helper_.set_visible(text.empty() && !options_.helperText.empty());
}

void VqDialogField::restyle() {
  const auto& p = paletteOf(*this);
  label_.setColor(p.text);
  errorIcon_.setColor(p.danger);
  error_.setColor(p.danger);
  helper_.setColor(p.textMuted);
  // The trailing view's default text style.
  if (auto* l = dynamic_cast<VqLabel*>(options_.trailing)) {
    // Reached only for a VqLabel: a field without a trailing view fails the cast, and any other
    // kind of widget keeps its own look. The pointer is read at each restyle, so the trailing
    // widget has to live as long as the field.
    l->setStyle(VqType::caption);
    l->setColor(p.textMuted);
  }
}

// ---- VqRuleList ---------------------------------------------------------------------

// The met and unmet icons sit in a stack so a change of the flag cross-fades
// between them over 120 ms instead of swapping the glyph at once.
struct VqRuleList::Entry {
  // Declared first and so destroyed last, after the widgets packed into it. All of them are plain
  // members, not managed, so they go when the entry goes.
  Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Stack icons;
  VqIcon met{"check_circle", 14};
  VqIcon unmet{"radio_button_unchecked", 14};
  VqLabel label{"", VqType::caption};
};

VqRuleList::VqRuleList(std::string namePrefix) : prefix_(std::move(namePrefix)) {
  set_selection_mode(Gtk::SELECTION_NONE);
  set_column_spacing(16);
  set_row_spacing(6);
  set_homogeneous(false);
  set_max_children_per_line(8);
  set_can_focus(false);
  followWindowTheme(*this);
}

void VqRuleList::setItems(const std::vector<Item>& items) {
  // Widgets are rebuilt only when the number of rules changes. With the same number they are
  // reused, even for new labels, and this is what lets a flag that flips cross-fade; fresh widgets
  // would have nothing to fade from.
  if (items.size() != entries_.size()) {
    // The rows are the entries' own; the places the list made for them go
    // with them.
    entries_.clear();
    dropChildren(*this);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto e = std::make_unique<Entry>();
      e->icons.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
      e->icons.set_transition_duration(120);
      e->icons.add(e->met, "met");
      e->icons.add(e->unmet, "unmet");
      e->icons.set_valign(Gtk::ALIGN_CENTER);
      e->row.pack_start(e->icons, Gtk::PACK_SHRINK);
      e->row.pack_start(e->label, Gtk::PACK_SHRINK);
      add(e->row);
      // The flow box wraps each added row in a child of its own, which can take the focus; without
      // this Tab would stop at every rule.
      if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(e->row.get_parent())) child->set_can_focus(false);
      // Moving the pointer leaves the Entry where it is, so the addresses GTK holds of its widgets
      // stay valid.
      entries_.push_back(std::move(e));
    }
    // Has to come before restyle: a stack only switches to a child that is itself visible.
    show_all_children();
  }
  items_ = items;
  restyle();
}

void VqRuleList::restyle() {
  const auto& p = paletteOf(*this);
  // Bounded by both lengths, because entries_ and items_ differ in size from the rebuild in
  // setItems until items_ is assigned.
  for (std::size_t i = 0; i < entries_.size() && i < items_.size(); ++i) {
    auto& e = *entries_[i];
    const auto& item = items_[i];
    // Both icons are coloured whatever the flag says, since both are on screen during a fade.
    const auto metStyle = theme::vqRuleStyle(p, true);
    const auto unmetStyle = theme::vqRuleStyle(p, false);
    const auto& style = item.met ? metStyle : unmetStyle;
    e.met.set_text(metStyle.icon);
    e.met.setColor(metStyle.iconColor);
    e.unmet.set_text(unmetStyle.icon);
    e.unmet.setColor(unmetStyle.iconColor);
    e.icons.set_visible_child(item.met ? "met" : "unmet");
    e.label.set_text(item.label);
    e.label.setColor(style.label);
    // The name follows the state: with the prefix "rule-", the key "length" gives
    // "rule-length-unmet" and, once met, "rule-length-met". A lookup by name must therefore expect
    // the right state.
    e.row.set_name(prefix_ + (item.key.empty() ? item.label : item.key) + (item.met ? "-met" : "-unmet"));
    // A screen reader says the rule where it stands in the list.
    if (auto* child = e.row.get_parent(); child && child->get_accessible()) child->get_accessible()->set_name(item.label);
  }
}

}  // namespace app::desktop

namespace app::desktop {

// ---- VqDialogProgress ---------------------------------------------------------------

VqDialogProgress::VqDialogProgress(const std::string& message)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 14), label_(message, VqType::bodyStrong) {
  set_halign(Gtk::ALIGN_START);
  spinner_.set_size_request(18, 18);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.start();
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  // Without a limit the natural width would be that of the whole message on one line.
  label_.set_max_width_chars(48);
  pack_start(spinner_, Gtk::PACK_SHRINK);
  pack_start(label_, Gtk::PACK_SHRINK);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqDialogProgress::restyle() {
  const auto& p = paletteOf(*this);
  spinner_.override_color(Gdk::RGBA(theme::cssColor(p.accentText)));
  label_.setColor(p.text);
}

// ---- VqStrengthMeter ----------------------------------------------------------------

class VqStrengthMeter::Segments : public Gtk::DrawingArea {
 public:
  Segments() : colors_(*this, std::chrono::milliseconds(180)) {
    set_size_request(-1, 4);
    set_hexpand(true);
    set_valign(Gtk::ALIGN_CENTER);
    // The animation redraws only this area at each step, not the label beside it.
    colors_.onUpdate = [this] { queue_draw(); };
  }
  void setColors(const theme::Color (&c)[3]) { colors_.animateTo({c[0], c[1], c[2]}); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Two gaps lie between three segments: a width of 308 gives (308 - 8) / 3 = 100, at 0, 104 and
    // 208. Below 8 pixels the result is negative, which is why the drawing clamps it to 0.
    const double gap = 4, w = (get_allocated_width() - 2 * gap) / 3, h = get_allocated_height();
    const auto& c = colors_.current();
    for (std::size_t n = 0; n < 3 && n < c.size(); ++n) {
      roundedRectangle(cr, double(n) * (w + gap), 0, std::max(w, 0.0), h, 2);
      setSourceColor(cr, c[n]);
      cr->fill();
    }
    return true;
  }

 private:
  ColorAnimation colors_;
};

VqStrengthMeter::VqStrengthMeter()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      segments_(std::make_unique<Segments>()),
      label_("", withWeight(VqType::caption, 500)) {
  // A minimum width, so the segments keep their length while the word changes, as long as it fits
  // in 64 pixels.
  label_.set_size_request(64, -1);
  label_.set_xalign(1);
  label_.set_single_line_mode(true);
  pack_start(*segments_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(label_, Gtk::PACK_SHRINK);
  show_all_children();
  if (auto acc = get_accessible()) acc->set_role(Atk::ROLE_LEVEL_BAR);
  followWindowTheme(*this);
  restyle();
}

// The level is stored as given, and vqStrengthStyle decides what each value looks like. The word
// also goes to the accessible, because the box itself has no text to be named by.
void VqStrengthMeter::setLevel(int level, const std::string& label) {
  level_ = level;
  label_.set_text(label);
  if (auto acc = get_accessible()) {
    acc->set_name(label);
    acc->set_description(label);
  }
  restyle();
}

void VqStrengthMeter::restyle() {
  const auto s = theme::vqStrengthStyle(paletteOf(*this), level_);
  segments_->setColors(s.segments);
  label_.setColor(s.label);
}

// ---- VqCheckRow ---------------------------------------------------------------------

VqCheckRow::VqCheckRow(const std::string& label, bool value)
    : label_(label, VqType::small), box_(*this, std::chrono::milliseconds(120)) {
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  add(label_);
  // Set before the toggled handler is connected, so the starting value does not run restyle on a
  // half-built row.
  set_active(value);
  set_halign(Gtk::ALIGN_START);
  // GTK's own indicator keeps its place (16 pixels and a 10-pixel gap) but
  // is drawn here; 4 pixels above and below the row.
  css_ = Gtk::CssProvider::create();
  css_->load_from_data(
      "checkbutton { padding: 4px 2px 4px 0; }"
      "checkbutton check { min-width: 16px; min-height: 16px; margin: 0 10px 0 0; padding: 0;"
      " -gtk-icon-source: none; background: none; border: none; box-shadow: none; outline: none; }");
  get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  box_.onUpdate = [this] { queue_draw(); };
  signal_toggled().connect([this] { restyle(); });
  // Catches the row turning sensitive or insensitive, which changes both the label and the box.
  signal_state_flags_changed().connect([this](Gtk::StateFlags) { restyle(); });
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqCheckRow::restyle() {
  const auto& p = paletteOf(*this);
  // hovered_ is not cleared when the row becomes insensitive, so it is masked here.
  const auto c = theme::vqCheckBoxColors(p, get_active(), hovered_ && is_sensitive());
  // The order fill, border, tick is what on_draw relies on when it reads the colours by index.
  box_.animateTo({c.fill, c.border, get_active() ? c.content : theme::Color(c.content.o(0))});
  label_.setColor(is_sensitive() ? p.textSecondary : p.textDisabled);
}

bool VqCheckRow::on_enter_notify_event(GdkEventCrossing* event) {
  hovered_ = true;
  restyle();
  return Gtk::CheckButton::on_enter_notify_event(event);
}

bool VqCheckRow::on_leave_notify_event(GdkEventCrossing* event) {
  // An inferior crossing means the pointer went into a child window and is still within the row,
  // so the hover stays.
  if (event->detail != GDK_NOTIFY_INFERIOR) hovered_ = false;
  restyle();
  return Gtk::CheckButton::on_leave_notify_event(event);
}

bool VqCheckRow::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& p = paletteOf(*this);
  const double h = get_allocated_height();
  const auto& c = box_.current();
  // The base class's drawing is not called, so GTK's own focus mark does not appear and the ring
  // is painted here.
  if (has_visible_focus()) {
    Decoration ring;
    ring.border = p.focus;
    ring.borderWidth = 2;
    ring.radius = 6;
    paintDecoration(cr, 0, 0, get_allocated_width(), h, ring);
  }
  if (c.size() == 3) {
    // Rounded so the box starts on a whole pixel: a height of 25 gives 4.5, so 5.
    const double side = 16, x = 0, y = std::round((h - side) / 2);
    // Inset by half the 1.2-pixel line, since a stroke lies half on each side of its path: 0.6 +
    // 14.8 + 0.6 = 16, the full side.
    roundedRectangle(cr, x + 0.6, y + 0.6, side - 1.2, side - 1.2, 4);
    setSourceColor(cr, c[0]);
    // Keeps the path, which the stroke below uses again.
    cr->fill_preserve();
    setSourceColor(cr, c[1]);
    cr->set_line_width(1.2);
    cr->stroke();
    // The rounded check glyph at 13 pixels, drawn as its stroke.
    cr->save();
    setSourceColor(cr, c[2]);
    cr->set_line_width(1.8);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    // Drawn whether the row is checked or not; the third colour alone tells the states apart,
    // which lets the tick animate along with the box.
    cr->move_to(x + 4.2, y + 8.3);
    cr->line_to(x + 6.9, y + 10.9);
    cr->line_to(x + 11.9, y + 5.4);
    cr->stroke();
    cr->restore();
  }
  // The label has to be drawn explicitly, as the base class that would do it is not called.
  if (auto* child = get_child()) propagate_draw(*child, cr);
  return true;
}

// ---- VqTextLink ---------------------------------------------------------------------

VqTextLink::VqTextLink(const std::string& label, std::function<void()> onPressed)
    : VqInteractive({std::move(onPressed), {}, 6, true, label}), label_(label, withWeight(VqType::small, 500)) {
  label_.set_margin_start(2);
  label_.set_margin_end(2);
  label_.set_margin_top(2);
  label_.set_margin_bottom(2);
  set_halign(Gtk::ALIGN_START);
  add(label_);
  show_all_children();
  // The flags after `hovered` are ignored, so the link looks the same in those states.
  setBuilder([this](bool hovered, bool, bool) {
    const auto& p = paletteOf(*this);
    auto style = withWeight(VqType::small, 500);
    label_.setStyle(style);
    label_.setColor(p.accentText);
    // Underlined in its own colour while the pointer is over it.
    auto attrs = label_.get_attributes();
    auto line = Pango::Attribute::create_attr_underline(hovered ? Pango::UNDERLINE_SINGLE : Pango::UNDERLINE_NONE);
    // Read after the style and colour are set, the attributes keep what those put there; change
    // replaces only an earlier underline. That is also why the plain state sets UNDERLINE_NONE
    // instead of skipping the step.
    attrs.change(line);
    label_.set_attributes(attrs);
  });
}

// ---- VqOrDivider --------------------------------------------------------------------

VqOrDivider::VqOrDivider(const std::string& label)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), label_(label, VqType::caption) {
  for (auto* line : {&left_, &right_}) {
    line->set_size_request(-1, 1);
    line->set_valign(Gtk::ALIGN_CENTER);
    // The colour is looked up at each draw, so after a theme change restyle only needs to queue a
    // redraw of the lines.
    line->signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
      setSourceColor(cr, paletteOf(*this).border);
      cr->paint();
      return true;
    });
  }
  label_.set_margin_start(12);
  label_.set_margin_end(12);
  // The two lines share what the label leaves.
  pack_start(left_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(right_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  followWindowTheme(*this);
  restyle();
}

void VqOrDivider::restyle() {
  label_.setColor(paletteOf(*this).textMuted);
  left_.queue_draw();
  right_.queue_draw();
}

// ---- VqProviderButton ---------------------------------------------------------------

VqProviderButton::VqProviderButton(Options o)
    : VqInteractive({o.onPressed, {}, 8, true, o.label}), options_(std::move(o)), label_(options_.label, VqType::button) {
  // The base is initialised before options_, so it copies the action and the label out of `o`
  // before the move empties it. label_ then reads options_, which must stay declared ahead of it.
  frame_.set_size_request(-1, 40);
  frame_.setPadding(14, 0, 14, 0);
  auto& row = frame_.content();
  auto* logo = Gtk::make_managed<Gtk::Box>();
  logo->set_size_request(20, 20);
  logo->set_valign(Gtk::ALIGN_CENTER);
  // An image wins over a glyph name; with neither, the "login" glyph is shown. Only one of image_
  // and icon_ is ever made.
  if (options_.image) {
    image_ = std::make_unique<Gtk::Image>(options_.image);
    image_->set_name("vq-button-image");
    logo->set_center_widget(*image_);
  } else {
    icon_ = std::make_unique<VqIcon>(options_.icon.empty() ? "login" : options_.icon, 18);
    logo->set_center_widget(*icon_);
  }
  // An image cannot be recoloured the way a glyph can, so the whole logo box is faded. This is set
  // once, as the action does not change later.
  if (!options_.onPressed) logo->set_opacity(0.4);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  label_.set_valign(Gtk::ALIGN_CENTER);
  // As wide as the logo box: in a row of 212 the label spans 20 to 192, so its middle is at 106,
  // that of the row.
  balance_.set_size_request(20, 20);
  row.pack_start(*logo, Gtk::PACK_SHRINK);
  row.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  row.pack_start(balance_, Gtk::PACK_SHRINK);
  tooltipWhileCut(label_, *this, options_.label);
  set_hexpand(true);
  add(frame_);
  show_all_children();
  setBuilder([this](bool hovered, bool, bool) { build(hovered); });
}

void VqProviderButton::build(bool hovered) {
  const auto& p = paletteOf(*this);
  // Without an action hovering changes nothing, so the button does not look as if it could be
  // pressed.
  const bool live = bool(options_.onPressed);
  Decoration d;
  d.fill = hovered && live ? p.hover : p.surface;
  d.border = hovered && live ? p.textMuted : p.borderStrong;
  d.borderWidth = 1;
  d.radius = 8;
  frame_.setDecoration(d);
  label_.setColor(live ? p.text : p.textDisabled);
  // Null when an image is shown, which keeps its own colours.
  if (icon_) icon_->setColor(live ? p.textSecondary : p.textDisabled);
}

}  // namespace app::desktop
