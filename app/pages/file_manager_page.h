// One tab of the file-transfer window: a file-transfer session with a peer,
// its two panes side by side (this machine, the peer) and the transfer list
// on the right. The page owns the session's container and its file model;
// the session's events reach the model through the page's session UI, and
// the model's questions (overwrite, delete, rename, new folder) show as
// dialogs over the page.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/overlay.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/treeview.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "widgets/dialog.h"
#include "widgets/index_rows.h"
#include "widgets/keep_awake.h"
#include "widgets/vq/file_blocks.h"
#include "models/file_calls.h"
#include "models/file_list_keys.h"
#include "models/file_model.h"
#include "models/file_pane_rules.h"

namespace app {
class WakelockManager;
}

namespace app::models {
class FFI;
class InstanceRegistry;
class PlatformFFI;
class SessionUi;
struct SessionEnv;
}  // namespace app::models

namespace app::desktop {

// One pane: its header, its path bar, the listing and the footer.
class FileManagerView : public Gtk::Box, public VqThemed {
 public:
  FileManagerView(models::FileModel& model, models::FileController& ctrl, models::FileController& other,
                  OverlayDialogManager& dialogs);
  ~FileManagerView() override;
  // The column header's colours from the window's palette.
  void restyle() override;

  // Rebuilds the list from the controller's listing.
  void reload();
  // The entries shown and, with a selection, how many are selected and the
  // size of their files.
  void updateFooter();
  // Every text of the pane said anew in the window's language of the moment.
  void retranslate();
  // The peer's ID, the remote pane's subtitle.
  void setPeerId(const std::string& id);
  // The platform's name as the bridge answers it (empty: not known).
  void showPlatform(const std::string& platform);
  const models::FileColumnWidths& columnWidths() const { return widths_; }

  // What the location box holds: the crumbs, the path to edit, the search.
  enum class LocationMode { bread, pathLocation, fileSearchBar };
  LocationMode mode() const { return mode_; }

 private:
  // The entries the rows show: the listing's, or while a search text is set
  // those whose name holds it.
  const std::vector<models::Entry>& shownEntries() const {
    return searchText_.empty() ? ctrl_.directory().entries : filtered_;
  }
  VqIconButton* toolButton(const std::string& glyph, const std::string& label, const std::string& name,
                           std::function<void()> f);
  // The empty list's note or the loading one, for the rows shown.
  void showEmpty();
  void buildHeader(const std::string& side);
  void buildPathBar(const std::string& side);
  void buildList(const std::string& side);
  // The list's parts: the glyph column, a text column (its cells read the
  // entry as drawn), the style, the pointer, the input and the area around.
  void addGlyphColumn();
  void addTextColumn(const char* title, models::SortBy by);
  void showEntryText(Gtk::CellRendererText& text, models::SortBy shown, const Gtk::TreeModel::iterator& it);
  void styleList();
  void followListPointer();
  void takeListInput();
  void buildListArea(const std::string& side);
  void setMode(LocationMode mode);
  // Asks the bridge for the pane's platform, until it is known.
  void askPlatform();
  // Delete and the transfer follow the selection's validity.
  void selectionShown();
  // "Show Hidden Files", "Select All", "Unselect All".
  void showPaneMenu();
  // A search text (empty: none): the selection goes, the list shows the
  // entries whose name holds it.
  void setSearchText(const std::string& text);
  // The path bar's crumbs for the folder shown.
  void updateCrumbs();
  bool onCrumbWheel(GdkEventScroll* ev);
  // After a change of folder the crumbs scroll to the path's end.
  void followCrumbsEnd();
  void updateSortArrows();
  void applyColumnWidths();
  // The rows' boxes under the cells (selected, under the mouse, with the
  // row menu open).
  bool drawRowBoxes(const Cairo::RefPtr<Cairo::Context>& cr);
  void setHoverRow(int row);
  bool onRowTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tip);
  void onColumnResized(models::SortBy by);
  // "/" (or "This PC"), and a Windows side's drives, read each time.
  void showRootMenu();
  // The listing's entry a row shows (none for a row out of step with it).
  const models::Entry* entryOf(const Gtk::TreeModel::iterator& it) const;
  const models::Entry* entryAt(const Gtk::TreeModel::Path& path) const;
  void onActivated(const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*);
  void syncSelection();
  // The tree's selection from the controller's.
  void applySelection();
  void createFolderDialog();
  void renameDialog(const models::Entry& entry);
  void sortBy(models::SortBy by);
  // Keys of the list: moves, extensions, Enter, type-ahead.
  bool onKey(GdkEventKey* ev);
  void moveSelectionByKey(std::int64_t delta, bool extend);
  std::int64_t pageDeltaNow(bool down);
  void typeAhead(bool next, const std::string& text);
  void jumpToEntry(std::size_t index);
  void openSelectedDirectory();
  // Row offsets and the viewport in the model's fixed row units.
  double rowHeight();
  // The per-row menu (right button).
  bool onButton(GdkEventButton* ev);
  bool shiftClick(const Gtk::TreeModel::Path& path);
  // Local files dragged out of this pane (the local one).
  void onDragDataGet(const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint);

