#include "widgets/vq/cm_blocks.h"

#include <cmath>

namespace app::desktop {

using theme::Color;
using theme::VqType;

// ---- VqTabChip ------------------------------------------------------------------------------------

VqTabChip::VqTabChip(Gtk::Widget& child, int height, Color selectedColor) : selectedColor_(selectedColor) {
  set_margin_top(4);
  set_size_request(-1, height);
  setPadding(10, 0, 6, 0);
  content().pack_start(child, Gtk::PACK_EXPAND_WIDGET);
  followWindowTheme(*this);
  restyle();
}

void VqTabChip::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  restyle();
}

void VqTabChip::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  restyle();
}

void VqTabChip::restyle() {
  const auto& p = paletteOf(*this);
  Decoration d;
  d.fill = selected_ ? selectedColor_ : hovered_ ? p.hover : theme::kTransparent;
  d.radius = 0;  // the rounded top is drawn in on_draw
  setDecoration(d);
  queue_draw();
}

bool VqTabChip::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Rounded top corners (radius 6), square bottom; the selected tab has a
  // border on top, left and right and opens into the page below.
  const double w = get_allocated_width(), h = get_allocated_height(), r = 6;
  const Decoration d = drawnDecoration();
  auto path = [&](double inset) {
    cr->begin_new_path();
    cr->move_to(inset, h);
    cr->line_to(inset, r);
    cr->arc(r, r, r - inset, M_PI, 1.5 * M_PI);
    cr->arc(w - r, r, r - inset, 1.5 * M_PI, 2 * M_PI);
    cr->line_to(w - inset, h);
  };
  if (d.fill.alpha() > 0) {
    path(0);
    cr->close_path();
    setSourceColor(cr, d.fill);
    cr->fill();
  }
  if (selected_) {
    path(0.5);
    setSourceColor(cr, paletteOf(*this).border);
    cr->set_line_width(1);
    cr->stroke();
  }
  return Gtk::Box::on_draw(cr);
}

// ---- VqCmHeader -----------------------------------------------------------------------------------

VqCmHeader::VqCmHeader(Options options) : options_(std::move(options)) {
  setPadding(16, 14, 10, 14);
  content().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);

  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  eyebrow_ = std::make_unique<VqEyebrow>(options_.eyebrow);
  eyebrow_->set_xalign(0);
  top->pack_start(*eyebrow_, Gtk::PACK_EXPAND_WIDGET);
  if (options_.trailing) top->pack_end(*options_.trailing, Gtk::PACK_SHRINK);
  column_.pack_start(*top, Gtk::PACK_SHRINK);

  auto* who = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  who->set_margin_top(10);
  if (options_.avatar) {
    who->pack_start(*options_.avatar, Gtk::PACK_SHRINK);
  } else {
    defaultAvatar_ = std::make_unique<VqAvatar>(options_.name);
    who->pack_start(*defaultAvatar_, Gtk::PACK_SHRINK);
  }
  auto* names = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  name_ = std::make_unique<VqLabel>(options_.name, VqType::title.withSize(17));
  name_->set_xalign(0);
  name_->set_ellipsize(Pango::ELLIPSIZE_END);
  id_ = std::make_unique<VqLabel>(options_.id, VqType::mono.withSize(13.5));
  showLeftToRight(*id_, *this);
  id_->set_selectable(true);
  id_->set_can_focus(false);
  names->pack_start(*name_, Gtk::PACK_SHRINK);
  names->pack_start(*id_, Gtk::PACK_SHRINK);
  names->set_valign(Gtk::ALIGN_CENTER);
  who->pack_start(*names, Gtk::PACK_EXPAND_WIDGET);
  column_.pack_start(*who, Gtk::PACK_SHRINK);

  if (!options_.tags.empty()) {
    tagBox_ = Gtk::manage(new Gtk::FlowBox());
    tagBox_->set_selection_mode(Gtk::SELECTION_NONE);
    tagBox_->set_column_spacing(6);
    tagBox_->set_row_spacing(6);
    tagBox_->set_margin_top(10);
    tagBox_->set_homogeneous(false);
    // The tags are read, not pressed: no stop for the keyboard.
    common::focusSkipsFlowWrappers(*tagBox_);
    for (const auto& t : options_.tags) {
      auto chip = std::make_unique<VqSurface>();
      chip->setPadding(8, 3, 8, 3);
      chip->set_size_request(-1, 22);
      auto label = std::make_unique<VqLabel>(t, VqType::caption.withWeight(500));
      chip->content().pack_start(*label, Gtk::PACK_SHRINK);
      chip->set_halign(Gtk::ALIGN_START);
      tagBox_->add(*chip);
      chips_.push_back(std::move(chip));
      chipLabels_.push_back(std::move(label));
    }
    column_.pack_start(*tagBox_, Gtk::PACK_SHRINK);
  }

  divider_.set_size_request(-1, 1);
  divider_.set_margin_top(12);
  divider_.set_margin_bottom(10);
  divider_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    setSourceColor(cr, paletteOf(*this).panelBorder);
    cr->paint();
    return true;
  });
  column_.pack_start(divider_, Gtk::PACK_SHRINK);

  auto* statusRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 9));
  dot_ = std::make_unique<VqStatusDot>(options_.status, 7, true);
  dot_->set_valign(Gtk::ALIGN_CENTER);
  status_ = std::make_unique<VqLabel>(options_.statusText, VqType::small);
  status_->set_xalign(0);
  status_->set_line_wrap(true);
  status_->set_lines(2);
  status_->set_ellipsize(Pango::ELLIPSIZE_END);
  statusRow->pack_start(*dot_, Gtk::PACK_SHRINK);
  statusRow->pack_start(*status_, Gtk::PACK_EXPAND_WIDGET);
  if (options_.timer) statusRow->pack_end(*options_.timer, Gtk::PACK_SHRINK);
  column_.pack_start(*statusRow, Gtk::PACK_SHRINK);

  followWindowTheme(*this);
  restyle();
}

