// The design blocks of settings screens: the settings window's navigation
// column and its entries, a scrolling page, a titled card, a switch row and
// the About panel. They draw what they are given and report taps; the
// callers keep the state.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// A vertical box never wider than `maxWidth`; narrower when its parent is.
class MaxWidthBox : public Gtk::Box {
 public:
  explicit MaxWidthBox(int maxWidth) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), maxWidth_(maxWidth) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  // Wrapped texts are measured at the width they will get, not the offered one.
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int maxWidth_;
};

struct VqNavItemData {
  std::string icon;          // glyph when not selected
  std::string selectedIcon;  // glyph when selected
  std::string label;         // translated
};

// One entry, 36 high: the icon, then the label on one line (ellipsized).
class VqSettingsNavItem : public VqInteractive {
 public:
  VqSettingsNavItem(VqNavItemData data, bool selected, std::function<void()> onTap);
  bool selected() const { return selected_; }

 private:
  void build(bool hovered);
  VqNavItemData data_;
  bool selected_;
  VqSurface surface_;
  VqIcon icon_;
  VqLabel label_;
};

// The column, 232 wide on the canvas colour: the title, then the entries
// (none marked when `selectedIndex` matches none).
class VqSettingsNav : public Gtk::Box, public VqThemed {
 public:
  VqSettingsNav(const std::string& title, const std::vector<VqNavItemData>& items, int selectedIndex,
                std::function<void(int)> onSelect);
  static constexpr int kWidth = 232;
  const std::vector<VqSettingsNavItem*>& items() const { return items_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  VqLabel title_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  std::vector<VqSettingsNavItem*> items_;
};

// A vertically scrolling page whose column is at most `maxWidth` wide.
class VqSettingsPage : public Gtk::ScrolledWindow {
 public:
  explicit VqSettingsPage(int maxWidth = 720);
  // Adds a child at the bottom (managed children are owned by the page).
  void add_child(Gtk::Widget& child);
  Gtk::Box& column() { return column_; }

 private:
  Gtk::Box outer_{Gtk::ORIENTATION_VERTICAL};
  MaxWidthBox column_;
};

// A heading and a bordered body holding the rows.
class VqSettingsCard : public MaxWidthBox, public VqThemed {
 public:
  explicit VqSettingsCard(const std::string& title, int maxWidth = 680);
  void add_row(Gtk::Widget& row);
  Gtk::Box& rows() { return body_.content(); }
  void restyle() override;

 private:
  VqLabel title_;
  VqSurface body_{Gtk::ORIENTATION_VERTICAL};
};

// A row with a label and a switch; disabled (greyed, inert) without
// `onChanged`. Its accessible name is the label, its role a check box.
class VqSettingsToggle : public VqInteractive {
 public:
  VqSettingsToggle(const std::string& label, bool value, std::function<void(bool)> onChanged,
                   Gtk::Widget* trailing = nullptr);
  // The state is read from the switch, which goes first.
  ~VqSettingsToggle() override { access_.checked = {}; }
  void setValue(bool value);
  bool value() const { return switch_.value(); }
  const VqLabel& label() const { return label_; }


 protected:
  void on_realize() override;

 private:
  void build(bool hovered);
  void describe();
  std::function<void(bool)> onChanged_;
  VqSurface row_;
  VqLabel label_;
  VqSwitch switch_;
};

// The About tab's panel: a header with the logo and product name, the
// facts table (values selectable), the actions and a footer.
class VqAboutPanel : public Gtk::Box, public VqThemed {
 public:
  struct Row {
    std::string label, value;
    bool mono = false;
  };
  VqAboutPanel(const std::string& tagline, const std::vector<Row>& rows, const std::vector<Gtk::Widget*>& actions,
               const std::string& footer);
  void restyle() override;

 private:
  VqSurface header_;
  VqLogo logo_{56, false, true};
  Gtk::Box names_{Gtk::ORIENTATION_VERTICAL};
  VqLabel name_, tagline_;
  std::unique_ptr<VqCard> card_;
  Gtk::Box lines_{Gtk::ORIENTATION_VERTICAL};
  std::vector<VqLabel*> labels_, values_;
  std::vector<Gtk::Separator*> dividers_;
  Gtk::FlowBox actions_;
  VqLabel footer_;
};

}  // namespace app::desktop
