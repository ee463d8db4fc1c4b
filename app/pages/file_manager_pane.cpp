// A file manager pane: its list of a folder's entries, their columns,
// selection, keys, row menu and dragging, and the dialogs of a new folder
// and a rename.
#include "pages/file_manager_page.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <sigc++/adaptors/track_obj.h>

#include "models/common/debug_print.h"
#include "models/common/theme_style.h"
#include "models/common/scheduler.h"
#include "widgets/session_dialogs.h"
#include "pages/file_manager_parts.h"
#include "pages/peer_login.h"
#include "widgets/list_search_action_listener.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/transfer_card.h"
#include "widgets/vq/vq_paint.h"
#include "models/common.h"
#include "models/instance_registry.h"
#include "models/model.h"
#include "models/model_records.h"
#include "models/platform_model.h"

namespace app::desktop {

using models::Entry;
using models::JobState;

namespace {

// The local time of a change in `format` (strftime's); nothing for an
// entry with no time.
std::string localTimeText(std::int64_t seconds, const char* format) {
  if (seconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The list shows the minute; the tooltip the whole time, to the second.
std::string modifiedText(std::int64_t seconds) { return localTimeText(seconds, "%Y-%m-%d %H:%M"); }
std::string modifiedTooltip(std::int64_t seconds) { return localTimeText(seconds, "%Y-%m-%d %H:%M:%S"); }

// A dialog with one text field whose submit is checked by `check`: it
// answers the error text to show (a text to translate), or nothing to close.
// Its title is `titleKey` translated and then `titleTail`; `labelKey`, when
// given, says above the field what to type. Built again at a change of
// language, it keeps what was typed, where the cursor stood and the error.
void textFieldDialog(OverlayDialogManager& dm, const std::string& titleKey, const std::string& titleTail,
                     const std::string& initial, const std::string& name,
                     std::function<std::optional<std::string>(const std::string&)> check,
                     const std::string& labelKey = {}) {
  struct Typed {
    std::string text;
    int cursor = -1;  // none: the first build, which selects the whole text
    std::string error;
  };
  auto typed = std::make_shared<Typed>(Typed{initial, -1, {}});
  auto built = std::make_shared<bool>(false);
  dm.show([&dm, titleKey, titleTail, name, check, labelKey, typed, built]() {
    DialogFrame f;
    f.relabels = true;
    const std::string title = tr(titleKey) + titleTail;
    f.title = title;
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name(name);
    entry->set_text(typed->text);
    // Built again: the keyboard comes back to where the cursor stood, with
    // nothing selected that a key would replace.
    if (*built) {
      const int cursor = typed->cursor;
      entry->signal_grab_focus().connect(
          [entry, cursor, once = std::make_shared<bool>(true)] {
            if (!*once) return;
            *once = false;
            entry->select_region(cursor, cursor);
          },
          true);
    }
    *built = true;
    // A screen reader names the field by what it is for.
    entry->get_accessible()->set_name(title);
    if (!labelKey.empty()) {
      // What to type, above the field and as its name.
      auto* caption = Gtk::manage(new Gtk::Label(tr(labelKey)));
      caption->set_xalign(0);
      caption->set_mnemonic_widget(*entry);
      entry->get_accessible()->set_name(tr(labelKey));
      box->pack_start(*caption, Gtk::PACK_SHRINK);
    }
    auto* error = Gtk::manage(new Gtk::Label(typed->error.empty() ? std::string() : tr(typed->error)));
    error->set_name(name + "-error");
    error->set_xalign(0);
    files::tint(*error, "label { color: #d9534f; }");
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    box->pack_start(*error, Gtk::PACK_SHRINK);
    entry->signal_changed().connect([entry, error, typed] {
      typed->text = entry->get_text();
      typed->error.clear();
      error->set_text("");
    });
    entry->property_cursor_position().signal_changed().connect(
        [entry, typed] { typed->cursor = entry->get_position(); });
    f.content = box;
    auto submit = [&dm, entry, error, check, typed] {
      auto err = check(entry->get_text());
      if (err) {
        typed->error = *err;
        error->set_text(err->empty() ? std::string() : tr(*err));
      } else {
        dm.dismissByTag(dm.topTag());
      }
    };
    f.actions = {dialogButton("Cancel", theme::VqButtonVariant::secondary, [&dm] { dm.dismissByTag(dm.topTag()); }),
                 dialogButton("OK", theme::VqButtonVariant::primary, submit)};
    f.onSubmit = submit;
    f.onCancel = [&dm] { dm.dismissByTag(dm.topTag()); };
    f.maxWidth = 500;
    return f;
  });
}

}  // namespace

FileManagerView::FileManagerView(models::FileModel& model, models::FileController& ctrl,
                                 models::FileController& other, OverlayDialogManager& dialogs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      model_(model),
      ctrl_(ctrl),
      other_(other),
      dialogs_(dialogs),
      header_(tr(ctrl.isLocal() ? "Local Computer" : "Remote Computer"), !ctrl.isLocal()),
      pathInput_("folder_open", location_, true),
      searchInput_("search", search_, false),
      loading_(tr("vq-ft-loading")) {
  const std::string side = ctrl.isLocal() ? "local" : "remote";
  set_name("file-pane-" + side);
  buildHeader(side);
  buildPathBar(side);
  buildList(side);
  footer_.summary().set_name("file-footer-" + side);
  footer_.detail().set_name("file-footer-detail-" + side);
  pack_start(footer_, Gtk::PACK_SHRINK);

  subs_.push_back(ctrl_.directoryRevision.listen([this](const std::uint64_t&) { reload(); }));
  // The crumbs follow the path's end whenever the folder changes.
  subs_.push_back(ctrl_.directoryRevision.listen([this](const std::uint64_t&) { followCrumbsEnd(); }));
  // Delete and the transfer need a selection of something other than
  // drives; the footer counts it.
  subs_.push_back(ctrl_.selectedItems().observable().listen([this](const std::vector<Entry>&) {
    if (!syncing_) applySelection();
    selectionShown();
  }));
  selectionShown();
  subs_.push_back(ctrl_.options.listen([this](const models::DirectoryOptions&) { updateCrumbs(); }));
  askPlatform();
  reload();
  followWindowTheme(*this);
  restyle();
}

// The timers run on the main loop, not on the pane: they stop with it.
FileManagerView::~FileManagerView() {
  crumbFollow_.disconnect();
  widthsPending_.disconnect();
}

void FileManagerView::selectionShown() {
  const bool valid = models::SelectedItems::valid(ctrl_.selectedItems().items());
  remove_->setActions(valid ? deleteAction_ : std::function<void()>());
  remove_->set_sensitive(valid);
  send_.set_visible_child(valid ? "on" : "off");
  send_.set_sensitive(valid);
  updateFooter();
  // The glyphs of selected rows are drawn highlighted.
  tree_.queue_draw();
}

void FileManagerView::buildList(const std::string& side) {
  rows_ = IndexRows::create();
  tree_.set_model(rows_);
  // Every row is as high as the first: the view measures one row, not each
  // of a folder's hundreds of thousands.
  tree_.set_fixed_height_mode(true);
  tree_.set_name("file-list-" + side);
  // Both panes' lists take the focus: a screen reader tells them apart.
  tree_.get_accessible()->set_name(tr(ctrl_.isLocal() ? "Local" : "Remote"));
  addGlyphColumn();
  addTextColumn("Name", models::SortBy::name);
  addTextColumn("Modified", models::SortBy::modified);
  addTextColumn("Size", models::SortBy::size);
  styleList();
  followListPointer();
  takeListInput();
  buildListArea(side);
}

void FileManagerView::addGlyphColumn() {
  auto* glyph = Gtk::manage(new Gtk::CellRendererPixbuf());
  auto* column = Gtk::manage(new Gtk::TreeViewColumn(""));
  column->pack_start(*glyph, false);
  column->set_cell_data_func(*glyph, [this, glyph](Gtk::CellRenderer*, const Gtk::TreeModel::iterator& it) {
    const auto* e = entryOf(it);
    Cairo::RefPtr<Cairo::ImageSurface> surface;
    if (e) {
      const auto look = fileGlyphLook(paletteOf(tree_), models::fileKindOf(e->entryType), e->name,
                                      ctrl_.selectedItems().contains(*e));
      const int scale = tree_.get_scale_factor();
      auto& cached = glyphs_[look.glyph + "/" + std::to_string(look.color.argb) + "/" + std::to_string(scale)];
      if (!cached) cached = fileGlyphSurface(tree_, look, scale);
      surface = cached;
    }
    g_object_set(glyph->gobj(), "surface", surface ? surface->cobj() : nullptr, nullptr);
  });
  // Every row exactly 32 high: the glyph's cell sets it, the tree adds
  // no spacing (see the list's style below).
  glyph->set_fixed_size(kGlyphColumn, VqFileEntryRow::kExtent);
  column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
  column->set_fixed_width(kGlyphColumn);
  tree_.append_column(*column);
  // The header shows nothing over the icons, but a screen reader says
  // what the column holds.
  if (auto* head = column->get_button()) head->get_accessible()->set_name(tr("Type"));
}

void FileManagerView::addTextColumn(const char* title, models::SortBy by) {
  auto* text = Gtk::manage(new Gtk::CellRendererText());
  auto* column = Gtk::manage(new Gtk::TreeViewColumn(tr(title), *text));
  auto* cell = Gtk::manage(new VqFileHeaderCell(tr(title), by == models::SortBy::size));
  cell->show();
  column->set_widget(*cell);
  headerCells_.push_back(cell);
  column->set_cell_data_func(*text, [this, text, by](Gtk::CellRenderer*, const Gtk::TreeModel::iterator& it) {
    showEntryText(*text, by, it);
  });
  // One line each, cut with an ellipsis.
  text->property_ellipsize() = Pango::ELLIPSIZE_END;
  column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
  // The size column only takes what the other two leave (see below).
  column->set_fixed_width(by == models::SortBy::modified ? 124 : (by == models::SortBy::size ? 40 : 80));
  tree_.append_column(*column);
  // The header's sort arrow is a glyph whose text is its ligature's name: a
  // screen reader would read "Name arrow_upward" from the button's labels.
  if (auto* head = column->get_button()) head->get_accessible()->set_name(tr(title));
  column->set_clickable(true);
  column->signal_clicked().connect([this, by] { sortBy(by); });
  if (by == models::SortBy::size) {
    // The size fills what is left, right-aligned, its arrow before the label.
    column->set_expand(true);
    column->set_alignment(1.0);
    text->property_xalign() = 1.0;
  } else {
    // The divider after it moves width between it and the next column.
    column->set_resizable(true);
    column->property_fixed_width().signal_changed().connect([this, by] { onColumnResized(by); });
  }
  columns_.push_back(column);
}

void FileManagerView::showEntryText(Gtk::CellRendererText& text, models::SortBy shown,
                                    const Gtk::TreeModel::iterator& it) {
  const auto* e = entryOf(it);
  if (!e) {
    text.property_text() = "";
    return;
  }
  const auto& p = paletteOf(tree_);
  const bool selected = ctrl_.selectedItems().contains(*e);
  auto attrs = theme::pangoAttributes(shown == models::SortBy::name ? VqFileEntryRow::nameStyle(p, selected)
                                                                    : VqFileEntryRow::detailStyle(p, selected));
  text.property_attributes() = Glib::wrap(attrs.get(), true);
  if (shown == models::SortBy::name) {
    text.property_text() = e->name;
  } else if (shown == models::SortBy::modified) {
    text.property_text() = e->isDrive() ? std::string() : modifiedText(e->modifiedTime);
  } else {
    text.property_text() = e->isFile() ? models::readableFileSize(static_cast<double>(e->size)) : "";
  }
}

void FileManagerView::styleList() {
  tree_.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
  // The rows' boxes are the list's own drawing (under the cells); the tree
  // paints no row backgrounds and no spacing between rows.
  auto css = Gtk::CssProvider::create();
  css->load_from_data("treeview.view { -GtkTreeView-vertical-separator: 0; background-color: transparent; }"
                      " treeview.view:selected, treeview.view:selected:focus { background-color: transparent; }");
  tree_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The header's buttons are the tree's children: the provider goes on each.
  for (auto* column : tree_.get_columns())
    if (auto* head = column->get_button()) head->get_style_context()->add_provider(headerCss_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  tree_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return drawRowBoxes(cr); }, false);
}

void FileManagerView::followListPointer() {
  tree_.add_events(Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK);
  tree_.signal_motion_notify_event().connect([this](GdkEventMotion* ev) {
    int bx = 0, by = 0;
    tree_.convert_widget_to_bin_window_coords(static_cast<int>(ev->x), static_cast<int>(ev->y), bx, by);
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cx = 0, cy = 0;
    setHoverRow(tree_.get_path_at_pos(bx, by, path, column, cx, cy) && path.size() == 1 ? path[0] : -1);
    return false;
  });
  tree_.signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    setHoverRow(-1);
    return false;
  });
  // The name cell's tip is the whole name; the modified cell's the time to
  // the second.
  tree_.set_has_tooltip(true);
  tree_.signal_query_tooltip().connect(sigc::mem_fun(*this, &FileManagerView::onRowTooltip));
}

void FileManagerView::takeListInput() {
  // Typing in the list is the pane's own type-ahead, not the tree's search.
  tree_.set_enable_search(false);
  tree_.get_selection()->signal_changed().connect([this] { syncSelection(); });
  tree_.signal_row_activated().connect(sigc::mem_fun(*this, &FileManagerView::onActivated));
  tree_.signal_key_press_event().connect(sigc::mem_fun(*this, &FileManagerView::onKey), false);
  tree_.signal_button_press_event().connect(sigc::mem_fun(*this, &FileManagerView::onButton), false);
  // Keys go to the pane under the mouse.
  tree_.add_events(Gdk::ENTER_NOTIFY_MASK);
  tree_.signal_enter_notify_event().connect(
      [this](GdkEventCrossing*) {
        if (!tree_.is_focus()) tree_.grab_focus();
        return false;
      },
      false);
  if (ctrl_.isLocal()) {
    // The selected local files can be dragged onto the remote pane (or
    // anywhere that takes a list of files).
    tree_.enable_model_drag_source({Gtk::TargetEntry("text/uri-list")}, Gdk::BUTTON1_MASK, Gdk::ACTION_COPY);
    tree_.signal_drag_data_get().connect(sigc::mem_fun(*this, &FileManagerView::onDragDataGet));
  }
}

void FileManagerView::buildListArea(const std::string& side) {
  scroll_ = Gtk::manage(new Gtk::ScrolledWindow());
  scroll_->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll_->add(tree_);
  // The list takes the keyboard; its scroller is no stop of its own.
  scroll_->set_can_focus(false);
  // Typed text selects by name; the tree's own bindings come after it.
  auto* typed = Gtk::manage(new ListSearchActionListener(
      &tree_, typeAhead_, scroll_, [this](const std::string& text) { typeAhead(true, text); },
      [this](const std::string& text) { typeAhead(false, text); }));
  // In place of rows when none is shown: why the list is empty, or that
  // the folder is still being read.
  listArea_.add(*typed);
  empty_.set_name("file-list-empty-" + side);
  empty_.label().set_name("file-list-empty-text-" + side);
  loading_.set_name("file-list-loading-" + side);
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&empty_), static_cast<Gtk::Widget*>(&loading_)}) {
    listArea_.add_overlay(*w);
    listArea_.set_overlay_pass_through(*w, true);
    w->show_all();
    w->set_no_show_all(true);
  }
  pack_start(listArea_, Gtk::PACK_EXPAND_WIDGET);
  // The columns follow the window's width, fitted before each layout.
  signal_size_allocate().connect([this](Gtk::Allocation&) {
    const auto* top = get_toplevel();
    if (top && widths_.fit(top->get_allocated_width())) applyColumnWidths();
  });
}

