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
#include "pages/peer_login.h"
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

std::int64_t nowMs() { return glib_scheduler().monotonic_ms(); }

// The whole time of a change, to the second.
std::string modifiedTooltip(std::int64_t seconds) {
  if (seconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string modifiedText(std::int64_t seconds) {
  if (seconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

void tint(Gtk::Widget& w, const std::string& css) {
  auto p = Gtk::CssProvider::create();
  p->load_from_data(css);
  w.get_style_context()->add_provider(p, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A dialog with one text field whose submit is checked by `check`: it
// answers the error text to show, or nothing to close.
void textFieldDialog(OverlayDialogManager& dm, const std::string& title, const std::string& initial,
                     const std::string& name, std::function<std::optional<std::string>(const std::string&)> check,
                     const std::string& label = {}) {
  dm.show([&dm, title, initial, name, check, label]() {
    DialogFrame f;
    f.title = title;
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    auto* entry = Gtk::manage(new Gtk::Entry());
    entry->set_name(name);
    entry->set_text(initial);
    // A screen reader names the field by what it is for.
    entry->get_accessible()->set_name(title);
    if (!label.empty()) {
      // What to type, above the field and as its name.
      auto* caption = Gtk::manage(new Gtk::Label(label));
      caption->set_xalign(0);
      caption->set_mnemonic_widget(*entry);
      entry->get_accessible()->set_name(label);
      box->pack_start(*caption, Gtk::PACK_SHRINK);
    }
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

// ---- a pane ----------------------------------------------------------------------------------

namespace {

// A tool button of the pane's bars: a glyph named by its translated label,
// which is also its tooltip; without an action it is dimmed and inert.
VqIconButton* toolButton(const std::string& glyph, const std::string& label, const std::string& name,
                         std::function<void()> f) {
  auto* b = Gtk::manage(new VqIconButton({glyph, std::move(f), {}, label.empty() ? std::string() : tr(label)}));
  b->set_name(name);
  b->set_valign(Gtk::ALIGN_CENTER);
  return b;
}

// The toolkit's "fast linear to slow ease in" curve: a cubic Bézier through
// (0.18, 1.0) and (0.04, 1.0), solved for x by bisection.
double fastLinearToSlowEaseIn(double t) {
  auto bezier = [](double a, double b, double s) {
    return 3 * a * (1 - s) * (1 - s) * s + 3 * b * (1 - s) * s * s + s * s * s;
  };
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 30; ++i) {
    s = (lo + hi) / 2;
    (bezier(0.18, 0.04, s) < t ? lo : hi) = s;
  }
  return bezier(1.0, 1.0, s);
}

// A wheel notch counts as this many pixels of vertical delta.
constexpr double kWheelNotch = 80;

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
      loading_(tr("vq-ft-loading")),
      typeAhead_(nowMs()) {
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

void FileManagerView::buildHeader(const std::string& side) {
  header_.set_name("file-pane-header-" + side);
  header_.tile().set_name("file-platform-" + side);
  header_.addAction(*toolButton("create_new_folder", "Create Folder", "file-new-folder", [this] { createFolderDialog(); }));
  deleteAction_ = [this] {
    const auto& sel = ctrl_.selectedItems().items();
    if (!models::SelectedItems::valid(sel)) return;
    // The selection goes once every entry has been asked about.
    ctrl_.removeAction(sel, ctrl_.isLocal()).then([this, alive = std::weak_ptr<bool>(alive_)](const Result<void>&) {
      if (!alive.expired()) ctrl_.selectedItems().clear();
    });
  };
  remove_ = toolButton("delete_outline", "Delete", "file-delete", deleteAction_);
  header_.addAction(*remove_);
  // Also in the row's menu; here for the keyboard, which opens no row menu.
  header_.addAction(*toolButton("drive_file_rename_outline", "Rename", "file-rename", [this] {
    const auto sel = ctrl_.selectedItems().items();
    if (sel.size() == 1) renameDialog(sel[0]);
  }));
  more_ = toolButton("more_vert", "More", "file-more-" + side, [this] { showPaneMenu(); });
  header_.addAction(*more_);
  // The transfer: enabled and disabled faces, one shown at a time.
  const bool local = ctrl_.isLocal();
  auto send = [this] {
    const auto sel = ctrl_.selectedItems().items();
    if (!models::SelectedItems::valid(sel)) return;
    ctrl_.sendFiles(sel, ctrl_.isLocal(), other_.directoryData()).detachLogged();
    ctrl_.selectedItems().clear();
  };
  for (const bool enabled : {true, false}) {
    VqButton::Options o;
    o.label = tr(local ? "Send" : "Receive");
    if (enabled) o.onPressed = send;
    (local ? o.trailingIcon : o.icon) = local ? "arrow_forward" : "arrow_back";
    o.size = theme::VqButtonSize::sm;
    auto* b = Gtk::manage(new VqButton(o));
    b->set_valign(Gtk::ALIGN_CENTER);
    send_.add(*b, enabled ? "on" : "off");
  }
  send_.set_name("file-send-" + side);
  send_.set_margin_start(8);
  send_.set_valign(Gtk::ALIGN_CENTER);
  header_.addAction(send_);
  if (!local) header_.setSubtitle(peerId_);
  pack_start(header_, Gtk::PACK_SHRINK);
}

void FileManagerView::setPeerId(const std::string& id) {
  peerId_ = id;
  if (!ctrl_.isLocal()) header_.setSubtitle(id);
}

void FileManagerView::askPlatform() {
  if (platformAsked_ || header_.tile().state() == VqPlatformTile::State::known) return;
  platformAsked_ = true;
  const auto& s = ctrl_.session();
  s.core.sessionGetPlatform(s.id, !ctrl_.isLocal())
      .then([this, alive = std::weak_ptr<bool>(alive_)](const Result<std::string>& r) {
        if (alive.expired()) return;
        platformAsked_ = false;
        showPlatform(r ? *r : std::string());
      });
}

void FileManagerView::showPlatform(const std::string& platform) {
  // The peer's platform is known only once it has logged in: a pane asks
  // again at its next listing.
  if (platform.empty() && header_.tile().state() != VqPlatformTile::State::asking) return;
  header_.tile().setPlatform(platformGlyph(platform));
  if (ctrl_.isLocal()) header_.setSubtitle(models::platformLabel(platform));
}

void FileManagerView::buildPathBar(const std::string& side) {
  pathBar_.set_name("file-path-bar-" + side);
  pathBar_.addLeading(*toolButton("arrow_back", "Back", "file-back", [this] {
    ctrl_.selectedItems().clear();
    ctrl_.goBack();
  }));
  pathBar_.addLeading(*toolButton("arrow_upward", "Parent directory", "file-up", [this] {
    ctrl_.selectedItems().clear();
    ctrl_.goToParentDirectory();
  }));
  pathBar_.addLeading(*toolButton("home", "Home", "file-home", [this] { ctrl_.goToHomeDirectory(); }));
  location_.set_name("file-location-" + side);
  location_.set_width_chars(6);
  // Said as the folder field of its pane.
  location_.get_accessible()->set_name(tr("Directory"));
  location_.get_accessible()->set_description(header_.title().get_text());
  location_.signal_activate().connect([this] { ctrl_.openDirectory(location_.get_text()).detachLogged(); });
  location_.signal_focus_in_event().connect([](GdkEventFocus*) {
    debugPrint("focus changed on local");
    return false;
  }, false);
  location_.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        debugPrint("focus changed on local");
        if (mode_ != LocationMode::fileSearchBar) setMode(LocationMode::bread);
        return false;
      },
      false);
  // Search: the list keeps the entries whose name holds the text; "Clear"
  // shows them all again.
  search_.set_name("file-search-text-" + side);
  search_.set_placeholder_text(tr("Search"));
  search_.set_width_chars(8);
  search_.signal_changed().connect([this] { setSearchText(search_.get_text()); });
  search_.signal_activate().connect([this] { ctrl_.openDirectory(search_.get_text()).detachLogged(); });
  // The crumbs and the root menu; the row scrolls sideways with the wheel.
  crumbs_.set_name("file-crumbs-" + side);
  crumbScroll_.set_name("file-crumb-scroll-" + side);
  crumbScroll_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  crumbScroll_.set_overlay_scrolling(true);
  crumbScroll_.add(crumbs_);
  crumbScroll_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  crumbScroll_.signal_scroll_event().connect([this](GdkEventScroll* ev) { return onCrumbWheel(ev); }, false);
  rootButton_ = toolButton("expand_more", "", "file-root-menu-" + side, [this] { showRootMenu(); });
  breadRow_.pack_start(crumbScroll_, Gtk::PACK_EXPAND_WIDGET);
  breadRow_.pack_start(*rootButton_, Gtk::PACK_SHRINK);
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  inner->pack_start(breadRow_, Gtk::PACK_EXPAND_WIDGET);
  inner->pack_start(pathInput_, Gtk::PACK_EXPAND_WIDGET);
  inner->pack_start(searchInput_, Gtk::PACK_EXPAND_WIDGET);
  pathInput_.set_no_show_all(true);
  searchInput_.set_no_show_all(true);
  location_.show();
  search_.show();
  // A tap on the box that no control inside takes switches between the
  // crumbs and the path to edit.
  locationArea_.set_visible_window(false);
  locationArea_.add(*inner);
  locationArea_.signal_button_press_event().connect([this](GdkEventButton* ev) {
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return false;
    setMode(mode_ == LocationMode::bread ? LocationMode::pathLocation : LocationMode::bread);
    return true;
  });
  locationBox_.set_name("file-location-box-" + side);
  locationBox_.content().pack_start(locationArea_, true, true);
  pathBar_.setLocation(locationBox_);
  searchButton_ = toolButton("search", "Search", "file-search-" + side, [this] { setMode(LocationMode::fileSearchBar); });
  clearButton_ = toolButton("close", "Clear", "file-search-clear-" + side, [this] {
    setSearchText("");
    search_.set_text("");
    setMode(LocationMode::bread);
  });
  closeIdle_ = toolButton("close", "", "file-search-idle-" + side, {});
  // No tip and no action, yet a screen reader names it.
  closeIdle_->get_accessible()->set_name(tr("Clear"));
  for (auto* b : {searchButton_, clearButton_, closeIdle_}) pathBar_.addTrailing(*b);
  clearButton_->set_no_show_all(true);
  closeIdle_->set_no_show_all(true);
  pathBar_.addTrailing(*toolButton("refresh", "Refresh File", "file-refresh", [this] { ctrl_.refresh().detachLogged(); }));
  pack_start(pathBar_, Gtk::PACK_SHRINK);
}

void FileManagerView::setMode(LocationMode mode) {
  mode_ = mode;
  breadRow_.set_visible(mode == LocationMode::bread && crumbTargets_.size() > 0);
  pathInput_.set_visible(mode == LocationMode::pathLocation);
  searchInput_.set_visible(mode == LocationMode::fileSearchBar);
  searchButton_->set_visible(mode == LocationMode::bread);
  closeIdle_->set_visible(mode == LocationMode::pathLocation);
  clearButton_->set_visible(mode == LocationMode::fileSearchBar);
  locationBox_.setEditing(mode != LocationMode::bread);
  if (mode == LocationMode::pathLocation) location_.set_text(ctrl_.directory().path);
  if (mode == LocationMode::fileSearchBar) search_.set_text(searchText_);
  if (mode == LocationMode::bread) return;
  // On the next turn, once the input is shown: the caret at the end.
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this, mode] {
        if (mode_ != mode) return;
        auto& field = mode == LocationMode::pathLocation ? location_ : search_;
        field.grab_focus_without_selecting();
        field.set_position(-1);
      },
      *this));
}

bool FileManagerView::onCrumbWheel(GdkEventScroll* ev) {
  double dy = 0;
  if (ev->direction == GDK_SCROLL_SMOOTH) {
    dy = ev->delta_y * kWheelNotch;
  } else if (ev->direction == GDK_SCROLL_UP || ev->direction == GDK_SCROLL_DOWN) {
    dy = ev->direction == GDK_SCROLL_DOWN ? kWheelNotch : -kWheelNotch;
  } else {
    return false;
  }
  crumbFollow_.disconnect();
  auto adj = crumbScroll_.get_hadjustment();
  const double end = std::max(adj->get_lower(), adj->get_upper() - adj->get_page_size());
  adj->set_value(std::clamp(adj->get_value() + dy / 4, adj->get_lower(), end));
  return true;
}

void FileManagerView::followCrumbsEnd() {
  crumbFollow_.disconnect();
  // After the new crumbs are laid out, 200 ms on; then over 200 ms.
  crumbFollow_ = Glib::signal_timeout().connect(
      [this] {
        if (!crumbScroll_.get_mapped()) return false;
        auto adj = crumbScroll_.get_hadjustment();
        const double from = adj->get_value();
        const std::int64_t start = nowMs();
        crumbFollow_ = Glib::signal_timeout().connect(
            [this, from, start] {
              auto a = crumbScroll_.get_hadjustment();
              const double end = std::max(a->get_lower(), a->get_upper() - a->get_page_size());
              const double t = std::min(1.0, static_cast<double>(nowMs() - start) / 200.0);
              a->set_value(from + (end - from) * fastLinearToSlowEaseIn(t));
              return t < 1.0;
            },
            16);
        return false;
      },
      200);
}

void FileManagerView::showPaneMenu() {
  paneMenu_ = std::make_unique<Gtk::Menu>();
  paneMenu_->set_name("file-pane-menu");
  auto* hidden = Gtk::manage(new Gtk::CheckMenuItem(tr("Show Hidden Files")));
  hidden->set_name("file-menu-hidden");
  hidden->set_active(ctrl_.options.get().showHidden);
  hidden->signal_toggled().connect([this] { ctrl_.toggleShowHidden(); });
  auto* all = Gtk::manage(new Gtk::MenuItem(tr("Select All")));
  all->set_name("file-menu-select-all");
  // The listing as it is, drives included, whatever the search shows.
  all->signal_activate().connect([this] { ctrl_.selectedItems().selectAll(ctrl_.directory().entries); });
  auto* none = Gtk::manage(new Gtk::MenuItem(tr("Unselect All")));
  none->set_name("file-menu-unselect-all");
  none->signal_activate().connect([this] { ctrl_.selectedItems().clear(); });
  for (auto* item : {static_cast<Gtk::MenuItem*>(hidden), all, none}) paneMenu_->append(*item);
  paneMenu_->attach_to_widget(*more_);
  paneMenu_->show_all();
  popupMenuFor(*paneMenu_, *more_);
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
  auto* cell = Gtk::manage(new VqFileHeaderCell(tr(title)));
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
  column->set_clickable(true);
  column->signal_clicked().connect([this, by] { sortBy(by); });
  if (by == models::SortBy::size) {
    // The size fills what is left, right-aligned, its arrow before the label.
    column->set_expand(true);
    column->set_alignment(1.0);
    cell->set_xalign(1);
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
  // In place of rows when none is shown: why the list is empty, or that
  // the folder is still being read.
  listArea_.add(*scroll_);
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
  // No rows: no match for the search, an empty folder, or none read yet.
  const bool loading = shown.empty() && searchText_.empty() && dir.path.empty();
  loading_.set_visible(loading);
  if (shown.empty() && !loading) {
    if (!searchText_.empty()) {
      empty_.set("search_off", tr("vq-ft-no-match"));
    } else {
      empty_.set("folder_open", tr("vq-ft-empty-folder"));
    }
  }
  empty_.set_visible(shown.empty() && !loading);
  askPlatform();
  updateFooter();
}

void FileManagerView::updateSortArrows() {
  const models::SortBy order[] = {models::SortBy::name, models::SortBy::modified, models::SortBy::size};
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const bool active = ctrl_.sortBy == order[i];
    columns_[i]->set_sort_indicator(active);
    // GTK's "descending" arrow points up.
    if (active) columns_[i]->set_sort_order(ctrl_.sortAscending ? Gtk::SORT_DESCENDING : Gtk::SORT_ASCENDING);
    if (i < headerCells_.size())
      headerCells_[i]->setSorted(paletteOf(*this), active ? std::optional<bool>(ctrl_.sortAscending) : std::nullopt);
  }
}

void FileManagerView::restyle() {
  headerCss_->load_from_data(VqFileHeaderBar::css(paletteOf(*this)));
  updateSortArrows();
  tree_.queue_draw();
}

void FileManagerView::updateCrumbs() {
  const bool win = ctrl_.options.get().isWindows;
  const auto crumbs = models::path_util::breadCrumbs(ctrl_.directory().path, win);
  if (rootButton_) {
    rootButton_->set_tooltip_text(win ? tr("This PC") : std::string("/"));
    // Named for what it does (it opens the menu of places to go to), not by
    // the first place the menu offers.
    rootButton_->get_accessible()->set_name(tr("Change Path"));
    rootButton_->get_accessible()->set_description(win ? tr("This PC") : std::string("/"));
  }
  // The row's buttons are kept and relabelled, never destroyed: a screen
  // reader that listed a crumb must find it again.
  while (crumbButtons_.size() < crumbs.size()) {
    const std::size_t i = crumbButtons_.size();
    if (i > 0) {
      auto* divider = Gtk::manage(new VqCrumbDivider());
      crumbs_.pack_start(*divider, Gtk::PACK_SHRINK);
      crumbDividers_.push_back(divider);
    }
    auto* b = Gtk::manage(new VqCrumb([this, i] {
      if (i < crumbTargets_.size()) ctrl_.openDirectory(crumbTargets_[i]).detachLogged();
    }));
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
    const bool thisPc = c.label == "This PC" && c.target == "/";
    // Only the first crumb has an icon: the machine's.
    const std::string icon = thisPc ? "computer" : (i > 0 ? "" : (ctrl_.isLocal() ? "laptop" : "storage"));
    b->set(thisPc ? tr(c.label) : c.label, icon, c.current);
    b->set_name(c.current ? "file-crumb-current" : "file-crumb");
    // Said as the folder it opens: a lone part ("root") reads as a glyph;
    // its tip shows the whole path of a short label.
    b->get_accessible()->set_name(c.target);
    b->set_tooltip_text(c.target);
  }
  breadRow_.set_visible(mode_ == LocationMode::bread && !crumbs.empty());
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
        auto* item = Gtk::manage(new Gtk::MenuItem());
        auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
        row->pack_start(*Gtk::manage(new VqFileGlyph(models::VqFileKind::drive, d.name, false)), Gtk::PACK_SHRINK);
        row->pack_start(*Gtk::manage(new Gtk::Label(d.name)), Gtk::PACK_SHRINK);
        item->add(*row);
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
                    // Nothing typed: nothing to say, the dialog stays.
                    if (name.empty()) return std::string();
                    const bool win = ctrl->options.get().isWindows;
                    if (!models::path_util::validName(name, win)) return std::string("Invalid folder name");
                    ctrl->createDir(models::path_util::join(ctrl->directory().path, name, win)).detachLogged();
                    return std::nullopt;
                  },
                  tr("Please enter the folder name"));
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
  body_->pane(false).setPeerId(args_.id);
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
      dropHint_(tr("vq-ft-drop-title"), tr("vq-ft-drop-message")),
      jobs_(Gtk::ORIENTATION_VERTICAL, 8),
      jobsPanel_(tr("vq-ft-transfers")) {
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
  remoteDrop_.add_overlay(dropHint_);
  remoteDrop_.set_overlay_pass_through(dropHint_, true);
  dropHint_.show_all();
  dropHint_.hide();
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
  jobsPanel_.set_name("transfer-panel");
  // Said as the region of the transfers: the cards are inside it.
  jobsPanel_.get_accessible()->set_role(Atk::ROLE_PANEL);
  jobsPanel_.get_accessible()->set_name(tr("vq-ft-transfers"));
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  jobs_.set_margin_start(12);
  jobs_.set_margin_end(12);
  jobs_.set_margin_top(12);
  jobs_.set_margin_bottom(12);
  scroll->add(jobs_);
  scroll->set_can_focus(false);
  jobsPanel_.body().pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(jobsPanel_, Gtk::PACK_SHRINK);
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
  jobsPanel_.setCount(static_cast<int>(rows.size()));
  if (rows.empty()) {
    auto* empty = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6);
    empty->set_margin_top(48);
    auto* icon = Gtk::manage(new VqIcon("swap_horiz", 28, paletteOf(jobsPanel_).textDisabled));
    auto* title = Gtk::manage(
        new VqPaletteLabel(tr("No transfers in progress"), theme::VqType::bodyStrong, &theme::VqPalette::textSecondary));
    title->set_name("transfer-panel-empty");
    auto* hint = Gtk::manage(new VqPaletteLabel(tr("vq-ft-queue-hint"), theme::VqType::small, &theme::VqPalette::textMuted));
    hint->set_line_wrap(true);
    hint->set_justify(Gtk::JUSTIFY_CENTER);
    for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(icon), static_cast<Gtk::Widget*>(title), static_cast<Gtk::Widget*>(hint)})
      empty->pack_start(*w, Gtk::PACK_SHRINK);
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