void VqCmHeader::restyle() {
  const auto& p = paletteOf(*this);
  Decoration d;
  d.fill = p.panel;
  d.radius = 10;
  setDecoration(d);
  // The eyebrow restyles itself with the theme: it keeps to the panel's role.
  eyebrow_->followPalette(&theme::VqPalette::panelTextMuted);
  name_->setColor(p.panelText);
  id_->setColor(p.panelTextMuted);
  status_->setColor(p.panelText);
  for (auto& chip : chips_) {
    Decoration c;
    c.border = theme::kWhite.o(0.16);
    c.borderWidth = 1;
    c.radius = 6;
    chip->setDecoration(c);
  }
  for (auto& l : chipLabels_) l->setColor(p.panelText);
}

// ---- VqPermissionGrid -------------------------------------------------------------------------------

struct VqPermissionGrid::Tile {
  VqPermission permission;
  bool editable;
  VqInteractive box;
  VqSurface surface;
  Gtk::Overlay overlay;
  VqIcon icon;
  Gtk::DrawingArea dot;
  Color dotColor = theme::kTransparent;

  Tile(VqPermission p, bool edit, const std::string& tooltip)
      : permission(std::move(p)),
        editable(edit),
        box(VqInteractive::Options{.borderRadius = 8, .focusable = true, .semanticLabel = permission.label}),
        icon(permission.icon, 19) {
    if (editable && permission.onChanged) {
      box.setActions([this] { permission.onChanged(!permission.enabled); });
    }
    // The tile is named by the permission and says whether it is granted.
    box.setToggled(permission.enabled);
    box.set_tooltip_text(tooltip);
    box.set_has_tooltip(true);
    surface.set_size_request(-1, 44);
    icon.set_halign(Gtk::ALIGN_CENTER);
    icon.set_valign(Gtk::ALIGN_CENTER);
    surface.content().pack_start(icon, Gtk::PACK_EXPAND_WIDGET);
    overlay.add(surface);
    dot.set_size_request(6, 6);
    dot.set_halign(Gtk::ALIGN_END);
    dot.set_valign(Gtk::ALIGN_START);
    dot.set_margin_top(5);
    dot.set_margin_end(5);
    overlay.add_overlay(dot);
    dot.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
      cr->arc(3, 3, 3, 0, 2 * M_PI);
      setSourceColor(cr, dotColor);
      cr->fill();
      return true;
    });
    box.add(overlay);
    box.setBuilder([this](bool hovered, bool, bool) { style(hovered); });
  }

  void style(bool hovered) {
    const auto& p = paletteOf(box);
    Decoration d;
    d.radius = 8;
    d.fill = permission.enabled ? p.surface : hovered ? p.hover : p.surfaceAlt;
    if (permission.enabled) {
      d.border = editable ? p.accent : p.accent.o(0.5);
      d.borderWidth = 1.5;
    } else {
      d.border = p.border;
      d.borderWidth = 1;
    }
    surface.setDecoration(d);
    icon.setColor(permission.enabled ? (editable ? p.accentText : p.accentText.o(0.55)) : p.textDisabled);
    dotColor = permission.enabled ? p.accent : p.borderStrong;
    dot.queue_draw();
  }
};

VqPermissionGrid::VqPermissionGrid(Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), options_(std::move(options)) {
  title_ = std::make_unique<VqEyebrow>(options_.title);
  title_->set_xalign(0);
  count_ = std::make_unique<VqLabel>(countText(), VqType::monoSmall);
  headRow_.pack_start(*title_, Gtk::PACK_EXPAND_WIDGET);
  headRow_.pack_end(*count_, Gtk::PACK_SHRINK);
  pack_start(headRow_, Gtk::PACK_SHRINK);
  grid_.set_column_spacing(8);
  grid_.set_row_spacing(8);
  grid_.set_column_homogeneous(true);
  const int columns = std::max(1, options_.columns);
  for (std::size_t i = 0; i < options_.permissions.size(); ++i) {
    const auto& p = options_.permissions[i];
    auto tile = std::make_unique<Tile>(p, options_.editable,
                                       p.label + ": " + (p.enabled ? options_.onText : options_.offText));
    tile->box.set_hexpand(true);
    grid_.attach(tile->box, static_cast<int>(i) % columns, static_cast<int>(i) / columns);
    tiles_.push_back(std::move(tile));
  }
  // A short last line keeps the width of full ones.
  for (int c = static_cast<int>(options_.permissions.size()); c < columns; ++c) {
    auto* spacer = Gtk::manage(new Gtk::Box());
    grid_.attach(*spacer, c, 0);
  }
  pack_start(grid_, Gtk::PACK_SHRINK);
  followWindowTheme(*this);
  restyle();
}

VqPermissionGrid::~VqPermissionGrid() = default;

std::string VqPermissionGrid::countText() const {
  int on = 0;
  for (const auto& p : options_.permissions) on += p.enabled ? 1 : 0;
  return std::to_string(on) + "/" + std::to_string(options_.permissions.size());
}

std::vector<VqInteractive*> VqPermissionGrid::tiles() {
  std::vector<VqInteractive*> out;
  for (auto& t : tiles_) out.push_back(&t->box);
  return out;
}

void VqPermissionGrid::restyle() {
  const auto& p = paletteOf(*this);
  count_->setColor(p.textMuted);
  for (auto& t : tiles_) t->style(t->box.hovered());
}

}  // namespace app::desktop
