#include "pages/file_manager_page.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>
#include <gtkmm/separatormenuitem.h>
#include <gtkmm/togglebutton.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <sigc++/adaptors/track_obj.h>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "widgets/session_dialogs.h"
#include "pages/peer_login.h"
#include "widgets/transfer_card.h"
#include "models/common.h"
#include "models/instance_registry.h"
#include "models/model.h"
#include "models/model_records.h"
#include "models/platform_model.h"

namespace app::desktop {

using models::Entry;
using models::JobState;

namespace {

std::int64_t nowMs() { return glib_scheduler().monotonic_ms(); }

std::string modifiedText(std::int64_t seconds) {
  if (seconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// An icon button of the pane's bars, `B` a push or toggle button. Named by
// its tooltip: the icon's own name ("folder-new") is none a screen reader
// can say.
template <class B>
B* fileManagerPageIcon(const std::string& icon, const std::string& tooltip, const std::string& name) {
  auto* b = Gtk::manage(new B());
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b->set_tooltip_text(tr(tooltip));
  b->get_accessible()->set_name(tr(tooltip));
  b->set_name(name);
  b->set_relief(Gtk::RELIEF_NONE);
  return b;
}

Gtk::Button* fileManagerPageIconButton(const std::string& icon, const std::string& tooltip, const std::string& name,
                        std::function<void()> f) {
  auto* b = fileManagerPageIcon<Gtk::Button>(icon, tooltip, name);
  b->signal_clicked().connect([f] { f(); });
  return b;
}

void tint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A dialog with one text field whose submit is checked by `check`: it
// answers the error text to show, or nothing to close.
void textFieldDialog(OverlayDialogManager& dm, const std::string& title, const std::string& initial,
                     const std::string& name, std::function<std::optional<std::string>(const std::string&)> check) {
  dm.show([&dm, title, initial, name, check]() {
    DialogFrame f;
    f.title = title;
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name(name);
    entry->set_text(initial);
    auto* error = Gtk::manage(new Gtk::Label());
    error->set_name(name + "-error");
    error->set_xalign(0);
    tint(*error, "label { color: #d9534f; }");
    box->pack_start(*entry, Gtk::PACK_SHRINK);
    box->pack_start(*error, Gtk::PACK_SHRINK);
    entry->signal_changed().connect([error] { error->set_text(""); });
    f.content = box;
    auto submit = [&dm, entry, error, check] {
      auto err = check(entry->get_text());
      if (err) {
        error->set_text(tr(*err));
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

// ---- a pane ----------------------------------------------------------------------------------

FileManagerView::FileManagerView(models::FileModel& model, models::FileController& ctrl,
                                 models::FileController& other, OverlayDialogManager& dialogs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      model_(model),
      ctrl_(ctrl),
      other_(other),
      dialogs_(dialogs),
      typeAhead_(nowMs()) {
  const std::string side = ctrl.isLocal() ? "local" : "remote";
  set_name("file-pane-" + side);
  set_border_width(6);
  // Head row: the pane's title and its actions; path row: the way around
  // and the folder shown.
  auto* head = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  title_.set_text(tr(ctrl.isLocal() ? "Local Computer" : "Remote Computer"));
  title_.set_xalign(0);
  // A long translation gives way to the pane's buttons.
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_name("file-pane-title");
  tint(title_, "label { font-weight: bold; font-size: 14px; }");
  head->pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  bar->pack_start(*fileManagerPageIconButton("go-previous", "Back", "file-back", [this] {
                    ctrl_.selectedItems().clear();
                    ctrl_.goBack();
                  }), Gtk::PACK_SHRINK);
  bar->pack_start(*fileManagerPageIconButton("go-up", "Parent directory", "file-up", [this] {
                    ctrl_.selectedItems().clear();
                    ctrl_.goToParentDirectory();
                  }),
                  Gtk::PACK_SHRINK);
  bar->pack_start(*fileManagerPageIconButton("go-home", "Home", "file-home", [this] { ctrl_.goToHomeDirectory(); }),
                  Gtk::PACK_SHRINK);
  bar->pack_start(*fileManagerPageIconButton("view-refresh", "Refresh File", "file-refresh", [this] { ctrl_.refresh().detachLogged(); }),
                  Gtk::PACK_SHRINK);
  location_.set_name("file-location-" + side);
  location_.set_width_chars(6);
  // Said as the folder field of its pane.
  location_.get_accessible()->set_name(tr("Directory"));
  location_.get_accessible()->set_description(title_.get_text());
  location_.signal_activate().connect([this] { ctrl_.openDirectory(location_.get_text()).detachLogged(); });
  // The location: the folder's crumbs and the root menu; a click beside the
  // crumbs gives the path to edit, which goes back to the crumbs when it
  // loses the focus.
  crumbs_.set_name("file-crumbs-" + side);
  auto* crumbScroll = Gtk::manage(new Gtk::ScrolledWindow());
  crumbScroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  crumbScroll->add(crumbs_);
  auto* crumbArea = Gtk::manage(new Gtk::EventBox());
  crumbArea->add(*crumbScroll);
  crumbArea->signal_button_press_event().connect([this](GdkEventButton* ev) {
    if (ev->button == 1) editLocation();
    return false;
  });
  rootButton_ = fileManagerPageIconButton("pan-down-symbolic", "This PC", "file-root-menu-" + side, [this] { showRootMenu(); });
  auto* breadRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  breadRow->pack_start(*crumbArea, Gtk::PACK_EXPAND_WIDGET);
  breadRow->pack_start(*rootButton_, Gtk::PACK_SHRINK);
  // One of the two shows at a time.
  breadRow_ = breadRow;
  locationBox_.pack_start(*breadRow, Gtk::PACK_EXPAND_WIDGET);
  locationBox_.pack_start(location_, Gtk::PACK_EXPAND_WIDGET);
  location_.set_no_show_all(true);
  location_.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        debugPrint("focus changed on local");
        location_.hide();
        breadRow_->show();
        return false;
      },
      false);
  bar->pack_start(locationBox_, Gtk::PACK_EXPAND_WIDGET);
  // Search: the list keeps the entries whose name holds the text; closing
  // the search ("Clear") shows them all again.
  search_.set_name("file-search-text-" + side);
  search_.set_placeholder_text(tr("Search"));
  search_.set_width_chars(8);
  search_.set_no_show_all(true);
  search_.signal_changed().connect([this] { setSearchText(search_.get_text()); });
  bar->pack_start(search_, Gtk::PACK_SHRINK);
  auto* searching = fileManagerPageIcon<Gtk::ToggleButton>("edit-find-symbolic", "Search", "file-search-" + side);
  searching->signal_toggled().connect([this, searching] {
    const bool on = searching->get_active();
    searching->set_tooltip_text(tr(on ? "Clear" : "Search"));
    searching->get_accessible()->set_name(tr(on ? "Clear" : "Search"));
    if (on) {
      search_.show();
      search_.grab_focus();
    } else {
      search_.set_text("");
      search_.hide();
    }
  });
  bar->pack_start(*searching, Gtk::PACK_SHRINK);
  head->pack_start(*fileManagerPageIconButton("folder-new", "Create Folder", "file-new-folder", [this] { createFolderDialog(); }),
                   Gtk::PACK_SHRINK);
  head->pack_start(*fileManagerPageIconButton("document-edit", "Rename", "file-rename",
                               [this] {
                                 const auto sel = ctrl_.selectedItems().items();
                                 if (sel.size() == 1) renameDialog(sel[0]);
                               }),
                   Gtk::PACK_SHRINK);
  auto* remove = fileManagerPageIconButton("edit-delete", "Delete", "file-delete", [this] {
    const auto& sel = ctrl_.selectedItems().items();
    if (!models::SelectedItems::valid(sel)) return;
    // The selection goes once every entry has been asked about.
    ctrl_.removeAction(sel, ctrl_.isLocal()).then([this, alive = std::weak_ptr<bool>(alive_)](const Result<void>&) {
      if (!alive.expired()) ctrl_.selectedItems().clear();
    });
  });
  head->pack_start(*remove, Gtk::PACK_SHRINK);
  auto* hidden = fileManagerPageIcon<Gtk::ToggleButton>("view-reveal-symbolic", "Show Hidden Files", "file-hidden-" + side);
  hidden->signal_toggled().connect([this, hidden] {
    if (hidden->get_active() != ctrl_.options.get().showHidden) ctrl_.toggleShowHidden();
  });
  head->pack_start(*hidden, Gtk::PACK_SHRINK);
  auto* send = Gtk::manage(new Gtk::Button(tr(ctrl.isLocal() ? "Send" : "Receive")));
  send->set_name("file-send-" + side);
  send->signal_clicked().connect([this] {
    const auto sel = ctrl_.selectedItems().items();
    if (!models::SelectedItems::valid(sel)) return;
    ctrl_.sendFiles(sel, ctrl_.isLocal(), other_.directoryData()).detachLogged();
    ctrl_.selectedItems().clear();
  });
  head->pack_start(*send, Gtk::PACK_SHRINK);
  pack_start(*head, Gtk::PACK_SHRINK);
  pack_start(*bar, Gtk::PACK_SHRINK);

  rows_ = IndexRows::create();
  tree_.set_model(rows_);
  // Every row is as high as the first: the view measures one row, not each
  // of a folder's hundreds of thousands.
  tree_.set_fixed_height_mode(true);
  tree_.set_name("file-list-" + side);
  // Both panes' lists take the focus: a screen reader tells them apart.
  tree_.get_accessible()->set_name(tr(ctrl.isLocal() ? "Local" : "Remote"));
  {
    auto* icon = Gtk::manage(new Gtk::CellRendererPixbuf());
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(""));
    column->pack_start(*icon, false);
    column->set_cell_data_func(*icon, [this, icon](Gtk::CellRenderer*, const Gtk::TreeModel::iterator& it) {
      const auto* e = entryOf(it);
      icon->property_icon_name() = !e ? "" : e->isDrive() ? "drive-harddisk" : (e->isDirectory() ? "folder" : "text-x-generic");
    });
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(40);
    tree_.append_column(*column);
    // The header shows nothing over the icons, but a screen reader says
    // what the column holds.
    if (auto* head = column->get_button()) head->get_accessible()->set_name(tr("Type"));
  }
  const struct {
    const char* title;
    models::SortBy by;
    int width;
  } heads[] = {{"Name", models::SortBy::name, 80},
               {"Modified", models::SortBy::modified, 130},
               {"Size", models::SortBy::size, 80}};
  for (const auto& h : heads) {
    auto* text = Gtk::manage(new Gtk::CellRendererText());
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(tr(h.title), *text));
    const auto shown = h.by;
    column->set_cell_data_func(*text, [this, text, shown](Gtk::CellRenderer*, const Gtk::TreeModel::iterator& it) {
      const auto* e = entryOf(it);
      if (!e) {
        text->property_text() = "";
      } else if (shown == models::SortBy::name) {
        text->property_text() = e->name;
      } else if (shown == models::SortBy::modified) {
        text->property_text() = modifiedText(e->modifiedTime);
      } else {
        text->property_text() = e->isFile() ? models::readableFileSize(static_cast<double>(e->size)) : "";
      }
    });
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(h.width);
    tree_.append_column(*column);
    column->set_clickable(true);
    column->set_resizable(true);
    if (h.by == models::SortBy::name) column->set_expand(true);
    const auto by = h.by;
    column->signal_clicked().connect([this, by] { sortBy(by); });
  }
  tree_.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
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
  if (ctrl.isLocal()) {
    // The selected local files can be dragged onto the remote pane (or
    // anywhere that takes a list of files).
    tree_.enable_model_drag_source({Gtk::TargetEntry("text/uri-list")}, Gdk::BUTTON1_MASK, Gdk::ACTION_COPY);
    tree_.signal_drag_data_get().connect(sigc::mem_fun(*this, &FileManagerView::onDragDataGet));
  }
  scroll_ = Gtk::manage(new Gtk::ScrolledWindow());
  scroll_->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scroll_->add(tree_);
  // The list takes the keyboard; its scroller is no stop of its own.
  scroll_->set_can_focus(false);
  pack_start(*scroll_, Gtk::PACK_EXPAND_WIDGET);
  // In place of rows when none is shown: why the list is empty.
  empty_.set_name("file-list-empty-" + side);
  empty_.set_no_show_all(true);
  pack_start(empty_, Gtk::PACK_SHRINK);
  footer_.set_xalign(0);
  footer_.set_ellipsize(Pango::ELLIPSIZE_END);
  footer_.set_name("file-footer-" + side);
  pack_start(footer_, Gtk::PACK_SHRINK);

  subs_.push_back(ctrl_.directoryRevision.listen([this](const std::uint64_t&) { reload(); }));
  // Delete and the transfer need a selection of something other than
  // drives; the footer counts it.
  const auto selectionShown = [this, remove, send] {
    const bool valid = models::SelectedItems::valid(ctrl_.selectedItems().items());
    remove->set_sensitive(valid);
    send->set_sensitive(valid);
    updateFooter();
  };
  subs_.push_back(ctrl_.selectedItems().observable().listen([this, selectionShown](const std::vector<Entry>&) {
    if (!syncing_) applySelection();
    selectionShown();
  }));
  selectionShown();
  subs_.push_back(ctrl_.options.listen([this, hidden](const models::DirectoryOptions& o) {
    if (hidden->get_active() != o.showHidden) hidden->set_active(o.showHidden);
    updateCrumbs();
  }));
  reload();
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
  location_.set_text(dir.path);
  updateCrumbs();
  if (shown.empty()) {
    empty_.set_text(tr(!searchText_.empty() ? "vq-ft-no-match" : (!dir.path.empty() ? "vq-ft-empty-folder" : "vq-ft-loading")));
    empty_.show();
  } else {
    empty_.hide();
  }
  updateFooter();
}

void FileManagerView::updateCrumbs() {
  const bool win = ctrl_.options.get().isWindows;
  const auto crumbs = models::path_util::breadCrumbs(ctrl_.directory().path, win);
  if (rootButton_) {
    rootButton_->set_tooltip_text(win ? tr("This PC") : std::string("/"));
    rootButton_->get_accessible()->set_name(win ? tr("This PC") : std::string("/"));
  }
  // The row's buttons are kept and relabelled, never destroyed: a screen
  // reader that listed a crumb must find it again.
  while (crumbButtons_.size() < crumbs.size()) {
    const std::size_t i = crumbButtons_.size();
    if (i > 0) {
      auto* divider = Gtk::manage(new Gtk::Label("\u203a"));
      crumbs_.pack_start(*divider, Gtk::PACK_SHRINK);
      crumbDividers_.push_back(divider);
    }
    auto* b = Gtk::manage(new Gtk::Button());
    b->set_relief(Gtk::RELIEF_NONE);
    b->signal_clicked().connect([this, i] {
      if (i < crumbTargets_.size()) ctrl_.openDirectory(crumbTargets_[i]).detachLogged();
    });
    crumbs_.pack_start(*b, Gtk::PACK_SHRINK);
    crumbButtons_.push_back(b);
  }
  crumbTargets_.clear();
  for (std::size_t i = 0; i < crumbButtons_.size(); ++i) {
    auto* b = crumbButtons_[i];
    const bool used = i < crumbs.size();
    if (i > 0) crumbDividers_[i - 1]->set_visible(used);
    if (!used) {
      b->hide();
      continue;
    }
    b->show_all();
    const auto& c = crumbs[i];
    crumbTargets_.push_back(c.target);
    b->set_label(c.label == "This PC" && c.target == "/" ? tr(c.label) : c.label);
    b->set_name(c.current ? "file-crumb-current" : "file-crumb");
    // Said as the folder it opens: a lone part ("root") reads as a glyph;
    // its tip shows the whole path of a short label.
    b->get_accessible()->set_name(c.target);
    b->set_tooltip_text(c.target);
  }
}

void FileManagerView::editLocation() {
  breadRow_->hide();
  location_.show();
  location_.grab_focus();
  location_.set_position(-1);
}

void FileManagerView::showRootMenu() {
  const bool win = ctrl_.options.get().isWindows;
  auto popup = [this, win](const std::vector<Entry>* drives) {
    rootMenu_ = std::make_unique<Gtk::Menu>();
    rootMenu_->set_name("file-root-menu");
    auto* root = Gtk::manage(new Gtk::MenuItem(win ? tr("This PC") : std::string("/")));
    root->set_name("file-root-item");
    root->signal_activate().connect([this] { ctrl_.openDirectory("/").detachLogged(); });
    rootMenu_->append(*root);
    rootMenu_->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
    if (drives) {
      for (const auto& d : *drives) {
        auto* item = Gtk::manage(new Gtk::MenuItem(d.name));
        item->set_name("file-drive-item");
        item->signal_activate().connect([this, name = d.name] { ctrl_.openDirectory(name + "\\").detachLogged(); });
        rootMenu_->append(*item);
      }
      rootMenu_->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
    }
    rootMenu_->attach_to_widget(*rootButton_);
    rootMenu_->show_all();
    rootMenu_->popup_at_widget(rootButton_, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  };
  if (!win) return popup(nullptr);
  // The drives are read each time; the peer's answer shows "Waiting".
  const std::string tag = ctrl_.isLocal() ? std::string() : dialogs_.showLoading(tr("Waiting"));
  model_.fileFetcher.fetchDirectory("/", ctrl_.isLocal(), ctrl_.options.get().showHidden)
      .then([this, popup, tag, alive = std::weak_ptr<bool>(alive_)](const Result<models::FileDirectory>& r) {
        if (alive.expired()) return;
        if (!tag.empty()) dialogs_.dismissByTag(tag);
        if (!r) {
          debugPrint("buildBread fetchDirectory err=" + r.error());
          return popup(nullptr);
        }
        popup(&r->entries);
      });
}

void FileManagerView::setSearchText(const std::string& text) {
  if (text == searchText_) return;
  ctrl_.selectedItems().clear();
  searchText_ = text;
  reload();
}

void FileManagerView::updateFooter() {
  std::string text = std::to_string(shownEntries().size()) + " " + tr("items");
  const auto& sel = ctrl_.selectedItems().items();
  if (!sel.empty()) {
    std::int64_t size = 0;
    for (const auto& e : sel)
      if (e.entryType >= 4) size += e.size;
    text += "   " + std::to_string(sel.size()) + " " + tr("selected");
    if (size > 0) text += " \u00b7 " + models::readableFileSize(static_cast<double>(size));
  }
  footer_.set_text(text);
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
  bool handled = false;
  if (const gunichar uc = gdk_keyval_to_unicode(ev->keyval)) {
    char buf[8];
    const std::string ch(buf, static_cast<std::size_t>(g_unichar_to_utf8(uc, buf)));
    if (models::isTypeAheadCharacter(ch)) {
      typeAhead(ch);
      handled = true;
    }
  }
  const auto n = static_cast<std::int64_t>(ctrl_.directory().entries.size());
  switch (ev->keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: moveSelectionByKey(-1, shift); return true;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: moveSelectionByKey(1, shift); return true;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return !shift || handled;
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
      if (shift) return handled;
      openSelectedDirectory();
      return true;
    default: return handled;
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

void FileManagerView::typeAhead(const std::string& character) {
  const auto& entries = ctrl_.directory().entries;
  const auto action = typeAhead_.input(character, nowMs());
  const auto found = action == models::ListSearchAction::search
                         ? models::typeAheadSearch(entries, typeAhead_.text())
                         : models::typeAheadNext(entries, ctrl_.selectedItems().items(), typeAhead_.text());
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
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 3) return false;
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!tree_.get_path_at_pos(static_cast<int>(ev->x), static_cast<int>(ev->y), path, column, cx, cy)) return false;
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
  rowMenu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(ev));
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
  textFieldDialog(dialogs_, tr("Create Folder"), "", "file-new-folder-name",
                  [ctrl](const std::string& name) -> std::optional<std::string> {
                    const bool win = ctrl->options.get().isWindows;
                    if (!models::path_util::validName(name, win)) return std::string("Invalid folder name");
                    ctrl->createDir(models::path_util::join(ctrl->directory().path, name, win)).detachLogged();
                    return std::nullopt;
                  });
}

void FileManagerView::renameDialog(const Entry& entry) {
  auto* ctrl = &ctrl_;
  textFieldDialog(dialogs_, tr("Rename") + " " + entry.name, entry.name, "file-rename-name",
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

// ---- the page ----------------------------------------------------------------------------------

// The session's UI: its dialogs over this page, its file events to the model.
class FileManagerPage::PageUi : public DialogSessionUi {
 public:
  PageUi(FileManagerPage& page, OverlayDialogManager& dm, models::PlatformFFI& ffi, std::function<void()> closeTab)
      : DialogSessionUi(dm, ffi, [closeTab](const std::string&) {
          if (closeTab) closeTab();
        }),
        page_(&page) {}
  void detachPage() { page_ = nullptr; }

  void forwardEvent(const std::string& name, const models::Json& event) override {
    if (!page_ || !page_->body_) return;
    auto& model = page_->body_->model();
    if (name == "peer_info") {
      if (page_->session_) {
        auto& pi = page_->session_->ffiModel().pi();
        model.peer.platform = pi.platform;
        model.peer.version = pi.version;
      }
      model.onReady().detachLogged();
      return;
    }
    // Copied only to be named: a listing's event can be tens of MiB.
    bool handled = false;
    if (event.is_object() && !event.contains("name")) {
      models::Json evt = event;
      evt["name"] = name;
      handled = model.handleEvent(evt);
    } else {
      handled = model.handleEvent(event);
    }
    if (!handled) DialogSessionUi::forwardEvent(name, event);
  }

 private:
  FileManagerPage* page_;
};

FileManagerPage::FileManagerPage(Args args, const models::SessionEnv& env, models::PlatformFFI& ffi,
                                 std::shared_ptr<CoreApi> core, std::function<void()> closeTab, Window window)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), args_(std::move(args)), window_(window), core_(std::move(core)) {
  set_name("file-manager-page");
  models::SessionEnv se = env;
  se.isSessionWindow = true;
  // The session's id is known once its container exists; the body comes
  // after it, the session's UI last (it needs the body's dialogs).
  session_ = models::FFI::create(se);
  body_ = std::make_unique<FileManagerBody>(models::FileSession{*core_, session_->sessionId()}, *env.sched);
  ui_ = std::make_shared<PageUi>(*this, body_->dialogs(), ffi, std::move(closeTab));
  ui_->setSessionId(session_->sessionId());
  session_->setUi(ui_.get());
  auto* ui = ui_.get();
  const std::string sid = session_->sessionId();
  body_->msgBoxHook = [ui, sid, this](const std::string& type, const std::string& title, const std::string& text) {
    app::desktop::msgBox(ui->callsFor(sid), body_->dialogs(), type, title, text, "");
  };
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);

  models::StartArgs sa;
  sa.isFileTransfer = true;
  copyPeerLogin(args_, sa);
  session_->start(args_.id, sa);
  if (window_.registry) window_.registry->put(session_, "ft_" + args_.id);
  debugPrint("File manager page init success with id " + args_.id);
  show_all();
}

FileManagerPage::~FileManagerPage() {
  // The session's dialogs lived over this page: nothing shows them now.
  ui_->detachPage();
  session_->setUi(nullptr);
  // Another page of the same peer may have taken the tag since.
  if (window_.registry && window_.registry->tryFind<models::FFI>("ft_" + args_.id) == session_)
    window_.registry->remove<models::FFI>("ft_" + args_.id);
  // The panes store their folders, then the session closes; both finish
  // after the page, holding what they need.
  auto model = body_->takeModel();
  body_.reset();
  [](std::shared_ptr<models::FileModel> m, std::shared_ptr<CoreApi> c, std::shared_ptr<models::FFI> s,
     std::shared_ptr<PageUi> u) -> Task<void> {
    (void)co_await m->close();
    (void)co_await s->close();
    (void)c;
    (void)u;
  }(model, core_, session_, ui_)
      .detachLogged();
}

FileManagerBody::FileManagerBody(models::FileSession session, Scheduler& sched)
    : root_(Gtk::ORIENTATION_HORIZONTAL, 0),
      dialogs_(*this),
      dropHint_(Gtk::ORIENTATION_VERTICAL, 6),
      jobs_(Gtk::ORIENTATION_VERTICAL, 6) {
  set_name("file-manager-body");
  model_ = std::make_shared<models::FileModel>(std::move(session), sched, this);
  local_ = std::make_unique<FileManagerView>(*model_, model_->localController, model_->remoteController, dialogs_);
  remote_ = std::make_unique<FileManagerView>(*model_, model_->remoteController, model_->localController, dialogs_);
  auto* panes = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  panes->set_homogeneous(true);
  panes->pack_start(*local_, Gtk::PACK_EXPAND_WIDGET);
  // The remote pane takes files dropped on it (from the local pane or the
  // desktop); while a drag is over it a hint says where they go.
  remoteDrop_.add(*remote_);
  dropHint_.set_name("file-drop-hint");
  dropHint_.set_valign(Gtk::ALIGN_CENTER);
  dropHint_.set_halign(Gtk::ALIGN_CENTER);
  dropHint_.set_border_width(16);
  tint(dropHint_, "box { background-color: rgba(47,111,237,0.92); border-radius: 8px; } label { color: white; }");
  auto* dropTitle = Gtk::manage(new Gtk::Label(tr("Drop to copy to the remote computer")));
  tint(*dropTitle, "label { font-weight: bold; font-size: 15px; }");
  dropHint_.pack_start(*dropTitle, Gtk::PACK_SHRINK);
  dropHint_.pack_start(*Gtk::manage(new Gtk::Label(tr("Files are copied into the open folder."))), Gtk::PACK_SHRINK);
  remoteDrop_.add_overlay(dropHint_);
  remoteDrop_.set_overlay_pass_through(dropHint_, true);
  for (auto* c : dropHint_.get_children()) c->show();
  dropHint_.set_no_show_all(true);  // shown only while a drag is over the pane
  remoteDrop_.drag_dest_set({Gtk::TargetEntry("text/uri-list")}, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
  remoteDrop_.signal_drag_motion().connect([this](const Glib::RefPtr<Gdk::DragContext>&, int, int, guint) {
    if (!dropHint_.get_visible()) dropHint_.show();
    return false;
  });
  remoteDrop_.signal_drag_leave().connect([this](const Glib::RefPtr<Gdk::DragContext>&, guint) { dropHint_.hide(); });
  remoteDrop_.signal_drag_data_received().connect(sigc::mem_fun(*this, &FileManagerBody::onRemoteDrop));
  panes->pack_start(remoteDrop_, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(*panes, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(*Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_VERTICAL)), Gtk::PACK_SHRINK);
  auto* side = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  side->set_name("transfer-panel");
  side->set_size_request(320, -1);
  side->set_border_width(6);
  jobsTitle_.set_xalign(0);
  jobsTitle_.set_name("transfer-panel-title");
  tint(jobsTitle_, "label { font-weight: bold; font-size: 14px; }");
  side->pack_start(jobsTitle_, Gtk::PACK_SHRINK);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(jobs_);
  scroll->set_can_focus(false);
  side->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(*side, Gtk::PACK_SHRINK);
  add(root_);
  subs_.push_back(model_->jobController.revision.listen([this](const std::uint64_t&) { scheduleReloadJobs(); }));
  reloadJobs();
  show_all();
}

// The cards are built again after the current event: a card's own button
// may be what changed the list, and it must not go while it is handling
// its click. Several changes in one turn make one rebuild.
void FileManagerBody::scheduleReloadJobs() {
  if (pendingReload_.connected()) return;
  pendingReload_ = Glib::signal_idle().connect([this] {
    reloadJobs();
    return false;
  });
}

FileManagerBody::~FileManagerBody() {
  pendingReload_.disconnect();
  subs_.clear();
  dialogs_.dismissAll();
  local_.reset();
  remote_.reset();
}

// The drop is finished by GTK (the area is a default drop site).
void FileManagerBody::onRemoteDrop(const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data,
                                   guint, guint) {
  dropHint_.hide();
  std::vector<std::string> paths;
  for (const auto& uri : data.get_uris()) {
    try {
      paths.push_back(Glib::filename_from_uri(uri));
    } catch (const Glib::Error&) {
      debugPrint("drop: not a local file: " + uri);
    }
  }
  auto entries = models::droppedLocalEntries(paths);
  if (!entries || entries->empty()) {
    if (!entries) debugPrint("drop: " + entries.error());
    return;
  }
  model_->localController.sendFiles(std::move(*entries), true, model_->remoteController.directoryData()).detachLogged();
}

void FileManagerBody::reloadJobs() {
  for (auto* c : jobs_.get_children()) {
    jobs_.remove(*c);
    delete c;
  }
  auto& jc = model_->jobController;
  const auto& rows = jc.jobs();
  jobsTitle_.set_text(tr("Transfers") + (rows.empty() ? std::string() : " (" + std::to_string(rows.size()) + ")"));
  if (rows.empty()) {
    auto* empty = new Gtk::Label(tr("No transfers in progress"));
    empty->set_name("transfer-panel-empty");
    jobs_.pack_start(*empty, Gtk::PACK_SHRINK);
  }
  for (const auto& row : rows) {
    const auto id = row.id;
    TransferCardActions a;
    a.cancel = [this, id] {
      model_->jobController.removeRow(id);
      model_->jobController.cancelJob(id).detachLogged();
    };
    a.resume = [this, id] { model_->jobController.resumeJob(id); };
    a.remove = [this, id, paused = row.state == JobState::paused] {
      if (paused) model_->jobController.cancelJob(id).detachLogged();
      model_->jobController.removeRow(id);
    };
    models::JobProgress shown = row;
    shown.waitingForPeer = jc.peerSilent();
    jobs_.pack_start(*new TransferCard(std::move(shown), std::move(a)), Gtk::PACK_SHRINK);
  }
  jobs_.show_all();
}

Task<models::BoxedAnswer> FileManagerBody::askBoxed(const std::string& title, const std::string& lead,
                                                    const std::string& content, const std::string& extra,
                                                    bool withBox, bool withSkip, const std::string& name) {
  Completer<models::BoxedAnswer> done;
  auto box = std::make_shared<bool>(false);
  auto answer = [this, done, box](std::optional<bool> a) {
    if (done.completed()) return;
    dialogs_.dismissByTag(dialogs_.topTag());
    done.complete(models::BoxedAnswer{a, *box});
  };
  dialogs_.show([=]() {
    DialogFrame f;
    f.title = tr(title);
    f.icon = "warning";
    auto* content_ = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5));
    content_->set_name(name);
    if (!lead.empty()) {
      auto* l = Gtk::manage(new Gtk::Label(tr(lead)));
      l->set_xalign(0);
      l->set_line_wrap(true);
      tint(*l, "label { font-weight: bold; }");
      content_->pack_start(*l, Gtk::PACK_SHRINK);
    }
    auto* c = Gtk::manage(new Gtk::Label(content));
    c->set_xalign(0);
    c->set_line_wrap(true);
    c->set_name(name + "-content");
    content_->pack_start(*c, Gtk::PACK_SHRINK);
    if (!extra.empty()) {
      auto* x = Gtk::manage(new Gtk::Label(tr(extra)));
      x->set_xalign(0);
      x->set_line_wrap(true);
      x->set_margin_top(12);
      tint(*x, "label { color: #d9534f; font-weight: bold; }");
      content_->pack_start(*x, Gtk::PACK_SHRINK);
    }
    if (withBox) {
      auto* check = Gtk::manage(new Gtk::CheckButton(tr("Do this for all conflicts")));
      check->set_name(name + "-all");
      check->set_active(*box);
      check->signal_toggled().connect([check, box] { *box = check->get_active(); });
      content_->pack_start(*check, Gtk::PACK_SHRINK);
    }
    f.content = content_;
    f.actions.push_back(dialogButton("Cancel", theme::VqButtonVariant::secondary, [answer] { answer(false); }));
    if (withSkip) {
      f.actions.push_back(
          dialogButton("Skip", theme::VqButtonVariant::secondary, [answer] { answer(std::nullopt); }));
    }
    f.actions.push_back(dialogButton("OK", theme::VqButtonVariant::primary, [answer] { answer(true); }));
    f.onSubmit = [answer] { answer(true); };
    f.onCancel = [answer] { answer(false); };
    f.minWidth = 400;
    f.maxWidth = 400;
    return f;
  });
  return done.task();
}

Task<models::BoxedAnswer> FileManagerBody::confirmOverwrite(const std::string& title, const std::string& content,
                                                            bool showCheckbox, bool isIdentical) {
  return askBoxed(title, "This file exists, skip or overwrite this file?", content,
                  isIdentical ? "identical_file_tip" : "", showCheckbox, true, "overwrite-dialog");
}

Task<models::BoxedAnswer> FileManagerBody::confirmRemove(const std::string& title, const std::string& content,
                                                         bool withBox) {
  return askBoxed(title, "", content, "This is irreversible!", withBox, false, "remove-dialog");
}

void FileManagerBody::msgBox(const std::string& type, const std::string& title, const std::string& text) {
  if (msgBoxHook) {
    msgBoxHook(type, title, text);
    return;
  }
  app::desktop::msgBox(SessionDialogCalls{}, dialogs_, type, title, text, "");
}

void FileManagerBody::showLoading(const std::string& text) { dialogs_.showLoading(text); }

void FileManagerBody::dismissAll() { dialogs_.dismissAll(); }

}  // namespace app::desktop
