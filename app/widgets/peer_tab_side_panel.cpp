// The side panel of the peer tabs: beside the address book its book
// selector, pull errors and tag chips; beside the group devices its users and
// device groups; and the network note of the account tabs.
#include "widgets/peer_tab_page.h"

#include <algorithm>
#include <vector>

#include <pango/pango.h>

#include "models/common.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_components.h"

namespace app::desktop {

namespace {

// The first grapheme of `text` (a letter with its marks, a whole emoji) in
// upper case; empty for an empty text.
std::string firstGraphemeUpper(const std::string& text) {
  if (text.empty() || !g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return {};
  const glong chars = g_utf8_strlen(text.c_str(), -1);
  std::vector<PangoLogAttr> attrs(std::size_t(chars) + 1);
  pango_get_log_attrs(text.c_str(), int(text.size()), -1, pango_language_get_default(), attrs.data(), int(attrs.size()));
  glong end = 1;
  while (end < chars && !attrs[std::size_t(end)].is_cursor_position) ++end;
  const char* stop = g_utf8_offset_to_pointer(text.c_str(), end);
  gchar* upper = g_utf8_strup(text.c_str(), stop - text.c_str());
  std::string out(upper);
  g_free(upper);
  return out;
}

Gdk::RGBA rgbaOf(models::Argb c, double alphaScale = 1.0) {
  Gdk::RGBA r;
  r.set_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
             ((c >> 24) & 0xFF) / 255.0 * alphaScale);
  return r;
}

// A user's mark in the group list: a circle in the colour of the login name
// holding the label's first character in white.
Gtk::Widget* userInitial(const std::string& login, const std::string& label) {
  auto* l = Gtk::manage(new Gtk::Label(firstGraphemeUpper(label)));
  l->set_name("group-user-initial");
  l->set_valign(Gtk::ALIGN_CENTER);
  const models::Argb c = models::str2color(login, 175);
  char css[200];
  g_snprintf(css, sizeof css,
             "label { background-color: rgba(%u,%u,%u,%.3f); color: white; border-radius: 10px; min-width: 20px;"
             " min-height: 20px; font-size: 11px; }",
             (c >> 16) & 0xFFu, (c >> 8) & 0xFFu, c & 0xFFu, ((c >> 24) & 0xFFu) / 255.0);
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  l->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  return l;
}

}  // namespace

bool PeerTabPage::showsLoginButton(int tab) {
  return (tab == 3 || tab == 4) && deps_.lists.ab.account().userName().empty();
}

bool PeerTabPage::showsNetworkPanel(int tab) {
  auto& account = deps_.lists.ab.account();
  return (tab == 3 || tab == 4) && !account.userName().empty() && !account.networkError().empty();
}

Gtk::Widget* PeerTabPage::networkPanel() {
  auto& account = deps_.lists.ab.account();
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  box->set_name("account-network-error");
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_valign(Gtk::ALIGN_CENTER);
  // The generic hint only when the network failed, not the server.
  if (!account.serverReportedError()) box->pack_start(*Gtk::manage(new Gtk::Label(tr("network_error_tip"))), false, false);
  auto* retry = Gtk::manage(new Gtk::Button(tr("Retry")));
  retry->set_name("account-network-retry");
  retry->set_halign(Gtk::ALIGN_CENTER);
  retry->set_margin_top(16);
  retry->set_margin_bottom(16);
  std::weak_ptr<bool> alive = alive_;
  retry->signal_clicked().connect([this, alive] {
    if (!alive.expired()) deps_.lists.ab.account().retryCurrentUser();
  });
  box->pack_start(*retry, false, false);
  auto* error = Gtk::manage(new Gtk::Label(account.networkError()));
  error->set_name("account-network-error-text");
  error->set_selectable(true);
  error->set_line_wrap(true);
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size(11 * PANGO_SCALE);
  attrs.insert(size);
  error->set_attributes(attrs);
  error->override_color(Gdk::RGBA("#d32f2f"));
  box->pack_start(*error, false, false);
  return box;
}

// What the user may do with the current book, as marks under its tags: the
// personal book says so alone; a shared one shows its rule and its owner.
Gtk::Widget* PeerTabPage::abPermissionRow(const models::AbModel& ab) {
  const auto& pal = paletteOf(*this);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  row->set_name("ab-permissions");
  row->set_halign(Gtk::ALIGN_END);
  auto mark = [&](const std::string& name, const std::string& icon, const std::string& tip) {
    auto* i = Gtk::manage(new VqIcon(icon, 16, pal.textSecondary));
    i->set_name(name);
    i->set_tooltip_text(tip);
    if (auto acc = i->get_accessible()) acc->set_name(tip);
    row->pack_start(*i, Gtk::PACK_SHRINK);
  };
  const auto& current = ab.current();
  if (current.isPersonal()) {
    mark("ab-permission-personal", "cloud_off", "Personal");
  } else if (const auto* shared = dynamic_cast<const models::Ab*>(&current)) {
    static const char* const kRuleIcons[] = {"visibility", "edit", "shield"};
    const int rule = shared->profile.rule;
    if (rule >= 1 && rule <= 3) mark("ab-permission-rule", kRuleIcons[rule - 1], models::shareRuleDesc(rule, tr));
    if (!shared->profile.owner.empty()) mark("ab-permission-owner", "person", tr("Owner") + ": " + shared->profile.owner);
  }
  return row;
}

void PeerTabPage::rebuildSidePanel() {
  // The group search is the page's own: taken out, packed again below.
  if (groupSearch_.get_parent() == &sidePanel_) sidePanel_.remove(groupSearch_);
  // The book list, open or closing, follows the panel: GTK destroys a
  // popover with the widget it points at, and the selector goes now.
  if (popover_ && popover_->get_relative_to() && popover_->get_relative_to()->is_ancestor(sidePanel_)) {
    popover_->set_relative_to(sidePanel_);
  }
  chipHolds_.clear();
  dropped_.dropChildren(sidePanel_);
  const int tab = deps_.lists.tabs.currentTab();
  // The group tab's list of users and device groups is narrower than the
  // address book's panel of books and tags.
  sidePanel_.set_size_request(tab == 4 ? 150 : 200, -1);
  const bool visible =
      !deps_.lists.tabs.visibleEnabledOrderedIndexs().empty() && !showsNetworkPanel(tab) && !showsLoginButton(tab);
  if (visible && tab == 3 && !hideAbTagsPanel_) {
    auto& ab = deps_.lists.ab;
    addAbBookSelector(ab);
    addAbErrorBanners(ab);
    addAbTagChips(ab);
    if (!ab.legacyMode) sidePanel_.pack_start(*abPermissionRow(ab), Gtk::PACK_SHRINK);
  } else if (visible && tab == 4) {
    addGroupPanel();
  }
  const bool shown = !sidePanel_.get_children().empty();
  sidePanel_.set_visible(shown);
  if (shown) sidePanel_.show_all();
}

void PeerTabPage::addAbBookSelector(models::AbModel& ab) {
  const auto names = ab.addressBookNames();
  if (ab.legacyMode || !ab.book(ab.currentName) || names.empty()) return;
  // The current book's name with the arrow of a list that opens; a screen
  // reader hears a combo box.
  auto* selector = Gtk::manage(new Gtk::Button());
  selector->set_name("ab-book-selector");
  auto* face = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  auto* current = Gtk::manage(new Gtk::Label(ab.translatedName(ab.currentName)));
  current->set_ellipsize(Pango::ELLIPSIZE_END);
  face->pack_start(*current, Gtk::PACK_EXPAND_WIDGET);
  face->pack_start(*Gtk::manage(new Gtk::Image("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON)), Gtk::PACK_SHRINK);
  selector->add(*face);
  if (auto acc = selector->get_accessible()) {
    acc->set_role(Atk::ROLE_COMBO_BOX);
    acc->set_name(ab.translatedName(ab.currentName));
  }
  selector->set_sensitive(!models::readOptionFixed(deps_.core, "current-ab-name"));
  selector->signal_clicked().connect([this, selector] { showBookList(*selector); });
  sidePanel_.pack_start(*selector, Gtk::PACK_SHRINK);
}

void PeerTabPage::showBookList(Gtk::Widget& anchor) {
  auto& ab = deps_.lists.ab;
  popover_ = std::make_unique<Gtk::Popover>(anchor);
  popover_->set_name("ab-book-list");
  auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  col->set_margin_start(6);
  col->set_margin_end(6);
  col->set_margin_top(6);
  col->set_margin_bottom(6);
  auto* search = Gtk::manage(new Gtk::SearchEntry());
  search->set_name("ab-book-search");
  search->set_placeholder_text(tr("Search"));
  search->get_accessible()->set_name(tr("Search"));
  col->pack_start(*search, Gtk::PACK_SHRINK);
  auto* list = Gtk::manage(new Gtk::ListBox());
  list->set_name("ab-book-items");
  list->set_selection_mode(Gtk::SELECTION_NONE);
  // The personal book, a divider, then the shared books.
  for (const auto& name : models::bookSelectorItems(ab.addressBookNames())) {
    auto* row = Gtk::manage(new Gtk::ListBoxRow());
    if (name.empty()) {
      row->set_name("ab-book-divider");
      row->set_activatable(false);
      row->set_selectable(false);
      row->set_sensitive(false);
      row->add(*Gtk::manage(new Gtk::Separator()));
    } else {
      const std::string shown = ab.translatedName(name);
      row->set_name("ab-book-" + name);
      auto* label = Gtk::manage(new Gtk::Label(shown, Gtk::ALIGN_START));
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_max_width_chars(24);
      label->set_margin_top(4);
      label->set_margin_bottom(4);
      row->set_tooltip_text(shown);
      row->add(*label);
    }
    list->append(*row);
  }
  // While a text is typed, the books that hold it (the divider goes).
  list->set_filter_func([this, search](Gtk::ListBoxRow* row) {
    const std::string name = row->get_name();
    const std::string typed = search->get_text();
    if (name == "ab-book-divider") return typed.empty();
    const std::string book = name.substr(std::string("ab-book-").size());
    return models::bookMatchesSearch(book, deps_.lists.ab.translatedName(book), typed);
  });
  search->signal_search_changed().connect([list] { list->invalidate_filter(); });
  list->signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    const std::string name = std::string(row->get_name()).substr(std::string("ab-book-").size());
    if (popover_) popover_->popdown();
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive, name] {
      if (alive.expired()) return;
      deps_.core.setLocalUiOption("current-ab-name", name).detachLogged();
      deps_.lists.ab.setCurrentName(name).detachLogged();
    });
  });
  // Enter in the search field takes the first book still listed.
  search->signal_activate().connect([list] {
    for (auto* child : list->get_children()) {
      auto* row = dynamic_cast<Gtk::ListBoxRow*>(child);
      if (row && row->get_child_visible() && row->get_activatable()) {
        row->activate();
        return;
      }
    }
  });
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->set_max_content_height(320);
  scroll->add(*list);
  col->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  popover_->add(*col);
  col->show_all();
  popover_->popup();
  search->grab_focus();
}

