// The design blocks of the file manager: the file glyph, the pane's header
// with its platform tile, the path bar with its location box, crumbs and
// location input, the footer, the drop overlay, the loading row, and the
// transfer panel with its cards and progress bars. They draw what they are
// given and report taps; the page keeps the state.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/file_pane_rules.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"
#include "widgets/vq/vq_paint.h"

namespace app::desktop {

// The glyph, its size and its colour for an entry of a kind (a file's glyph
// by its name's extension).
struct FileGlyphLook {
  std::string glyph;
  double size;
  theme::Color color;
};
FileGlyphLook fileGlyphLook(const theme::VqPalette& p, models::VqFileKind kind, const std::string& name, bool selected);

// The glyph drawn on its own surface at a scale (a list's icon cell shows
// it as a picture, so a screen reader reads no ligature).
Cairo::RefPtr<Cairo::ImageSurface> fileGlyphSurface(Gtk::Widget& context, const FileGlyphLook& look, int scale);

class VqFileGlyph : public VqIcon, public VqThemed {
 public:
  VqFileGlyph(models::VqFileKind kind, const std::string& name, bool selected);
  void restyle() override;

 private:
  models::VqFileKind kind_;
  std::string name_;
  bool selected_;
};

// One entry row of the file list, which the list (a tree view, one row per
// entry, each 32 high) draws into the row's area: the box behind the cells
// and the cells' text styles with their colours.
struct VqFileEntryRow {
  static constexpr int kExtent = 32;
  // The box 4 in from the row's sides, radius 6: the active fill when
  // selected, else the hover fill under the mouse; a 1-pixel outline in the
  // focus colour at 0.7 when highlighted; a selected row's accent bar 3
  // inside its box, 9 in from the top and the bottom.
  static void paintBox(const Cairo::RefPtr<Cairo::Context>& cr, const theme::VqPalette& p, double x, double y,
                       double w, double h, bool selected, bool hovered, bool highlighted);
  static theme::TextStyle nameStyle(const theme::VqPalette& p, bool selected);
  // The modified and size cells.
  static theme::TextStyle detailStyle(const theme::VqPalette& p, bool selected);
};

// The list's column header as the tree draws it: the bar (32 high on the
// alternative surface with a hairline at its bottom, the columns parted by
// hairlines) as the tree's style, and each column's title, sorted or not.
struct VqFileHeaderBar {
  static std::string css(const theme::VqPalette& p);
};
// The title, and beside it while the list is sorted by the column an arrow
// up (ascending) or down; `alignEnd` (the size column) puts the arrow first
// and both at the end.
class VqFileHeaderCell : public Gtk::Box, public VqThemed {
 public:
  explicit VqFileHeaderCell(const std::string& label, bool alignEnd = false);
  // `ascending` is given when the list is sorted by this column.
  void setSorted(std::optional<bool> ascending);
  void restyle() override;
  VqLabel& label() { return label_; }
  VqIcon& arrow() { return arrow_; }

 private:
  VqLabel label_;
  VqIcon arrow_;
  std::optional<bool> ascending_;
};

// A bar of a fixed height on a palette colour with hairlines on the edges
// asked for; the content inside the horizontal padding.
class VqFileBar : public Gtk::Box, public VqThemed {
 public:
  struct Edges {
    bool top = false, bottom = false, left = false;
  };
  VqFileBar(int height, int padStart, int padEnd, Edges edges, theme::Color theme::VqPalette::*fill = nullptr);
  Gtk::Box& row() { return row_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Edges edges_;
  theme::Color theme::VqPalette::*fill_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
};

// The pane machine's platform logo on the dark panel colour; a spinner
// while the platform is asked for, empty when it is not known.
class VqPlatformTile : public Gtk::DrawingArea, public VqThemed {
 public:
  enum class State { asking, known, unknown };
  VqPlatformTile();
  ~VqPlatformTile() override;
  // The platform's glyph (platformGlyph), or none when it is not known.
  void setPlatform(const std::string& glyph);
  State state() const { return state_; }
  const std::string& glyph() const { return glyph_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  State state_ = State::asking;
  std::string glyph_;
  guint tick_ = 0;
};

// 56 high: the tile, the title (and the subtitle when there is one), then
// the actions.
class VqFilePaneHeader : public VqFileBar {
 public:
  VqFilePaneHeader(const std::string& title, bool monoSubtitle);
  VqPlatformTile& tile() { return tile_; }
  VqLabel& title() { return title_; }
  // Empty: none, the title alone in the middle.
  void setSubtitle(const std::string& subtitle);
  void addAction(Gtk::Widget& action) { actions_.pack_start(action, false, false); }
  void restyle() override;

 private:
  VqPlatformTile tile_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL};
  VqLabel title_, subtitle_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 2};
};

// 48 high: the leading buttons, the location taking the rest, the trailing
// buttons.
class VqPathBar : public VqFileBar {
 public:
  VqPathBar();
  void addLeading(Gtk::Widget& w) { leading_.pack_start(w, false, false); }
  void setLocation(Gtk::Widget& w) { row().pack_start(w, true, true); row().reorder_child(w, 1); }
  void addTrailing(Gtk::Widget& w) { trailing_.pack_start(w, false, false); }

