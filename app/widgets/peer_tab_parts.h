// What the peer tabs' cards, their side panel and the ID field's
// suggestions share: the tag dots, the platform icons, and the
// confirmation before deleting.
#pragma once

#include <gtkmm.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/ab_model.h"
#include "widgets/dialog.h"

namespace app::desktop {

// The tag colours of a card as overlapping dots left of the top-right
// anchor: the peer's first tag leftmost as a full disc, each other dot cut
// where its left neighbour covers it.
class TagDots : public Gtk::DrawingArea {
 public:
  TagDots(std::vector<models::Argb> colors, double radius) : radius_(radius) {
    // Reversed: dot 0 (rightmost) is the last of the first 25 tags.
    colors_.assign(colors.rbegin(), colors.rend());
    const int n = static_cast<int>(colors_.size());
    set_size_request(static_cast<int>(n * (radius_ + 1) + radius_ + 1), static_cast<int>(2 * radius_ + 1));
    set_name("peer-card-tag-dots");
  }
  std::size_t count() const { return colors_.size(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double r = radius_, ax = get_allocated_width();
    const int n = static_cast<int>(colors_.size());
    for (int i = 0; i < n; ++i) {
      const models::Argb c = colors_[static_cast<std::size_t>(i)];
      cr->set_source_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
      const double x = ax - (i + 1) * (r + 1);
      cr->begin_new_path();
      if (i == n - 1) {
        cr->arc(x, r, r, 0, 2 * M_PI);
      } else {
        const double deg = M_PI / 180;
        cr->arc(x, r, r, 240 * deg, 480 * deg);
        cr->arc(x - r, r, r, 300 * deg, 420 * deg);
        cr->close_path();
        cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
      }
      cr->fill();
    }
    return true;
  }

 private:
  std::vector<models::Argb> colors_;
  double radius_;
};

// The icon of a peer's platform: Linux, macOS and Android by name, any
// other platform as Windows; an unknown (empty) platform gives "".
std::string platformGlyph(const std::string& platform);

// Asks whether to delete (it cannot be undone) under `tag`; `confirm` closes
// the dialog itself.
void showDeleteDialog(OverlayDialogManager* dm, std::shared_ptr<std::string> tag, const std::string& title,
                      std::function<void()> confirm);

}  // namespace app::desktop