  // The glyphs' column, counted in the name column's width.
  static constexpr int kGlyphColumn = 34;

  models::FileModel& model_;
  models::FileController& ctrl_;
  models::FileController& other_;
  OverlayDialogManager& dialogs_;
  // Row i shows the listing's entry i, read as it is drawn: a folder of
  // hundreds of thousands of entries is not held again as the rows' texts.
  Glib::RefPtr<IndexRows> rows_;
  Gtk::TreeView tree_;
  Gtk::Entry location_, search_;
  VqFilePaneHeader header_;
  VqPathBar pathBar_;
  VqLocationBox locationBox_;
  Gtk::EventBox locationArea_;
  Gtk::Box breadRow_{Gtk::ORIENTATION_HORIZONTAL};
  VqLocationInput pathInput_, searchInput_;
  Gtk::Overlay listArea_;
  VqFileListEmpty empty_;
  VqFileListLoading loading_;
  VqFilePaneFooter footer_;
  Gtk::Stack send_;
  // The tool buttons with their untranslated labels, and the transfer's faces.
  std::vector<std::pair<VqIconButton*, std::string>> tools_;
  std::vector<VqButton*> sendFaces_;
  VqIconButton* remove_ = nullptr;
  VqIconButton* more_ = nullptr;
  VqIconButton *searchButton_ = nullptr, *clearButton_ = nullptr, *closeIdle_ = nullptr;
  std::function<void()> deleteAction_;
  std::string peerId_;
  bool platformAsked_ = false;
  LocationMode mode_ = LocationMode::bread;
  std::string searchText_;
  std::vector<models::Entry> filtered_;
  Gtk::ScrolledWindow* scroll_ = nullptr;
  bool syncing_ = false;
  models::TimeoutStringBuffer typeAhead_{glib_scheduler()};
  std::unique_ptr<Gtk::Menu> rowMenu_, rootMenu_, paneMenu_;
  Gtk::ScrolledWindow crumbScroll_;
  Gtk::Box crumbs_;
  std::vector<VqCrumb*> crumbButtons_;
  std::vector<Gtk::Widget*> crumbDividers_;
  std::vector<std::string> crumbTargets_;
  VqIconButton* rootButton_ = nullptr;
  sigc::connection crumbFollow_;
  models::FileColumnWidths widths_;
  std::vector<Gtk::TreeViewColumn*> columns_;  // name, modified, size
  std::vector<VqFileHeaderCell*> headerCells_;
  Glib::RefPtr<Gtk::CssProvider> headerCss_ = Gtk::CssProvider::create();
  bool applyingWidths_ = false;
  int hoverRow_ = -1, menuRow_ = -1;
  // The glyphs drawn so far, by glyph, colour and scale.
  std::map<std::string, Cairo::RefPtr<Cairo::ImageSurface>> glyphs_;
  sigc::connection widthsPending_;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The page's content over one file model: both panes, the transfer list
// and the model's questions as dialogs over it.
class FileManagerBody : public Gtk::Overlay, public models::FileDialogs {
 public:
  FileManagerBody(models::FileSession session, Scheduler& sched);
  ~FileManagerBody() override;