void PeerTabPage::addAbErrorBanners(models::AbModel& ab) {
  // What went wrong with the last pull or upload, until closed.
  auto banner = [&](const std::string& name, const std::string& text, std::function<void()> close, bool retry) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    box->set_name(name);
    auto* label = Gtk::manage(new Gtk::Label(text, Gtk::ALIGN_START));
    label->set_name(name + "-text");
    label->set_line_wrap(true);
    label->set_max_width_chars(24);
    label->override_color(Gdk::RGBA("#c62828"));
    box->pack_start(*label, Gtk::PACK_SHRINK);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    if (retry) {
      auto* again = Gtk::manage(new Gtk::Button(tr("Retry")));
      again->set_name("ab-retry");
      again->signal_clicked().connect([this] {
        deps_.lists.ab.clearPullErrors();
        deps_.lists.ab.pullAb(models::ForcePullAb::listAndCurrent).detachLogged();
      });
      row->pack_start(*again, Gtk::PACK_SHRINK);
    }
    auto* closeButton = Gtk::manage(new Gtk::Button(tr("Close")));
    closeButton->set_name(name + "-close");
    closeButton->signal_clicked().connect(std::move(close));
    row->pack_start(*closeButton, Gtk::PACK_SHRINK);
    box->pack_start(*row, Gtk::PACK_SHRINK);
    sidePanel_.pack_start(*box, Gtk::PACK_SHRINK);
  };
  if (!ab.current().loading) {
    if (!ab.abPullError().empty()) banner("ab-pull-error", ab.abPullError(), [this] { deps_.lists.ab.clearPullErrors(); }, true);
    if (!ab.current().pushError.empty()) {
      banner("ab-push-error", ab.current().pushError, [this] {
        deps_.lists.ab.current().pushError.clear();
        deps_.lists.ab.notifyListeners();
      }, false);
    }
  }
}