void FileManagerView::applyColumnWidths() {
  // Not inside the layout that asked: the columns' new widths lay the list
  // out again.
  if (widthsPending_.connected()) return;
  widthsPending_ = Glib::signal_idle().connect([this] {
    applyingWidths_ = true;
    columns_[0]->set_fixed_width(std::max(1, static_cast<int>(widths_.name) - kGlyphColumn));
    columns_[1]->set_fixed_width(std::max(1, static_cast<int>(widths_.modified)));
    applyingWidths_ = false;
    return false;
  });
}

void FileManagerView::setHoverRow(int row) {
  if (row == hoverRow_) return;
  hoverRow_ = row;
  tree_.queue_draw();
}

bool FileManagerView::drawRowBoxes(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gtk::TreeModel::Path first, last;
  if (rows_->rows() == 0 || !tree_.get_visible_range(first, last)) return false;
  const auto& p = paletteOf(tree_);
  const auto& entries = shownEntries();
  const int width = tree_.get_allocated_width();
  for (int i = first[0]; i <= last[0] && i >= 0 && static_cast<std::size_t>(i) < entries.size(); ++i) {
    const Gtk::TreeModel::Path path(Gtk::TreeModel::Path::size_type{1}, i);
    Gdk::Rectangle area;
    tree_.get_background_area(path, *tree_.get_column(0), area);
    int x = 0, y = 0;
    tree_.convert_bin_window_to_widget_coords(0, area.get_y(), x, y);
    (void)x;
    const bool selected = ctrl_.selectedItems().contains(entries[static_cast<std::size_t>(i)]);
    // Across the visible width, however far the columns are scrolled.
    VqFileEntryRow::paintBox(cr, p, 0, y, width, area.get_height(), selected, i == hoverRow_, i == menuRow_);
  }
  return false;
}

