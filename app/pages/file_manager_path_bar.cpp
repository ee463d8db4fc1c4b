// A file manager pane's header and path bar: the side's title, platform
// and tools, the location's crumbs and field, the search field and the
// menus of the root and the pane.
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

// A tool button of the pane's bars: a glyph named by its translated label,
// which is also its tooltip; without an action it is dimmed and inert. The
// pane keeps its label to name it again in another language.
VqIconButton* FileManagerView::toolButton(const std::string& glyph, const std::string& label, const std::string& name,
                                          std::function<void()> f) {
  auto* b = Gtk::manage(new VqIconButton({glyph, std::move(f), {}, label.empty() ? std::string() : tr(label)}));
  b->set_name(name);
  b->set_valign(Gtk::ALIGN_CENTER);
  if (!label.empty()) tools_.emplace_back(b, label);
  return b;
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
    sendFaces_.push_back(b);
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

void FileManagerView::retranslate() {
  header_.title().set_text(tr(ctrl_.isLocal() ? "Local Computer" : "Remote Computer"));
  for (const auto& [button, label] : tools_) button->setTooltip(tr(label));
  for (auto* face : sendFaces_) face->setLabel(tr(ctrl_.isLocal() ? "Send" : "Receive"));
  location_.get_accessible()->set_name(tr("Directory"));
  location_.get_accessible()->set_description(header_.title().get_text());
  search_.set_placeholder_text(tr("Search"));
  closeIdle_->get_accessible()->set_name(tr("Clear"));
  tree_.get_accessible()->set_name(tr(ctrl_.isLocal() ? "Local" : "Remote"));
  if (auto* glyphs = tree_.get_column(0); glyphs && glyphs->get_button())
    glyphs->get_button()->get_accessible()->set_name(tr("Type"));
  static const char* const kTitles[] = {"Name", "Modified", "Size"};
  for (std::size_t i = 0; i < columns_.size() && i < headerCells_.size() && i < std::size(kTitles); ++i) {
    columns_[i]->set_title(tr(kTitles[i]));
    headerCells_[i]->label().set_text(tr(kTitles[i]));
    if (auto* head = columns_[i]->get_button()) head->get_accessible()->set_name(tr(kTitles[i]));
  }
  loading_.label().set_text(tr("vq-ft-loading"));
  showEmpty();
  updateCrumbs();
  updateFooter();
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
        const std::int64_t start = files::nowMs();
        crumbFollow_ = Glib::signal_timeout().connect(
            [this, from, start] {
              auto a = crumbScroll_.get_hadjustment();
              const double end = std::max(a->get_lower(), a->get_upper() - a->get_page_size());
              const double t = std::min(1.0, static_cast<double>(files::nowMs() - start) / 200.0);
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

}  // namespace app::desktop