void PeerTabPage::addAbTagChips(models::AbModel& ab) {
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  auto* title = Gtk::manage(new VqPaletteLabel(tr("Tags"), theme::VqType::bodyStrong, &theme::VqPalette::text));
  title->set_xalign(0);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  auto* more = Gtk::manage(new Gtk::Button("\u22EF"));
  more->set_name("ab-tags-more");
  // Said by what it is, not by its glyph.
  more->set_tooltip_text(tr("More"));
  more->get_accessible()->set_name(tr("More"));
  more->set_relief(Gtk::RELIEF_NONE);
  more->signal_clicked().connect([this, more] { showAbTagMenu(*more); });
  header->pack_start(*more, Gtk::PACK_SHRINK);
  sidePanel_.pack_start(*header, Gtk::PACK_SHRINK);
  auto* chips = Gtk::manage(new Gtk::FlowBox());
  chips->set_name("ab-tags");
  chips->set_selection_mode(Gtk::SELECTION_NONE);
  chips->set_max_children_per_line(10);
  chips->set_valign(Gtk::ALIGN_START);
  const auto& selected = ab.selectedTags();
  for (const auto& tag : ab.tagPanel()) {
    const bool on = std::find(selected.begin(), selected.end(), tag) != selected.end();
    const models::Argb color = ab.getCurrentAbTagColor(tag);
    auto* chip = Gtk::manage(new Gtk::EventBox());
    chip->set_name("ab-tag-" + tag);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    row->set_margin_start(6);
    row->set_margin_end(6);
    row->set_margin_top(2);
    row->set_margin_bottom(2);
    if (tag != models::kUntagged) {
      auto* dot = Gtk::manage(new TagDots({on ? 0xFFFFFFFFu : color}, 4));
      dot->set_valign(Gtk::ALIGN_CENTER);
      row->pack_start(*dot, Gtk::PACK_SHRINK);
    }
    auto* label = Gtk::manage(new Gtk::Label(tag == models::kUntagged ? tr(tag) : tag));
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    if (on) label->override_color(Gdk::RGBA("white"));
    row->pack_start(*label, Gtk::PACK_SHRINK);
    chip->add(*row);
    if (on) chip->override_background_color(rgbaOf(color));
    const bool withMenu = models::tagChipHasMenu(ab, tag);
    // A tap toggles the tag as the button comes up over the chip; a press
    // held long opens the chip's menu there instead, as a secondary click
    // does.
    auto held = std::make_shared<bool>(false);
    chip->signal_button_press_event().connect([this, tag, withMenu, held](GdkEventButton* e) {
      if (e->type != GDK_BUTTON_PRESS) return false;
      if (e->button == 3 && withMenu) {
        showTagChipMenu(tag, e);
        return true;
      }
      if (e->button != 1) return false;
      *held = false;
      return true;
    });
    chip->signal_button_release_event().connect([this, tag, held, chip](GdkEventButton* e) {
      if (e->button != 1 || *held) return false;
      if (e->x < 0 || e->y < 0 || e->x >= chip->get_allocated_width() || e->y >= chip->get_allocated_height()) return false;
      deps_.lists.ab.toggleTag(tag);
      return true;
    });
    if (withMenu) {
      auto press = Gtk::GestureLongPress::create(*chip);
      Gtk::GestureLongPress* watch = press.get();
      press->signal_pressed().connect([this, tag, held, chip, watch](double x, double y) {
        *held = true;
        showTagChipMenuAt(tag, *chip, static_cast<int>(x), static_cast<int>(y),
                          watch->get_last_event(watch->get_current_sequence()));
      });
      chipHolds_.push_back(press);
    }
    chips->add(*chip);
    // The chip's place in the box takes the keyboard: named by the tag,
    // Enter or Space toggles it as a click does.
    if (auto* place = chip->get_parent()) {
      if (auto acc = place->get_accessible()) acc->set_name(tag == models::kUntagged ? tr(tag) : tag);
    }
  }
  chips->signal_child_activated().connect([this](Gtk::FlowBoxChild* place) {
    auto* chip = place ? place->get_child() : nullptr;
    const std::string name = chip ? std::string(chip->get_name()) : std::string();
    if (name.rfind("ab-tag-", 0) == 0) deps_.lists.ab.toggleTag(name.substr(7));
  });
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*chips);
  sidePanel_.pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
}