bool FileManagerView::onRowTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tip) {
  Gtk::TreeModel::Path path;
  Gtk::TreeModel::iterator it;
  int wx = x, wy = y;
  if (!tree_.get_tooltip_context_path(wx, wy, keyboard, path)) return false;
  const auto* e = entryAt(path);
  if (!e) return false;
  Gtk::TreeViewColumn* column = nullptr;
  int bx = 0, by = 0, cx = 0, cy = 0;
  tree_.convert_widget_to_bin_window_coords(x, y, bx, by);
  Gtk::TreeModel::Path at;
  if (!keyboard && !tree_.get_path_at_pos(bx, by, at, column, cx, cy)) return false;
  std::string text = e->name;
  if (column == columns_[1]) {
    if (e->isDrive()) return false;
    text = modifiedTooltip(e->modifiedTime);
  } else if (column == columns_[2]) {
    return false;
  }
  if (isBlank(text)) return false;
  tip->set_text(text);
  tree_.set_tooltip_row(tip, path);
  return true;
}

void FileManagerView::onColumnResized(models::SortBy by) {
  if (applyingWidths_) return;
  using W = models::FileColumnWidths;
  if (by == models::SortBy::name) {
    widths_.drag(&W::name, &W::modified, columns_[0]->get_fixed_width() + kGlyphColumn - widths_.name);
  } else {
    widths_.drag(&W::modified, &W::size, columns_[1]->get_fixed_width() - widths_.modified);
  }
  // A refused drag puts the divider back.
  applyColumnWidths();
}