  models::FileModel& model() { return *model_; }
  // Gives up the model (the page closes it after the view is gone).
  std::shared_ptr<models::FileModel> takeModel() {
    model_->setDialogs(nullptr);
    return std::move(model_);
  }
  OverlayDialogManager& dialogs() { return dialogs_; }
  // The panes, the drop hint and the transfer panel with its cards said anew
  // in the window's language of the moment.
  void retranslate();
  FileManagerView& pane(bool local) { return local ? *local_ : *remote_; }

  Task<models::BoxedAnswer> confirmOverwrite(const std::string& title, const std::string& content, bool showCheckbox,
                                             bool isIdentical) override;
  Task<models::BoxedAnswer> confirmRemove(const std::string& title, const std::string& content, bool withBox) override;
  void msgBox(const std::string& type, const std::string& title, const std::string& text) override;
  void showLoading(const std::string& text) override;
  void dismissAll() override;
  // Message boxes go through the session's dialogs once it has them.
  std::function<void(const std::string&, const std::string&, const std::string&)> msgBoxHook;

 private:
  void reloadJobs();
  void scheduleReloadJobs();
  Task<models::BoxedAnswer> askBoxed(const std::string& title, const std::string& lead, const std::string& content,
                                     const std::string& extra, bool withBox, bool withSkip, const std::string& name);

  // Files dropped on the remote pane go there (into its open folder).
  void onRemoteDrop(const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data, guint, guint);

  Gtk::Box root_;
  OverlayDialogManager dialogs_;
  std::shared_ptr<models::FileModel> model_;
  std::unique_ptr<FileManagerView> local_, remote_;
  Gtk::Overlay remoteDrop_;
  VqDropOverlay dropHint_;
  Gtk::Box jobs_;
  VqTransferPanel jobsPanel_;
  std::vector<Subscription> subs_;
  sigc::connection pendingReload_;
};

// What a file manager page holds of its window while it lives: its session
// in the window's registry under "ft_" and the peer id, where other parts of
// the window find the connection (may be null). Its keep-awake key is the
// window's (holdKeepAwake).
struct FileManagerPageWindow {
  models::InstanceRegistry* registry = nullptr;
};

class FileManagerPage : public Gtk::Box {
 public:
  struct Args {
    std::string id;
    std::optional<std::string> password, loginMethod, connToken;
    std::optional<bool> isSharedPassword, forceRelay;
  };
  using Window = FileManagerPageWindow;
  // `core` serves the page's session; `env` the session container's
  // environment (its ui is the page's own).
  FileManagerPage(Args args, const models::SessionEnv& env, models::PlatformFFI& ffi, std::shared_ptr<CoreApi> core,
                  std::function<void()> closeTab, Window window = {});
  ~FileManagerPage() override;

  models::FileModel& model() { return body_->model(); }
  const std::string& peerId() const { return args_.id; }
  // The session's container.
  std::shared_ptr<models::FFI> ffi() const { return session_; }
  // The dialogs drawn over this page.
  OverlayDialogManager& dialogs() { return body_->dialogs(); }
  // Keeps the display awake for as long as the page lives.
  void holdKeepAwake(std::shared_ptr<WakelockManager> manager) {
    keepAwake_ = std::make_unique<KeepAwakeKey>(std::move(manager), *this, /*followWindow=*/false);
  }

 private:
  class PageUi;

  Args args_;
  Window window_;
  std::shared_ptr<PageUi> ui_;
  std::shared_ptr<models::FFI> session_;
  std::shared_ptr<CoreApi> core_;
  std::unique_ptr<FileManagerBody> body_;
  std::unique_ptr<KeepAwakeKey> keepAwake_;
  Subscription textsSub_;
};

}  // namespace app::desktop
