// The wrapping row of the design's blocks (VqWrapBox, declared with the
// other blocks): kept apart from them for its layout's length.
#include <algorithm>

#include "widgets/vq/vq_components.h"

namespace app::desktop {

VqWrapBox::VqWrapBox(int spacing, int lineSpacing) : spacing_(spacing), lineSpacing_(lineSpacing) {
  set_has_window(false);
}

VqWrapBox::~VqWrapBox() {
  // GTK's own teardown no longer reaches forall_vfunc once this object is
  // going: the children are let go here, so that they go too.
  const std::vector<Gtk::Widget*> children = std::move(children_);
  children_.clear();
  for (Gtk::Widget* child : children) child->unparent();
}

int VqWrapBox::layout(int width, std::vector<std::pair<Gtk::Widget*, Gdk::Rectangle>>* places) const {
  int x = 0, top = 0, lineHeight = 0;
  std::size_t lineStart = 0;
  std::vector<std::pair<Gtk::Widget*, Gdk::Rectangle>> out;
  // Centres the children of the line just ended on each other.
  const auto closeLine = [&] {
    for (std::size_t i = lineStart; i < out.size(); ++i)
      out[i].second.set_y(top + (lineHeight - out[i].second.get_height()) / 2);
  };
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int minW = 0, natW = 0, minH = 0, natH = 0;
    child->get_preferred_width(minW, natW);
    const int w = std::max(minW, std::min(natW, width));
    child->get_preferred_height_for_width(w, minH, natH);
    if (out.size() > lineStart && x + spacing_ + w > width) {
      closeLine();
      top += lineHeight + lineSpacing_;
      x = 0;
      lineHeight = 0;
      lineStart = out.size();
    }
    if (out.size() > lineStart) x += spacing_;
    out.emplace_back(child, Gdk::Rectangle(x, top, w, natH));
    x += w;
    lineHeight = std::max(lineHeight, natH);
  }
  closeLine();
  const int height = out.empty() ? 0 : top + lineHeight;
  if (places) *places = std::move(out);
  return height;
}

Gtk::SizeRequestMode VqWrapBox::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void VqWrapBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  int shown = 0;
  for (const Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int min = 0, nat = 0;
    child->get_preferred_width(min, nat);
    minimum = std::max(minimum, min);
    natural += nat;
    ++shown;
  }
  if (shown > 1) natural += spacing_ * (shown - 1);
  natural = std::max(natural, minimum);
}

void VqWrapBox::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width, nullptr);
}

void VqWrapBox::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minW = 0, natW = 0;
  get_preferred_width_vfunc(minW, natW);
  // The tallest it gets (at its narrowest), and its one line.
  minimum = layout(minW, nullptr);
  natural = layout(natW, nullptr);
}

void VqWrapBox::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void VqWrapBox::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  std::vector<std::pair<Gtk::Widget*, Gdk::Rectangle>> places;
  layout(allocation.get_width(), &places);
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  for (auto& [child, r] : places) {
    const int x = rtl ? allocation.get_width() - r.get_x() - r.get_width() : r.get_x();
    Gtk::Allocation a(allocation.get_x() + x, allocation.get_y() + r.get_y(), r.get_width(), r.get_height());
    child->size_allocate(a);
  }
}

void VqWrapBox::forall_vfunc(gboolean, GtkCallback callback, gpointer callback_data) {
  // A copy: the callback may remove the child it is given.
  const std::vector<Gtk::Widget*> children = children_;
  for (Gtk::Widget* child : children) callback(child->gobj(), callback_data);
}

void VqWrapBox::on_add(Gtk::Widget* child) {
  if (!child || std::find(children_.begin(), children_.end(), child) != children_.end()) return;
  children_.push_back(child);
  child->set_parent(*this);
}

void VqWrapBox::on_remove(Gtk::Widget* child) {
  const auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  const bool visible = child->get_visible();
  children_.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

GType VqWrapBox::child_type_vfunc() const { return Gtk::Widget::get_type(); }

}  // namespace app::desktop