void FileManagerView::reload() {
  const auto& dir = ctrl_.directory();
  if (searchText_.empty()) {
    filtered_.clear();
  } else {
    filtered_ = models::filteredEntries(dir.entries, searchText_);
  }
  const auto& shown = shownEntries();
  syncing_ = true;
  // Given afresh, the view reads the new rows in one pass; rows changed one
  // by one would each be a signal through it.
  tree_.unset_model();
  rows_->resize(static_cast<int>(std::min<std::size_t>(shown.size(), std::numeric_limits<int>::max())));
  tree_.set_model(rows_);
  syncing_ = false;
  applySelection();
  if (mode_ == LocationMode::pathLocation && !location_.has_focus()) location_.set_text(dir.path);
  updateCrumbs();
  updateSortArrows();
  showEmpty();
  askPlatform();
  updateFooter();
}

void FileManagerView::showEmpty() {
  // No rows: no match for the search, an empty folder, or none read yet.
  const bool none = shownEntries().empty();
  const bool loading = none && searchText_.empty() && ctrl_.directory().path.empty();
  loading_.set_visible(loading);
  if (none && !loading) {
    if (!searchText_.empty()) {
      empty_.set("search_off", tr("vq-ft-no-match"));
    } else {
      empty_.set("folder_open", tr("vq-ft-empty-folder"));
    }
  }
  empty_.set_visible(none && !loading);
}

