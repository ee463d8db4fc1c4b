// The session toolbar's small parts: its style sheet, the handle's grip, the
// drop preview, the display miniature and the pages' toolbar states, shared
// by the toolbar and its tab's menu.
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/model_records.h"
#include "models/toolbar_entries.h"

namespace app::models {
class ToolbarState;
}  // namespace app::models

namespace app::desktop {

class ToolbarPage;

// Installs the toolbar's style sheet on the screen, once.
void installCss();

// Tab reaches a toolbar button and Enter or Space presses it; a click
// leaves the keyboard focus where it was, on the remote view, whose keys go
// to the peer.
void keyboardReachable(Gtk::Button& b);

// Each page's toolbar state, for its tab's menu.
std::map<const ToolbarPage*, std::weak_ptr<models::ToolbarState>>& toolbarStates();

// The handle's grip: four dots drawn on the handle, light enough on its dark
// ground to be seen. It says nothing: a pointer drags it, a screen reader
// passes over it (no words in any language say more than the dots do; the
// keyboard moves nothing by it).
class Grip : public Gtk::EventBox {
 public:
  Grip() {
    set_visible_window(false);
    set_app_paintable(true);
  }

 protected:
  Glib::RefPtr<Atk::Object> get_accessible_vfunc() override {
    auto acc = Gtk::EventBox::get_accessible_vfunc();
    acc->set_role(Atk::ROLE_REDUNDANT_OBJECT);
    return acc;
  }
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
    cr->set_source_rgba(1, 1, 1, 0.7);
    for (const double dx : {-2.5, 2.5})
      for (const double dy : {-2.5, 2.5}) {
        cr->begin_new_sub_path();
        cr->arc(cx + dx, cy + dy, 1.25, 0, 2 * M_PI);
      }
    cr->fill();
    return true;
  }
};

// The drop preview: the toolbar's outline at the place it would take.
class DropPreview : public Gtk::DrawingArea {
 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    if (w < 4 || h < 4) return true;
    const double r = 6, x = 0.75, y = 0.75, ww = w - 1.5, hh = h - 1.5;
    cr->begin_new_sub_path();
    cr->arc(x + ww - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + ww - r, y + hh - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + hh - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    cr->set_source_rgba(0xA8 / 255.0, 0x32 / 255.0, 0x46 / 255.0, 0.10);
    cr->fill_preserve();
    cr->set_source_rgba(0xA8 / 255.0, 0x32 / 255.0, 0x46 / 255.0, 0.55);
    cr->set_line_width(1.5);
    cr->stroke();
    return true;
  }
};

// The peer's display layout in small: each display a numbered rectangle
// (the current one filled with `currentArgb`, the others white) in a box 32
// high, as wide as the layout needs; shrunk as a whole to `maxWidth` when
// given (a toolbar button keeps the toolbar's square).
class MonitorMiniature : public Gtk::DrawingArea {
 public:
  MonitorMiniature(std::vector<models::Display> displays, std::int64_t current, std::uint32_t currentArgb, int maxWidth = 0)
      : layout_(models::monitorMiniature(displays)), current_(current), argb_(currentArgb) {
    if (maxWidth > 0 && layout_.width > maxWidth) shrink_ = maxWidth / layout_.width;
    set_size_request(std::max(1, static_cast<int>(std::ceil(layout_.width * shrink_))), 32);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double dy = (get_allocated_height() / shrink_ - layout_.height) / 2;
    cr->scale(shrink_, shrink_);
    const auto channel = [](std::uint32_t v, int shift) { return ((v >> shift) & 0xFF) / 255.0; };
    for (std::size_t i = 0; i < layout_.rects.size(); ++i) {
      const models::Rect& r = layout_.rects[i];
      const bool current = static_cast<std::int64_t>(i) == current_;
      cr->rectangle(r.left, r.top + dy, r.width(), r.height());
      if (current) {
        cr->set_source_rgba(channel(argb_, 16), channel(argb_, 8), channel(argb_, 0), channel(argb_, 24));
      } else {
        cr->set_source_rgb(1, 1, 1);
      }
      cr->fill_preserve();
      cr->set_source_rgb(0.5, 0.5, 0.5);
      cr->set_line_width(1);
      cr->stroke();
      const std::string n = std::to_string(i + 1);
      cr->select_font_face("Sans", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
      cr->set_font_size(0.65 * std::min(r.width(), r.height()));
      Cairo::TextExtents te;
      cr->get_text_extents(n, te);
      if (current) {
        cr->set_source_rgb(1, 1, 1);
      } else {
        cr->set_source_rgb(0x3B / 255.0, 0x34 / 255.0, 0x37 / 255.0);
      }
      cr->move_to(r.left + (r.width() - te.width) / 2 - te.x_bearing,
                  r.top + dy + (r.height() - te.height) / 2 - te.y_bearing);
      cr->show_text(n);
    }
    return true;
  }

 private:
  models::MiniatureLayout layout_;
  std::int64_t current_;
  std::uint32_t argb_;
  double shrink_ = 1.0;
};

}  // namespace app::desktop