void PeerTabPage::addGroupPanel() {
  const auto& pal = paletteOf(*this);
  auto& g = deps_.lists.group;
  sidePanel_.pack_start(groupSearch_, Gtk::PACK_SHRINK);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  if (!g.groupLoading && !g.groupLoadError.empty()) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    box->set_name("group-load-error");
    auto* label = Gtk::manage(new Gtk::Label(g.groupLoadError, Gtk::ALIGN_START));
    label->set_name("group-load-error-text");
    // Wrapped to the panel's width, however long the server's text.
    label->set_line_wrap(true);
    label->set_max_width_chars(1);
    label->override_color(Gdk::RGBA("#c62828"));
    box->pack_start(*label, Gtk::PACK_SHRINK);
    auto* close = Gtk::manage(new Gtk::Button(tr("Close")));
    close->signal_clicked().connect([this] {
      deps_.lists.group.groupLoadError.clear();
      deps_.lists.group.notifyListeners();
    });
    box->pack_start(*close, Gtk::PACK_SHRINK);
    sidePanel_.pack_start(*box, Gtk::PACK_SHRINK);
  }
  auto entry = [&](const std::string& name, const std::string& shown, const std::string& icon, bool deviceGroup,
                   bool me = false) {
    auto* item = Gtk::manage(new Gtk::EventBox());
    item->set_name((deviceGroup ? "group-device-group-" : "group-user-") + name);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->set_margin_start(4);
    if (deviceGroup) {
      row->pack_start(*Gtk::manage(new VqIcon(icon, 16, pal.textSecondary)), Gtk::PACK_SHRINK);
    } else {
      row->pack_start(*userInitial(name, shown), Gtk::PACK_SHRINK);
    }
    auto* label = Gtk::manage(new Gtk::Label(shown, Gtk::ALIGN_START));
    label->set_name("group-entry-label");
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    if (me) {
      auto* badge = Gtk::manage(new Gtk::Label(tr("Me")));
      badge->set_name("group-user-me");
      row->pack_start(*badge, Gtk::PACK_SHRINK);
    }
    item->add(*row);
    if (g.isSelectedDeviceGroup == deviceGroup && g.selectedAccessibleItemName == name) {
      item->override_background_color(rgbaOf(0xFF7A1C2C, 0.25));
    }
    item->signal_button_press_event().connect([this, name, deviceGroup](GdkEventButton* e) {
      if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return false;
      auto& gm = deps_.lists.group;
      deviceGroup ? gm.selectDeviceGroup(name) : gm.selectUser(name);
      return true;
    });
    list->pack_start(*item, Gtk::PACK_SHRINK);
  };
  for (const auto& dg : g.listedDeviceGroups()) entry(dg, dg, "devices", true);
  for (const auto& u : g.listedUsers(deps_.lists.ab.account().userName())) entry(u.name, u.label, "person", false, u.me);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*list);
  sidePanel_.pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
}

}  // namespace app::desktop