void FileManagerView::updateSortArrows() {
  const models::SortBy order[] = {models::SortBy::name, models::SortBy::modified, models::SortBy::size};
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const bool active = ctrl_.sortBy == order[i];
    // The title draws its own arrow.
    columns_[i]->set_sort_indicator(false);
    if (i < headerCells_.size())
      headerCells_[i]->setSorted(active ? std::optional<bool>(ctrl_.sortAscending) : std::nullopt);
  }
}

void FileManagerView::restyle() {
  headerCss_->load_from_data(VqFileHeaderBar::css(paletteOf(*this)));
  updateSortArrows();
  tree_.queue_draw();
}

void FileManagerView::updateFooter() {
  const std::string summary = std::to_string(shownEntries().size()) + " " + tr("vq-ft-items");
  std::string detail;
  const auto& sel = ctrl_.selectedItems().items();
  if (!sel.empty()) {
    std::int64_t size = 0;
    for (const auto& e : sel)
      if (e.entryType >= 4) size += e.size;
    detail = std::to_string(sel.size()) + " " + tr("vq-ft-selected");
    if (size > 0) detail += " \u00b7 " + ltrIsolate(models::readableFileSize(static_cast<double>(size)));
  }
  footer_.set(summary, detail);
}

const Entry* FileManagerView::entryOf(const Gtk::TreeModel::iterator& it) const {
  const int i = rows_->indexOf(it);
  const auto& entries = shownEntries();
  return i >= 0 && static_cast<std::size_t>(i) < entries.size() ? &entries[static_cast<std::size_t>(i)] : nullptr;
}