 private:
  Gtk::Box leading_{Gtk::ORIENTATION_HORIZONTAL, 0}, trailing_{Gtk::ORIENTATION_HORIZONTAL, 0};
};

// The sunken 32-high box around the crumbs or the location input; its
// border shows the focus colour while the path or the search is edited.
class VqLocationBox : public VqSurface, public VqThemed {
 public:
  VqLocationBox();
  void setEditing(bool editing);
  bool editing() const { return editing_; }
  void restyle() override;

 private:
  bool editing_ = false;
};

// One crumb of the path: an optional icon and the part's name, bold when it
// is the folder shown. It takes the keyboard focus like any button: Tab
// reaches every control of a pane.
class VqCrumb : public VqInteractive {
 public:
  explicit VqCrumb(std::function<void()> onTap);
  void set(const std::string& label, const std::string& icon, bool current);
  std::string label() const { return label_.get_text(); }
  bool current() const { return current_; }

 private:
  void build(bool hovered);
  VqSurface surface_;
  VqIcon icon_;
  VqLabel label_;
  bool current_ = false;
};

class VqCrumbDivider : public VqIcon, public VqThemed {
 public:
  VqCrumbDivider();
  void restyle() override;
};

// The icon of a location input and its one-line field (the page's entry).
class VqLocationInput : public Gtk::Box, public VqThemed {
 public:
  VqLocationInput(const std::string& icon, Gtk::Entry& field, bool monospace);
  void restyle() override;

 private:
  VqIcon icon_;
  Gtk::Entry& field_;
  bool monospace_;
  Glib::RefPtr<Gtk::CssProvider> css_;
};

// 28 high: the summary on the left, the detail (when given) on the right.
class VqFilePaneFooter : public VqFileBar {
 public:
  VqFilePaneFooter();
  VqLabel& summary() { return summary_; }
  VqLabel& detail() { return detail_; }
  void set(const std::string& summary, const std::string& detail);
  void restyle() override;

 private:
  VqLabel summary_, detail_;
};

// Over a pane while files are dragged onto it; it takes no input itself.
class VqDropOverlay : public VqSurface, public VqThemed {
 public:
  VqDropOverlay(const std::string& title, const std::string& subtitle);
  void setTexts(const std::string& title, const std::string& subtitle) {
    title_.set_text(title);
    subtitle_.set_text(subtitle);
  }
  void restyle() override;

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  VqSurface tile_;
  VqIcon icon_;
  VqLabel title_, subtitle_;
};

// A turning arc (the circular progress indicator) of a size in a colour.
class VqSpinnerArc : public Gtk::DrawingArea {
 public:
  VqSpinnerArc(int size, double inset, theme::Color theme::VqPalette::*role);
  ~VqSpinnerArc() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  double inset_;
  theme::Color theme::VqPalette::*role_;
  guint tick_ = 0;
};

// "Loading folder…" with a small spinner, centred.
class VqFileListLoading : public Gtk::Box, public VqThemed {
 public:
  explicit VqFileListLoading(const std::string& label);
  VqLabel& label() { return label_; }
  void restyle() override;

 private:
  VqSpinnerArc spinner_;
  VqLabel label_;
};

// An empty list's icon and text, centred.
class VqFileListEmpty : public Gtk::Box, public VqThemed {
 public:
  VqFileListEmpty();
  void set(const std::string& icon, const std::string& text);
  VqLabel& label() { return label_; }
  void restyle() override;

 private:
  VqIcon icon_;
  VqLabel label_;
};

// 4 high: the track in the active colour and `value` of it filled.
class VqProgressBar : public Gtk::DrawingArea, public VqThemed {
 public:
  VqProgressBar(double value, theme::Color theme::VqPalette::*color);
  double value() const { return value_; }
  void restyle() override { queue_draw(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double value_;
  theme::Color theme::VqPalette::*color_;
};

enum class VqTransferKind { upload, download, remove };
enum class VqTransferState { waiting, running, paused, done, cancelled, error };

// The state's icon and colour on a card (running shows none).
struct TransferStateLook {
  std::string icon;
  theme::Color theme::VqPalette::*color;
};
TransferStateLook transferStateLook(VqTransferState state);

class VqTransferCard : public VqSurface, public VqThemed {
 public:
  struct Data {
    VqTransferKind kind = VqTransferKind::upload;
    VqTransferState state = VqTransferState::waiting;
    std::string path, status;
    std::optional<double> progress;
    std::string percentText;
    std::optional<std::string> speedText;
    std::string tooltip;
  };
  VqTransferCard(Data data, const std::vector<Gtk::Widget*>& actions);
  const Data& data() const { return data_; }
  VqLabel& status() { return status_; }
  void restyle() override;

 private:
  Data data_;
  VqSurface kindTile_;
  VqIcon kindIcon_;
  VqLabel name_, status_;
  std::unique_ptr<VqIcon> stateIcon_;
  std::unique_ptr<VqProgressBar> bar_;
  std::unique_ptr<VqLabel> percent_, speed_;
};

// 320 wide on the canvas colour with a hairline on its left: the header
// (icon, title, the count's badge when there are jobs), then the list.
class VqTransferPanel : public Gtk::Box, public VqThemed {
 public:
  explicit VqTransferPanel(const std::string& title);
  void setCount(int count);
  Gtk::Box& body() { return body_; }
  VqLabel& title() { return title_; }
  void restyle() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  VqFileBar header_;
  VqIcon icon_;
  VqLabel title_;
  std::unique_ptr<VqBadge> badge_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
};

}  // namespace app::desktop
