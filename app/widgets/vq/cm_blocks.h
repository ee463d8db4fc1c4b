// The connection manager's design blocks: the frame of one tab of a tab bar
// (VqTabChip), the dark header card of a connection (VqCmHeader) and the
// card of permission tiles below it (VqPermissionGrid). Stateless: they read
// their window's palette whenever they are restyled.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common/theme.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

class VqTabChip : public VqSurface, public VqThemed {
 public:
  VqTabChip(Gtk::Widget& child, int height, theme::Color selectedColor);
  void setSelected(bool selected);
  void setHovered(bool hovered);
  bool selected() const { return selected_; }
  void restyle() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  theme::Color selectedColor_;
  bool selected_ = false, hovered_ = false;
};

class VqCmHeader : public VqSurface, public VqThemed {
 public:
  struct Options {
    std::string eyebrow{};
    std::string name{};
    std::string id{};
    std::string statusText{};
    theme::VqStatus status = theme::VqStatus::online;
    Gtk::Widget* timer = nullptr;   // managed by the caller's container
    Gtk::Widget* avatar = nullptr;  // default: the initials of `name`
    std::vector<std::string> tags{};
    Gtk::Widget* trailing = nullptr;
  };
  explicit VqCmHeader(Options options);
  void restyle() override;
  bool hasTags() const { return tagBox_ != nullptr; }

 private:
  Options options_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<VqEyebrow> eyebrow_;
  std::unique_ptr<VqAvatar> defaultAvatar_;
  std::unique_ptr<VqLabel> name_, id_, status_;
  std::vector<std::unique_ptr<VqSurface>> chips_;
  std::vector<std::unique_ptr<VqLabel>> chipLabels_;
  Gtk::FlowBox* tagBox_ = nullptr;
  std::unique_ptr<VqStatusDot> dot_;
  Gtk::DrawingArea divider_;
};

struct VqPermission {
  std::string icon;
  std::string label;
  bool enabled = false;
  std::function<void(bool)> onChanged;  // none: the tile cannot change it
};

class VqPermissionGrid : public Gtk::Box, public VqThemed {
 public:
  struct Options {
    std::string title{};
    std::vector<VqPermission> permissions{};
    bool editable = true;
    std::string onText{"ON"};
    std::string offText{"OFF"};
    int columns = 4;
  };
  explicit VqPermissionGrid(Options options);
  ~VqPermissionGrid() override;
  void restyle() override;
  // "granted/all", as the grid shows it.
  std::string countText() const;
  // The tiles, in order (for tests and key navigation).
  std::vector<VqInteractive*> tiles();
  // Tile width for an available width: four tiles and three 8-pixel gaps.
  static int tileWidth(int available, int columns = 4) { return (available - 8 * (columns - 1)) / columns; }

 private:
  struct Tile;
  Options options_;
  Gtk::Box headRow_;
  std::unique_ptr<VqEyebrow> title_;
  std::unique_ptr<VqLabel> count_;
  Gtk::Grid grid_;
  std::vector<std::unique_ptr<Tile>> tiles_;
};

}  // namespace app::desktop