const Entry* FileManagerView::entryAt(const Gtk::TreeModel::Path& path) const {
  const auto& entries = shownEntries();
  if (path.size() != 1 || path[0] < 0 || path[0] >= rows_->rows()) return nullptr;
  const auto i = static_cast<std::size_t>(path[0]);
  return i < entries.size() ? &entries[i] : nullptr;
}

void FileManagerView::syncSelection() {
  if (syncing_) return;
  std::vector<Entry> sel;
  for (const auto& path : tree_.get_selection()->get_selected_rows()) {
    if (const auto* e = entryAt(path); e && !e->isDrive()) sel.push_back(*e);
  }
  syncing_ = true;
  ctrl_.selectedItems().selectAll(sel);
  syncing_ = false;
}

void FileManagerView::applySelection() {
  syncing_ = true;
  auto selection = tree_.get_selection();
  selection->unselect_all();
  const auto& entries = shownEntries();
  if (!ctrl_.selectedItems().items().empty()) {
    const auto n = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(rows_->rows()));
    for (std::size_t i = 0; i < n; ++i) {
      if (ctrl_.selectedItems().contains(entries[i])) selection->select(Gtk::TreeModel::Path(Gtk::TreeModel::Path::size_type{1}, static_cast<int>(i)));
    }
  }
  syncing_ = false;
}

// ---- keys --------------------------------------------------------------------------------------

double FileManagerView::rowHeight() {
  if (rows_->rows() == 0) return models::kFileRowHeight;
  Gdk::Rectangle r;
  tree_.get_background_area(Gtk::TreeModel::Path("0"), *tree_.get_column(0), r);
  return r.get_height() > 0 ? r.get_height() : models::kFileRowHeight;
}

bool FileManagerView::onKey(GdkEventKey* ev) {
  const guint mods = ev->state & gtk_accelerator_get_default_mod_mask();
  const bool shift = (mods & GDK_SHIFT_MASK) != 0;
  if ((mods & ~GDK_SHIFT_MASK) != 0) return false;  // Control, Alt, Meta: not the list's
  // Typed text went to the list's type-ahead first (buildListArea).
  const auto n = static_cast<std::int64_t>(ctrl_.directory().entries.size());
  switch (ev->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: moveSelectionByKey(-1, shift); return true;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: moveSelectionByKey(1, shift); return true;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return !shift;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: moveSelectionByKey(pageDeltaNow(false), shift); return true;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: moveSelectionByKey(pageDeltaNow(true), shift); return true;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: moveSelectionByKey(-n, shift); return true;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: moveSelectionByKey(n, shift); return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      if (shift) return false;
      openSelectedDirectory();
      return true;
    default: return false;
  }
}

void FileManagerView::moveSelectionByKey(std::int64_t delta, bool extend) {
  const auto& entries = shownEntries();
  auto reached = models::navigateSelection(entries, ctrl_.selectedItems().items(), delta, extend);
  if (!reached) return;
  std::vector<Entry> keep;
  for (const auto& e : *reached)
    if (!e.isDrive()) keep.push_back(e);
  const Entry last = reached->back();
  ctrl_.selectedItems().selectAll(keep);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!(entries[i] == last)) continue;
    auto adj = scroll_->get_vadjustment();
    const double h = rowHeight();
    const double unit = models::kFileRowHeight / h;
    if (auto to = models::scrollToShow(static_cast<std::int64_t>(i), adj->get_value() * unit,
                                       adj->get_page_size() * unit))
      adj->set_value(*to / unit);
    break;
  }
}

std::int64_t FileManagerView::pageDeltaNow(bool down) {
  auto adj = scroll_->get_vadjustment();
  const double unit = models::kFileRowHeight / rowHeight();
  return models::pageDelta(shownEntries(), ctrl_.selectedItems().items(), adj->get_value() * unit,
                           adj->get_page_size() * unit, down);
}

void FileManagerView::typeAhead(bool next, const std::string& text) {
  const auto& entries = ctrl_.directory().entries;
  const auto found = next ? models::typeAheadNext(entries, ctrl_.selectedItems().items(), text)
                          : models::typeAheadSearch(entries, text);
  if (found.kind == models::TypeAheadResult::clear) ctrl_.selectedItems().clear();
  if (found.kind == models::TypeAheadResult::select) jumpToEntry(found.index);
}

void FileManagerView::jumpToEntry(std::size_t index) {
  const auto& entries = ctrl_.directory().entries;
  ctrl_.selectedItems().clear();
  if (index >= entries.size()) return;
  auto adj = scroll_->get_vadjustment();
  adj->set_value(std::clamp(static_cast<double>(index) * rowHeight(), adj->get_lower(),
                            std::max(adj->get_lower(), adj->get_upper() - adj->get_page_size())));
  const Entry e = entries[index];
  ctrl_.selectedItems().add(e);
  debugPrint("focused on " + e.name);
}

void FileManagerView::openSelectedDirectory() {
  const auto sel = ctrl_.selectedItems().items();
  if (sel.size() != 1 || sel[0].entryType >= 4) return;
  ctrl_.openDirectory(ctrl_.pathOf(sel[0])).detachLogged();
  ctrl_.selectedItems().clear();
}

// ---- the row menu and dragging -----------------------------------------------------------------

bool FileManagerView::onButton(GdkEventButton* ev) {
  if (ev->type == GDK_BUTTON_PRESS) tree_.grab_focus();
  if (ev->type != GDK_BUTTON_PRESS || (ev->button != 3 && ev->button != 1)) return false;
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!tree_.get_path_at_pos(static_cast<int>(ev->x), static_cast<int>(ev->y), path, column, cx, cy)) return false;
  if (ev->button == 1) return (ev->state & GDK_SHIFT_MASK) && !(ev->state & GDK_CONTROL_MASK) && shiftClick(path);
  const auto* shown = entryAt(path);
  if (!shown) return true;
  const Entry entry = *shown;
  // Renaming needs a peer that knows it; a drive has no menu.
  if (entry.isDrive() || models::versionCmp(model_.peer.version, "1.3.0") < 0) return true;
  rowMenu_ = std::make_unique<Gtk::Menu>();
  rowMenu_->set_name("file-row-menu");
  auto* rename = Gtk::manage(new Gtk::MenuItem(tr("Rename")));
  rename->set_name("file-row-rename");
  rename->signal_activate().connect([this, entry] {
    // After the menu has gone: the dialog takes the focus.
    Glib::signal_idle().connect_once(sigc::track_obj([this, entry] { renameDialog(entry); }, *this));
  });
  rowMenu_->append(*rename);
  rowMenu_->attach_to_widget(tree_);
  rowMenu_->show_all();
  // The entry is outlined while its menu is open.
  menuRow_ = path[0];
  rowMenu_->signal_hide().connect([this] {
    menuRow_ = -1;
    tree_.queue_draw();
  });
  tree_.queue_draw();
  rowMenu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(ev));
  return true;
}

// A Shift-click selects every entry from the first to the last of the
// selected ones and the clicked one, wherever the toolkit's own anchor is
// (after Control-clicks on the second and seventh, a Shift-click on the
// fourth keeps the second to the seventh).
bool FileManagerView::shiftClick(const Gtk::TreeModel::Path& path) {
  const auto* clicked = entryAt(path);
  if (!clicked) return false;
  const auto& entries = shownEntries();
  std::size_t lo = static_cast<std::size_t>(path[0]), hi = lo;
  for (const auto& e : ctrl_.selectedItems().items()) {
    const auto at = std::find(entries.begin(), entries.end(), e);
    if (at == entries.end()) continue;
    const auto i = static_cast<std::size_t>(at - entries.begin());
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  }
  std::vector<Entry> range;
  for (std::size_t i = lo; i <= hi && i < entries.size(); ++i)
    if (!entries[i].isDrive()) range.push_back(entries[i]);
  ctrl_.selectedItems().selectAll(range);
  applySelection();
  return true;
}

void FileManagerView::onDragDataGet(const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
  std::vector<Glib::ustring> uris;
  for (const auto& e : ctrl_.selectedItems().items()) {
    try {
      uris.push_back(Glib::filename_to_uri(ctrl_.pathOf(e)));
    } catch (const Glib::Error&) {
    }
  }
  if (!uris.empty()) data.set_uris(uris);
}

void FileManagerView::onActivated(const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
  const auto* e = entryAt(path);
  if (e && e->entryType <= 3) ctrl_.openDirectory(ctrl_.pathOf(*e)).detachLogged();
}

void FileManagerView::sortBy(models::SortBy by) {
  const bool ascending = ctrl_.sortBy == by ? !ctrl_.sortAscending : true;
  ctrl_.changeSortStyle(by, ascending);
}

void FileManagerView::createFolderDialog() {
  auto* ctrl = &ctrl_;
  textFieldDialog(dialogs_, "Create Folder", "", "", "file-new-folder-name",
                  [ctrl](const std::string& name) -> std::optional<std::string> {
                    // Nothing typed: nothing to say, the dialog stays.
                    if (name.empty()) return std::string();
                    const bool win = ctrl->options.get().isWindows;
                    if (!models::path_util::validName(name, win)) return std::string("Invalid folder name");
                    ctrl->createDir(models::path_util::join(ctrl->directory().path, name, win)).detachLogged();
                    return std::nullopt;
                  },
                  "Please enter the folder name");
}

void FileManagerView::renameDialog(const Entry& entry) {
  auto* ctrl = &ctrl_;
  textFieldDialog(dialogs_, "Rename", " " + entry.name, entry.name, "file-rename-name",
                  [ctrl, entry](const std::string& name) -> std::optional<std::string> {
                    using models::RenameCheck;
                    switch (models::checkRename(ctrl->directory().entries, entry, name, ctrl->options.get().isWindows)) {
                      case RenameCheck::close:
                      case RenameCheck::unchanged: return std::nullopt;
                      case RenameCheck::alreadyExists: return std::string("Already exists");
                      case RenameCheck::invalidFile: return std::string("Invalid file name");
                      case RenameCheck::invalidFolder: return std::string("Invalid folder name");
                      case RenameCheck::rename: ctrl->renameFile(entry, name).detachLogged(); return std::nullopt;
                    }
                    return std::nullopt;
                  });
}

}  // namespace app::desktop
