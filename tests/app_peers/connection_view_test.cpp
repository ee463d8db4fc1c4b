// The connection page, the peer tabs and the dialogs under Xvfb, typed at
// and clicked with xdotool. The core is the fake of the models' core
// interface (the page's only way to it); time for the models runs on a
// manual scheduler that the pumping loop moves along.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "models/common.h"
#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/session_dialogs.h"
#include "lang/lang.h"
#include "lang/tables.h"
#include "models/platform_model.h"
#include "windows/app_root.h"
#include "pages/connection_page.h"
#include "widgets/animated_rotation.h"
#include "widgets/peer_tab_parts.h"
#include "widgets/toast.h"
#include "widgets/vq/control_accessible.h"
#include "widgets/vq/dialog_blocks.h"
#include "widgets/vq/home_blocks.h"
#include "models/common/theme_style.h"
#include "account_doubles.h"
#include "fake_core_api.h"
#include "fake_peer_core.h"
#include "scripted_http_service.h"
#include "../app_views/gtk_fixture.h"

using namespace app;
using app::desktop::ConnectionPage;
using app::desktop::ConnectionPageDeps;
using app::desktop::OverlayDialogManager;
using app::desktop::PeerListModels;
using gtktest::xdotool;

namespace {

class PageWindow {
 public:
  // `setup` prepares the core before the lists read its caches.
  explicit PageWindow(const std::function<void(app::testing::FakePeerCore&)>& setup = {})
      : lists((setup ? setup(core) : void(), core), sched, registry, http, account, false) {
    view_.set_visible_window(false);
    window_.add(view_);
    root_ = desktop::runApp(window_, view_, "", [this] {
      ConnectionPageDeps deps{core, registry, sched,
                              [this](const models::ConnectRequest& r) { requests.push_back(r); },
                              [this](const std::string& t, bool) { toasts.push_back(t); }, nullptr, nullptr};
      page = Gtk::manage(new ConnectionPage(deps, lists));
      return page;
    }, theme::ThemeMode::light);
    gtktest::show_at(window_, 0, 0, 900, 700);
    pump([] { return true; });
  }
  ~PageWindow() {
    xdotool({"keyup", "shift"});
    gtktest::settle();
  }

  // Pumps GTK and the models' clock until `done`.
  bool pump(const std::function<bool()>& done) {
    return gtktest::pump_until([&] {
      sched.run_pending();
      return done();
    });
  }
  // A widget just built is laid out first, while the models' clock runs.
  gtktest::Clicker click{.dx = 10, .dy = 10, .meanwhile = [this] { sched.run_pending(); }};
  void resize(int width, int height) {
    window_.resize(width, height);
    pump([&] { return page->get_allocated_width() == width; });
  }
  void loadRecent(const std::string& peersJson) {
    registry.tryHandle({{"name", "load_recent_peers"}, {"peers", peersJson}});
    pump([] { return true; });
  }
  Gtk::Widget* find(Gtk::Widget& root, const std::string& name) {
    if (root.get_name() == name) return &root;
    if (auto* c = dynamic_cast<Gtk::Container*>(&root)) {
      for (auto* child : c->get_children()) {
        if (auto* w = find(*child, name)) return w;
      }
    }
    return nullptr;
  }

  ManualScheduler sched;
  app::testing::FakePeerCore core{sched};
  models::LocalEventRegistry registry;
  testsupport::ScriptedHttpService http{sched};  // no API server answers
  app::testing::FakeAccount account;
  PeerListModels lists;
  ConnectionPage* page = nullptr;
  std::vector<models::ConnectRequest> requests;
  std::vector<std::string> toasts;

 private:
  Gtk::Window window_;
  Gtk::EventBox view_;
  std::unique_ptr<desktop::AppRoot> root_;
};

TEST(ConnectionPageView, TypingGroupsTheIdAndEnterConnects) {
  PageWindow w;
  auto& entry = w.page->idEntry();
  w.click(entry);
  ASSERT_TRUE(w.pump([&] { return entry.has_focus(); }));
  ASSERT_EQ(xdotool({"type", "--delay", "20", "123456789"}), 0);
  ASSERT_TRUE(w.pump([&] { return entry.get_text() == "123 456 789"; })) << entry.get_text();
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !w.requests.empty(); }));
  EXPECT_EQ(w.requests[0].id, "123456789");
  EXPECT_FALSE(w.requests[0].isTerminalRunAsAdmin);

  // An empty field connects to nothing.
  entry.set_text("");
  w.click(*w.find(*w.page, "connect-button"));
  w.pump([] { return true; });
  EXPECT_EQ(w.requests.size(), 1u);
}

TEST(ConnectionPageView, MoreArrowPointsUpWhileItsMenuIsOpen) {
  PageWindow w;
  w.click(*w.find(*w.page, "more-button"));
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "more-button-open") != nullptr; }));
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);  // closed without a choice
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "more-button") != nullptr; }));
  EXPECT_TRUE(w.requests.empty());
}

// The connect panel fills a narrow pane and stops at 760 pixels in a wide
// one, keeping its place at the top left.
TEST(ConnectionPageView, TheConnectPanelIsAtMost760Wide) {
  PageWindow w;
  auto* panel = w.find(*w.page, "connect-panel");
  ASSERT_NE(panel, nullptr);
  struct Case {
    int window, panel;
  } cases[] = {{700, 620}, {900, 760}, {1700, 760}};
  for (const auto& c : cases) {
    w.resize(c.window, 700);
    ASSERT_EQ(w.page->get_allocated_width(), c.window);
    ASSERT_TRUE(w.pump([&] { return panel->get_allocated_width() == c.panel; }))
        << c.window << ": " << panel->get_allocated_width();
    int x = -1, y = -1;
    panel->translate_coordinates(*w.page, 0, 0, x, y);
    EXPECT_EQ(x, 40) << c.window;
    EXPECT_EQ(y, 36) << c.window;
  }
}

// The field, then 10 along the connect button, then 8 along the 52-square
// "More"; the quick actions below wrap onto a further line 8 apart when the
// pane is narrow.
TEST(ConnectionPageView, ConnectRowAndQuickActionsKeepTheirGaps) {
  PageWindow w;
  auto* field = w.find(*w.page, "remote-id-field");
  auto* connect = w.find(*w.page, "connect-button");
  auto* more = w.find(*w.page, "more-button");
  ASSERT_TRUE(field && connect && more);
  const auto at = [&](Gtk::Widget& x) {
    int px = 0, py = 0;
    x.translate_coordinates(*w.page, 0, 0, px, py);
    return Gdk::Rectangle(px, py, x.get_allocated_width(), x.get_allocated_height());
  };
  std::vector<Gtk::Widget*> quick;
  for (const char* name : {"quick-transfer", "quick-camera", "quick-terminal", "quick-tunnel"}) {
    quick.push_back(w.find(*w.page, name));
    ASSERT_NE(quick.back(), nullptr) << name;
  }
  for (int width : {900, 480}) {
    w.resize(width, 700);
    gtktest::settle();
    const auto f = at(*field), c = at(*connect), m = at(*more);
    EXPECT_EQ(c.get_x(), f.get_x() + f.get_width() + 10) << width;
    EXPECT_EQ(m.get_x(), c.get_x() + c.get_width() + 8) << width;
    EXPECT_EQ(m.get_width(), 52);
    EXPECT_EQ(m.get_height(), 52);
    int lines = 1;
    const int left = at(*quick[0]).get_x();
    for (std::size_t i = 1; i < quick.size(); ++i) {
      const auto before = at(*quick[i - 1]), now = at(*quick[i]);
      if (now.get_y() == before.get_y()) {
        EXPECT_EQ(now.get_x(), before.get_x() + before.get_width() + 8) << width << " " << i;
      } else {
        ++lines;
        EXPECT_EQ(now.get_y(), before.get_y() + before.get_height() + 8) << width << " " << i;
        EXPECT_EQ(now.get_x(), left) << width << " " << i;
      }
    }
    EXPECT_EQ(lines, width == 900 ? 1 : 2) << width;
  }
}

// The title in one line with the help mark 8 after it, the subtitle 6
// below, the field's row 20 below that and the quick actions 14 below the
// row; a title too long for its pane takes more lines, never cut.
TEST(ConnectionPageView, TitleSubtitleFieldRowAndQuickActionsStandApart) {
  PageWindow w;
  auto* title = dynamic_cast<Gtk::Label*>(w.find(*w.page, "connect-title"));
  auto* help = w.find(*w.page, "connect-help");
  auto* subtitle = w.find(*w.page, "connect-subtitle");
  auto* field = w.find(*w.page, "remote-id-field");
  auto* quick = w.find(*w.page, "quick-transfer");
  ASSERT_TRUE(title && help && subtitle && field && quick);
  auto* titleRow = title->get_parent();
  auto* fieldRow = field->get_parent();
  EXPECT_EQ(help->get_tooltip_text(), desktop::tr("id_input_tip"));
  const auto at = [&](Gtk::Widget& x) {
    int px = 0, py = 0;
    x.translate_coordinates(*w.page, 0, 0, px, py);
    return Gdk::Rectangle(px, py, x.get_allocated_width(), x.get_allocated_height());
  };
  for (int width : {900, 480}) {
    w.resize(width, 700);
    gtktest::settle();
    const auto t = at(*title), h = at(*help), row = at(*titleRow), s = at(*subtitle), fr = at(*fieldRow);
    EXPECT_EQ(h.get_x(), t.get_x() + t.get_width() + 8) << width;
    EXPECT_EQ(s.get_y(), row.get_y() + row.get_height() + 6) << width;
    EXPECT_EQ(fr.get_y(), s.get_y() + s.get_height() + 20) << width;
    EXPECT_EQ(at(*quick).get_y(), fr.get_y() + fr.get_height() + 14) << width;
    if (width == 900) {
      EXPECT_EQ(title->get_layout()->get_line_count(), 1);
    }
  }
  title->set_text("Wwwwwwww Wwwwwwww Wwwwwwww Wwwwwwww Wwwwwwww Wwwwwwww");
  gtktest::settle();
  EXPECT_GT(title->get_layout()->get_line_count(), 1);
  EXPECT_FALSE(title->get_layout()->is_ellipsized());
  const auto h = at(*help), panel = at(*w.find(*w.page, "connect-panel"));
  EXPECT_LE(h.get_x() + h.get_width(), panel.get_x() + panel.get_width()) << "the help mark stays in the panel";
}

TEST(ConnectionPageView, LastRemoteIdFillsAnEmptyField) {
  PageWindow w;  // the page asked on first show; the fake had none
  EXPECT_EQ(w.core.callsOf("mainGetLastRemoteId").size(), 1u);
  w.core.lastRemoteId = "1234567";
  w.page->unmap();
  w.page->map();
  ASSERT_TRUE(w.pump([&] { return w.page->idEntry().get_text() == "1 234 567"; }));
}

// The suggestions come from the account's lists too: an address-book peer
// by its alias and a group device by its host name, and picking one writes
// its ID into the field.
TEST(ConnectionPageView, SuggestionsOfferAddressBookAndGroupPeers) {
  PageWindow w([](app::testing::FakePeerCore& core) {
    core.localOptions["access_token"] = "tok";
    core.abCache = nlohmann::json{{"access_token", "tok"},
                                  {"ab_entries",
                                   {{{"guid", "g1"},
                                     {"name", "My address book"},
                                     {"peers", {{{"id", "400000001"}, {"alias", "Office PC"}, {"platform", "Linux"}, {"tags", {"work", "lab"}}}}}}}}}
                       .dump();
    core.groupCache =
        nlohmann::json{{"access_token", "tok"}, {"peers", {{{"id", "500000002"}, {"hostname", "office-lab"}}}}}.dump();
  });
  auto& entry = w.page->idEntry();
  w.click(entry);
  ASSERT_TRUE(w.pump([&] { return entry.has_focus(); }));
  ASSERT_EQ(xdotool({"type", "--delay", "20", "office"}), 0);
  auto& drop = w.page->suggestions();
  auto row = [&](const std::string& text) -> Gtk::Widget* {
    std::function<Gtk::Widget*(Gtk::Widget&)> walk = [&](Gtk::Widget& at) -> Gtk::Widget* {
      if (auto* l = dynamic_cast<Gtk::Label*>(&at); l && l->get_text() == text) return l;
      if (auto* c = dynamic_cast<Gtk::Container*>(&at)) {
        for (auto* child : c->get_children()) {
          if (auto* found = walk(*child)) return found;
        }
      }
      return nullptr;
    };
    return walk(drop);
  };
  // The list is built again whenever a source changes: it is read once
  // that has settled.
  auto shown = [&](const char* text) {
    Gtk::Widget* r = row(text);
    return r && r->get_mapped() && r->get_allocated_width() > 1;
  };
  ASSERT_TRUE(w.pump([&] {
    return drop.get_visible() && shown("Office PC") && row("(400000001)") && row("500 000 002") && row("office-lab");
  })) << entry.get_text();
  gtktest::settle();
  w.pump([] { return true; });
  ASSERT_TRUE(shown("Office PC"));
  // Only the tagged peer has dots, one per tag, and names its tags.
  std::vector<Gtk::Widget*> dots;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& at) {
    if (at.get_name() == "id-option-tag-dots") dots.push_back(&at);
    if (auto* c = dynamic_cast<Gtk::Container*>(&at)) {
      for (auto* child : c->get_children()) collect(*child);
    }
  };
  collect(drop);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dynamic_cast<desktop::TagDots&>(*dots[0]).count(), 2u);
  std::string tip;
  for (Gtk::Widget* at = row("Office PC"); at && tip.empty(); at = at->get_parent()) {
    tip = at->get_tooltip_text();
  }
  EXPECT_EQ(tip, "Tags: work, lab");
  // Each row leads with its platform's tile: the Linux glyph for the book's
  // peer, an empty tile for the device whose platform is not known.
  const auto tileOf = [&](const char* text) -> Gtk::Widget* {
    for (Gtk::Widget* at = row(text); at; at = at->get_parent()) {
      if (auto* box = dynamic_cast<Gtk::Box*>(at)) {
        for (auto* child : box->get_children())
          if (child->get_name() == "id-option-platform") return child;
      }
    }
    return nullptr;
  };
  const auto glyphsIn = [](Gtk::Widget& tile) {
    std::vector<std::string> out;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& at) {
      if (auto* icon = dynamic_cast<desktop::VqIcon*>(&at)) out.push_back(icon->get_text());
      if (auto* c = dynamic_cast<Gtk::Container*>(&at))
        for (auto* child : c->get_children()) walk(*child);
    };
    walk(tile);
    return out;
  };
  desktop::VqIcon linuxGlyph("terminal", 30);
  for (const auto& [text, glyphs] : {std::pair{"Office PC", std::vector<std::string>{linuxGlyph.get_text()}},
                                     std::pair{"office-lab", std::vector<std::string>{}}}) {
    Gtk::Widget* tile = tileOf(text);
    ASSERT_NE(tile, nullptr) << text;
    EXPECT_EQ(tile->get_allocated_width(), 42) << text;
    EXPECT_EQ(glyphsIn(*tile), glyphs) << text;
  }
  w.click(*row("Office PC"), 5, 5);
  ASSERT_TRUE(w.pump([&] { return entry.get_text() == "400 000 001"; })) << entry.get_text();
}

std::string recentJson(int n) {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    a.push_back({{"id", std::to_string(100000000 + i)},
                 {"hostname", i == 3 ? "OFFICE-PC" : "host" + std::to_string(i)},
                 {"username", "u"}});
  }
  return a.dump();
}

std::string dump(Gtk::Widget& w, int depth) {
  std::string out = std::string(depth * 2, ' ') + w.get_name() + "\n";
  if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
    for (auto* ch : c->get_children()) out += dump(*ch, depth + 1);
  }
  return out;
}

TEST(PeerTabsView, SearchShiftRangeAndDelete) {
  PageWindow w;
  w.loadRecent(recentJson(7));
  auto& tabs = w.page->peerTabs();
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 7u; }));

  // The search is a button until clicked; then its field has the focus.
  EXPECT_FALSE(tabs.searchEntry().get_mapped());
  auto* open = w.find(tabs, "peer-search-open");
  ASSERT_NE(open, nullptr);
  w.click(*open);
  ASSERT_TRUE(w.pump([&] { return tabs.searchEntry().has_focus() && tabs.searchEntry().get_mapped(); }));
  ASSERT_EQ(xdotool({"type", "--delay", "20", "office"}), 0);
  ASSERT_TRUE(w.pump([&] { return tabs.searchEntry().get_text() == "office"; }));
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 1u; }));
  EXPECT_EQ(tabs.shown()[0].hostname, "OFFICE-PC");
  // Its close button empties it and folds it back to the button.
  auto* close = w.find(tabs, "peer-search-close");
  ASSERT_NE(close, nullptr);
  w.click(*close);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 7u && !tabs.searchExpanded(); }));
  EXPECT_EQ(tabs.searchEntry().get_text(), "");
  EXPECT_TRUE(open->get_mapped());

  auto* multi = w.find(tabs, "peer-multi-select");
  ASSERT_NE(multi, nullptr);
  w.click(*multi);
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.multiSelectionMode(); }));
  auto card = [&](int i) { return w.find(tabs, "peer-card-" + std::to_string(100000000 + i)); };
  // The cards are built again after every change: wait for a laid-out one.
  auto ready = [&](int i) {
    return w.pump([&] {
      auto* c = card(i);
      return c && c->get_allocated_width() > 100 && !w.lists.tabs.multiSelectionMode() == !w.find(*c, "peer-card-unchecked") &&
             c->get_mapped();
    });
  };
  ASSERT_TRUE(ready(2)) << dump(tabs, 0);
  gtktest::settle();
  w.click(*card(2), 40, 20);
  auto sel = [&] {
    std::string o;
    for (auto& p : w.lists.tabs.selectedPeers()) o += p.id.substr(8) + ",";
    return o + " last " + w.lists.tabs.lastId() + " shift " + std::to_string(w.lists.tabs.isShiftDown());
  };
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.selectedPeers().size() == 1u; })) << sel();
  ASSERT_EQ(xdotool({"keydown", "shift"}), 0);
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.isShiftDown(); }));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-card-checked") != nullptr; }));
  ASSERT_TRUE(ready(5));
  gtktest::settle();
  w.click(*card(5), 40, 20);
  ASSERT_EQ(xdotool({"keyup", "shift"}), 0);
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.selectedPeers().size() == 4u; }))
      << [&] { std::string o; for (auto& p : w.lists.tabs.selectedPeers()) o += p.id + ","; return o; }() << " last " << w.lists.tabs.lastId() << " cached "
      << w.lists.tabs.currentTabCachedPeers().size() << " shift " << w.lists.tabs.isShiftDown();

  // Delete asks first; Enter confirms.
  ASSERT_EQ(xdotool({"key", "Delete"}), 0);
  auto& dm = w.page->dialogs();
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return w.core.callsOf("mainRemovePeer").size() == 4u; }));
  EXPECT_EQ(w.core.callsOf("mainRemovePeer")[0], "mainRemovePeer 100000002");
  EXPECT_EQ(w.core.callsOf("mainRemovePeer")[3], "mainRemovePeer 100000005");
  EXPECT_FALSE(w.lists.tabs.multiSelectionMode());
  EXPECT_EQ(w.toasts.back(), "Successful");
}

TEST(PeerTabsView, SelectionAddsToFavorites) {
  PageWindow w;
  w.core.favs = {"100000001"};
  w.loadRecent(recentJson(3));
  auto& tabs = w.page->peerTabs();
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 3u && w.find(tabs, "peer-multi-select"); }));
  w.click(*w.find(tabs, "peer-multi-select"));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "selection-all") != nullptr; }));
  w.click(*w.find(tabs, "selection-all"));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "selection-add-fav") != nullptr; }));
  w.click(*w.find(tabs, "selection-add-fav"));
  ASSERT_TRUE(w.pump([&] { return !w.lists.tabs.multiSelectionMode(); }));
  // Already a favourite: kept once; the others appended in selection order.
  EXPECT_EQ(w.core.favs, (std::vector<std::string>{"100000001", "100000000", "100000002"}));
  EXPECT_EQ(w.toasts.back(), "Successful");
}

TEST(PeerTabsView, SortMenuStaysOpenAndViewTypeMenuCloses) {
  PageWindow w;
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(1);
  nlohmann::json peers = nlohmann::json::array({{{"id", "300000001"}, {"hostname", "b"}, {"username", "z"}},
                                                 {{"id", "300000002"}, {"hostname", "a"}, {"username", "y"}}});
  w.registry.tryHandle({{"name", "load_fav_peers"}, {"peers", peers.dump()}});
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 2u && w.find(tabs, "peer-sort"); }));
  EXPECT_EQ(tabs.shown()[0].id, "300000001");
  w.click(*w.find(tabs, "peer-sort"));
  ASSERT_TRUE(w.pump([&] { return tabs.headerMenu() && tabs.headerMenu()->get_visible(); }));
  Gtk::Popover* menu = tabs.headerMenu();
  w.click(*w.find(*menu, "peer-sort-Remote Host"), 8, 10);
  ASSERT_TRUE(w.pump([&] { return tabs.sortOrder() == "Remote Host"; }));
  EXPECT_EQ(tabs.shown()[0].id, "300000002");
  EXPECT_EQ(w.core.uiOptions["peer-sorting"], "Remote Host");
  // Still open: a second choice in the same menu.
  w.pump([] { return true; });
  ASSERT_TRUE(menu->get_visible());
  w.click(*w.find(*menu, "peer-sort-Username"), 8, 10);
  ASSERT_TRUE(w.pump([&] { return tabs.sortOrder() == "Username"; }));
  EXPECT_TRUE(menu->get_visible());
  EXPECT_EQ(tabs.shown()[0].id, "300000002");
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(w.pump([&] { return !menu->get_visible(); }));

  // The view type closes its menu and lays the cards out one per line.
  w.click(*w.find(tabs, "peer-view-type"));
  ASSERT_TRUE(w.pump([&] { return tabs.headerMenu() && tabs.headerMenu()->get_visible(); }));
  menu = tabs.headerMenu();
  w.click(*w.find(*menu, "peer-view-list"), 8, 10);
  ASSERT_TRUE(w.pump([&] { return tabs.viewType() == models::PeerUiType::list && !menu->get_visible(); }));
  EXPECT_EQ(w.core.uiOptions["peer-card-ui-type"], "2");
  ASSERT_TRUE(w.pump([&] {
    auto* c = w.find(tabs, "peer-card-list");
    return c && c->get_allocated_width() > 400;
  }));
}

// Each build of the list replaces its cards, tabs and actions: the old ones
// are freed, not kept beside the window, which would grow with every change.
TEST(PeerTabsView, ARebuildFreesTheCardsTabsAndActionsItReplaces) {
  // Made first, gone last: a widget kept by mistake may still be finalized
  // as the test ends.
  bool cardGone = false, tabGone = false, actionGone = false;
  PageWindow w;
  w.loadRecent(recentJson(3));
  auto& tabs = w.page->peerTabs();
  Gtk::Widget* multi = nullptr;
  ASSERT_TRUE(w.pump([&] {
    return tabs.shown().size() == 3u && w.find(tabs, "peer-card-100000000") &&
           (multi = w.find(tabs, "peer-multi-select"));
  }));
  gtktest::watch_finalized(*w.find(tabs, "peer-card-100000000"), cardGone);
  gtktest::watch_finalized(*w.find(tabs, "peer-tab-0"), tabGone);
  gtktest::watch_finalized(*multi, actionGone);
  // The action's own press rebuilds the header it is in, and the cards.
  w.click(*multi);
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.multiSelectionMode() && w.find(tabs, "selection-close"); }));
  EXPECT_TRUE(w.pump([&] { return cardGone && tabGone && actionGone; }))
      << "card " << cardGone << ", tab " << tabGone << ", action " << actionGone;
}

TEST(PeerTabsView, AddressBookTagPanelFiltersAndCardsShowTagDots) {
  PageWindow w([](app::testing::FakePeerCore& core) {
    core.localOptions["access_token"] = "tok";
    core.abCache = nlohmann::json{
        {"access_token", "tok"},
        {"ab_entries",
         {{{"guid", "g1"},
           {"name", "My address book"},
           {"tags", {"work", "home"}},
           {"peers",
            {{{"id", "400000001"}, {"tags", {"work"}}},
             {{"id", "400000002"}, {"tags", {"work", "home"}}},
             {{"id", "400000003"}}}}}}}}
                       .dump();
  });
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 3u && w.find(tabs, "ab-tag-work"); }));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-card-400000002") != nullptr; }));
  EXPECT_NE(w.find(*w.find(tabs, "peer-card-400000002"), "peer-card-tag-dots"), nullptr);
  EXPECT_EQ(w.find(*w.find(tabs, "peer-card-400000003"), "peer-card-tag-dots"), nullptr);
  // The panel and the header are built again after each choice: widgets are
  // looked up once that has settled.
  auto settled = [&](const char* name) {
    gtktest::settle();
    w.pump([] { return true; });
    gtktest::settle();
    return w.find(tabs, name);
  };
  w.click(*settled("ab-tag-work"), 6, 6);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 2u; }));
  w.click(*settled("ab-tag-Untagged"), 6, 6);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 3u; }));

  // Hiding the panel is stored; the list keeps its filter.
  w.click(*settled("peer-toggle-tags"));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "ab-tag-work") == nullptr; }));
  EXPECT_EQ(w.core.localOptions["hideAbTagsPanel"], "Y");
}

// The menu that popped up under `name`, once it shows.
Gtk::Menu* shownMenu(PageWindow& w, const std::string& name) {
  Gtk::Menu* menu = nullptr;
  w.pump([&] {
    for (auto* top : Gtk::Window::list_toplevels()) {
      if (auto* m = dynamic_cast<Gtk::Window*>(top); m && m->get_visible() && m->get_child() &&
                                                     m->get_child()->get_name() == name) {
        menu = static_cast<Gtk::Menu*>(m->get_child());
      }
    }
    return menu != nullptr;
  });
  return menu;
}

// The "More" menu's entries open their session kind for the typed ID; those
// of "Request approval" ask the peer's user first.
TEST(ConnectionPageView, MoreMenuEntriesOpenTheirKindAndTheApprovalOnesAskFirst) {
  PageWindow w;
  w.page->idEntry().set_text("123 456 789");
  w.click(*w.find(*w.page, "more-button"));
  auto* menu = shownMenu(w, "more-menu");
  ASSERT_NE(menu, nullptr);
  auto itemIn = [](Gtk::Menu& m, const std::string& label) -> Gtk::MenuItem* {
    for (auto* child : m.get_children()) {
      if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_label() == label) return item;
    }
    return nullptr;
  };
  auto* approval = itemIn(*menu, "Request approval");
  ASSERT_NE(approval, nullptr);
  auto* sub = approval->get_submenu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(itemIn(*menu, "Connect"), nullptr);  // the Connect button is beside the field
  auto request = [](void (*set)(models::ConnectRequest&), const char* login) {
    models::ConnectRequest r;
    r.id = "123456789";
    set(r);
    r.loginMethod = login;
    return r;
  };
  struct Case {
    Gtk::Menu* in;
    const char* label;
    models::ConnectRequest expected;
  } cases[] = {
      {menu, "Transfer file", request([](auto& r) { r.isFileTransfer = true; }, "")},
      {menu, "Terminal (beta)", request([](auto& r) { r.isTerminal = true; }, "")},
      {sub, "Connect", request([](auto&) {}, "request-approval")},
      {sub, "Terminal (beta)", request([](auto& r) { r.isTerminal = true; }, "request-approval")},
      {sub, "TCP tunneling", request([](auto& r) { r.isTcpTunneling = true; }, "request-approval")},
  };
  for (const auto& c : cases) {
    auto* item = itemIn(*c.in, c.label);
    ASSERT_NE(item, nullptr) << c.label;
    w.requests.clear();
    item->activate();
    ASSERT_EQ(w.requests.size(), 1u) << c.label;
    EXPECT_EQ(w.requests[0], c.expected) << c.label << (c.in == sub ? " (approval)" : "");
  }
  menu->popdown();
}

// A card shows its peer's platform picture (on a tile of its own in the
// compact layouts), and an empty place when the platform is not known.
TEST(PeerTabsView, CardsShowThePlatformPictureOrAnEmptyPlace) {
  for (const char* uiType : {"0", "1"}) {
    PageWindow w([&](app::testing::FakePeerCore& core) { core.uiOptions["peer-card-ui-type"] = uiType; });
    const std::string linuxGlyph = desktop::VqIcon("terminal", 22).get_text();
    const std::string windowsGlyph = desktop::VqIcon("desktop_windows", 22).get_text();
    const std::string more = desktop::VqIcon("more_vert", 22).get_text();
    nlohmann::json peers = nlohmann::json::array({{{"id", "100000000"}, {"platform", "Linux"}},
                                                   {{"id", "100000001"}, {"platform", ""}},
                                                   {{"id", "100000002"}, {"platform", "Windows"}}});
    w.loadRecent(peers.dump());
    auto& tabs = w.page->peerTabs();
    // The cards are built again after every change: read them once laid out.
    ASSERT_TRUE(w.pump([&] {
      auto* c = w.find(tabs, "peer-card-100000002");
      return c && c->get_allocated_width() > 1;
    })) << uiType;
    gtktest::settle();
    w.pump([] { return true; });
    struct Case {
      const char* id;
      std::vector<std::string> glyphs;
    } cases[] = {{"100000000", {linuxGlyph, more}}, {"100000001", {more}}, {"100000002", {windowsGlyph, more}}};
    for (const auto& c : cases) {
      Gtk::Widget* card = w.find(tabs, std::string("peer-card-") + c.id);
      ASSERT_NE(card, nullptr) << c.id;
      std::vector<std::string> glyphs;
      std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& at) {
        if (auto* icon = dynamic_cast<desktop::VqIcon*>(&at)) glyphs.push_back(icon->get_text());
        if (auto* box = dynamic_cast<Gtk::Container*>(&at))
          for (auto* child : box->get_children()) walk(*child);
      };
      walk(*card);
      EXPECT_EQ(glyphs, c.glyphs) << uiType << " " << c.id;
      if (std::string(uiType) == "1") {
        Gtk::Widget* tile = w.find(*card, "peer-card-platform-tile");
        ASSERT_NE(tile, nullptr) << c.id;
        EXPECT_EQ(tile->get_allocated_width(), 42) << c.id;
      }
    }
  }
}

// The tabs are 36-high lines 20 apart, the icon and the label 7 apart; the
// shown list's tab is underlined in the accent with its label in weight
// 600, the others carry no line, weight 500, muted until the pointer is
// over them. A screen reader hears which one is on.
TEST(PeerTabsView, TabsAreUnderlinedLinesTwentyApart) {
  PageWindow w;
  w.resize(1700, 700);
  auto& tabs = w.page->peerTabs();
  const auto shown = w.lists.tabs.visibleEnabledOrderedIndexs();
  ASSERT_GE(shown.size(), 3u);
  const int current = w.lists.tabs.currentTab();
  auto tab = [&](int index) { return dynamic_cast<desktop::VqPeerTab*>(w.find(tabs, "peer-tab-" + std::to_string(index))); };
  ASSERT_TRUE(w.pump([&] { return tab(shown.back()) && tab(shown.back())->get_allocated_width() > 1; }));
  gtktest::settle();
  const auto& pal = theme::VqPalette::light();
  struct Parts {
    desktop::VqIcon* icon = nullptr;
    desktop::VqLabel* label = nullptr;
  };
  auto parts = [](desktop::VqPeerTab& t) {
    Parts p;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& at) {
      if (auto* i = dynamic_cast<desktop::VqIcon*>(&at)) {
        p.icon = i;
      } else if (auto* l = dynamic_cast<desktop::VqLabel*>(&at)) {
        p.label = l;
      }
      if (auto* c = dynamic_cast<Gtk::Container*>(&at))
        for (auto* child : c->get_children()) walk(*child);
    };
    walk(t);
    return p;
  };
  for (std::size_t pos = 0; pos < shown.size(); ++pos) {
    auto* t = tab(shown[pos]);
    ASSERT_NE(t, nullptr) << shown[pos];
    EXPECT_EQ(t->get_allocated_height(), 36) << shown[pos];
    if (pos > 0) {
      auto* before = tab(shown[pos - 1]);
      int bx = 0, by = 0, x = 0, y = 0;
      before->translate_coordinates(tabs, 0, 0, bx, by);
      t->translate_coordinates(tabs, 0, 0, x, y);
      EXPECT_EQ(x, bx + before->get_allocated_width() + 20) << shown[pos];
    }
    const auto p = parts(*t);
    ASSERT_TRUE(p.icon && p.label) << shown[pos];
    int ix = 0, iy = 0, lx = 0, ly = 0;
    p.icon->translate_coordinates(*t, 0, 0, ix, iy);
    p.label->translate_coordinates(*t, 0, 0, lx, ly);
    EXPECT_EQ(lx, ix + p.icon->get_allocated_width() + 7) << shown[pos];
    const bool on = shown[pos] == current;
    EXPECT_EQ(t->selected(), on);
    EXPECT_EQ(t->underline(), on ? pal.accent : theme::kTransparent) << shown[pos];
    EXPECT_EQ(p.label->style().weight, on ? 600 : 500) << shown[pos];
    EXPECT_EQ(p.label->color(), on ? pal.text : pal.textMuted) << shown[pos];
    EXPECT_EQ(p.icon->color(), p.label->color()) << shown[pos];
    auto acc = t->get_accessible();
    EXPECT_EQ(acc->get_role(), Atk::ROLE_TOGGLE_BUTTON);
    AtkStateSet* states = atk_object_ref_state_set(acc->gobj());
    EXPECT_EQ(atk_state_set_contains_state(states, ATK_STATE_CHECKED), on) << shown[pos];
    g_object_unref(states);
  }
  auto* other = tab(shown[0] == current ? shown[1] : shown[0]);
  ASSERT_TRUE(gtktest::point_at(*other));
  ASSERT_TRUE(w.pump([&] { return parts(*other).label->color() == pal.textSecondary; }));
  EXPECT_EQ(other->underline(), theme::kTransparent);
}

// A grid card: 76 high, the 44-square tile 12 in from the left and centred,
// the online dot's ring standing 3 out past the tile's corner, the title and the ID 2 apart and centred beside the tile 12 on,
// the "more" button 6 from the right edge; the border darkens and the
// shadow shows while the pointer is over the card.
TEST(PeerTabsView, AGridCardKeepsItsTileDotAndTexts) {
  PageWindow w([](app::testing::FakePeerCore& core) { core.uiOptions["peer-card-ui-type"] = "0"; });
  w.loadRecent(nlohmann::json::array({{{"id", "100000000"}, {"alias", "Office"}, {"platform", "Linux"}, {"online", true}}})
                   .dump());
  auto& tabs = w.page->peerTabs();
  desktop::VqPeerCardView* card = nullptr;
  ASSERT_TRUE(w.pump([&] {
    auto* holder = w.find(tabs, "peer-card-100000000");
    card = holder ? dynamic_cast<desktop::VqPeerCardView*>(w.find(*holder, "peer-card-grid")) : nullptr;
    return card && card->get_allocated_width() > 1;
  }));
  gtktest::settle();
  const auto at = [&](Gtk::Widget& x) {
    int px = 0, py = 0;
    x.translate_coordinates(*card, 0, 0, px, py);
    return Gdk::Rectangle(px, py, x.get_allocated_width(), x.get_allocated_height());
  };
  EXPECT_EQ(card->get_allocated_height(), 76);
  const auto tile = at(card->tile());
  EXPECT_EQ(tile, Gdk::Rectangle(12, 16, 44, 44));
  const auto& pal = theme::VqPalette::light();
  EXPECT_EQ(card->tile().decoration().fill, theme::Color(0xFF3B3437));
  auto* ring = card->dot().get_parent()->get_parent();  // the ring's content, then the ring
  const auto r = at(*ring);
  EXPECT_EQ(r, Gdk::Rectangle(12 + 44 + 3 - 12, 16 + 44 + 3 - 12, 12, 12));
  EXPECT_EQ(at(card->dot()), Gdk::Rectangle(r.get_x() + 2, r.get_y() + 2, 8, 8));
  EXPECT_EQ(card->title().get_text(), "Office");
  EXPECT_EQ(card->subtitle().get_text(), "100 000 000");
  EXPECT_EQ(card->note(), nullptr);
  const auto t = at(card->title()), s = at(card->subtitle()), texts = at(card->texts());
  EXPECT_EQ(texts.get_x(), 12 + 44 + 12);
  EXPECT_EQ(s.get_y(), t.get_y() + t.get_height() + 2);
  EXPECT_NEAR(texts.get_y() + texts.get_height() / 2.0, 38, 1) << "two lines, centred";
  EXPECT_EQ(card->title().color(), pal.text);
  EXPECT_EQ(card->subtitle().color(), pal.textMuted);
  auto* more = w.find(*card, "peer-card-more");
  ASSERT_NE(more, nullptr);
  const auto m = at(*more);
  EXPECT_EQ(m.get_x() + m.get_width(), card->get_allocated_width() - 6);

  auto shadowShown = [&] {
    const auto& sh = card->surface().decoration().shadows;
    return !sh.empty() && std::all_of(sh.begin(), sh.end(), [](const theme::BoxShadow& b) { return b.color.alpha() > 0; });
  };
  EXPECT_FALSE(card->hovered());
  EXPECT_EQ(card->surface().decoration().border, pal.border);
  EXPECT_FALSE(shadowShown());
  ASSERT_TRUE(gtktest::point_at(card->texts()));
  ASSERT_TRUE(w.pump([&] { return card->hovered(); }));
  EXPECT_EQ(card->surface().decoration().border, pal.borderStrong);
  EXPECT_TRUE(shadowShown());
  ASSERT_TRUE(gtktest::point_at(*w.find(*w.page, "remote-id-field")));
  ASSERT_TRUE(w.pump([&] { return !card->hovered(); }));
  EXPECT_EQ(card->surface().decoration().border, pal.border);
}

// Should the current tab be one that is not shown, the first shown tab
// takes over, and the log says it happened.
TEST(PeerTabsView, AHiddenCurrentTabGivesWayToTheFirstShownTab) {
  PageWindow w;
  w.lists.tabs.setTabVisible(0, false);
  w.lists.tabs.setTabVisible(1, false);
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.currentTab() == 2; }));
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  w.lists.tabs.setCurrentTab(1);
  const bool repaired = w.pump([&] { return w.lists.tabs.currentTab() == 2; });
  set_debug_print_sink(prev);
  ASSERT_TRUE(repaired);
  EXPECT_NE(std::find(log.begin(), log.end(), "should not happen! currentTab not in visibleIndexs"), log.end());
}

// A stored sort order that is none of the four is replaced, in the option
// too.
TEST(PeerTabsView, AStoredSortOrderOfAnotherNameBecomesRemoteId) {
  PageWindow w([](app::testing::FakePeerCore& core) { core.uiOptions["peer-sorting"] = "Name"; });
  EXPECT_EQ(w.page->peerTabs().sortOrder(), "Remote ID");
  EXPECT_EQ(w.core.uiOptions["peer-sorting"], "Remote ID");
}

// After a load every card of the list is asked about once; from then on only
// the cards on screen, counted again when the window grows.
TEST(PeerTabsView, OnlineQueriesFollowTheCardsOnScreen) {
  PageWindow w;
  w.loadRecent(recentJson(60));
  auto& tabs = w.page->peerTabs();
  ASSERT_TRUE(w.pump([&] {
    auto* c = w.find(tabs, "peer-card-100000000");
    return c && c->get_allocated_width() > 1;
  }));
  auto asked = [&] {
    const auto calls = w.core.callsOf("queryOnlines");
    std::vector<std::string> ids;
    if (calls.empty()) return ids;
    std::string list = calls.back().substr(std::string("queryOnlines ").size());
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      ids.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    return ids;
  };
  ASSERT_EQ(asked().size(), 60u);  // the load
  // A second of stillness: the cards on screen, the first among them.
  std::size_t onScreen = 0;
  ASSERT_TRUE(w.pump([&] {
    w.sched.advance(Millis(1100));
    const auto ids = asked();
    onScreen = ids.size();
    return onScreen < 60 && std::find(ids.begin(), ids.end(), "100000000") != ids.end();
  }));
  EXPECT_GT(onScreen, 0u);
  w.resize(900, 1000);
  ASSERT_TRUE(w.pump([&] {
    w.sched.advance(Millis(1100));
    return asked().size() > onScreen && asked().size() < 60;
  })) << asked().size() << " after " << onScreen;
}

// A tab bar with less than 140 pixels a tab shows the tabs' icons only, the
// current tab keeping its name; a wider one names every tab.
TEST(PeerTabsView, ANarrowTabBarNamesOnlyTheCurrentTab) {
  PageWindow w;
  auto& tabs = w.page->peerTabs();
  Gtk::Widget* bar = w.find(tabs, "peer-tab-bar");
  ASSERT_NE(bar, nullptr);
  const auto shown = w.lists.tabs.visibleEnabledOrderedIndexs();
  ASSERT_GE(shown.size(), 3u);
  const int current = w.lists.tabs.currentTab();
  const int other = shown[0] == current ? shown[1] : shown[0];
  auto named = [&](int index) {
    Gtk::Widget* tab = w.find(tabs, "peer-tab-" + std::to_string(index));
    bool found = false;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& at) {
      auto* l = dynamic_cast<Gtk::Label*>(&at);
      if (l && !dynamic_cast<desktop::VqIcon*>(&at) && !l->get_text().empty()) found = true;
      if (auto* c = dynamic_cast<Gtk::Container*>(&at))
        for (auto* child : c->get_children()) walk(*child);
    };
    if (tab) walk(*tab);
    return tab && found;
  };
  std::set<bool> seen;
  for (int width : {1700, 700}) {
    w.resize(width, 700);
    bool compact = false;
    ASSERT_TRUE(w.pump([&] {
      compact = bar->get_allocated_width() < 140 * static_cast<int>(shown.size());
      return named(current) && named(other) == !compact;
    })) << width << ": bar " << bar->get_allocated_width();
    seen.insert(compact);
  }
  EXPECT_EQ(seen.size(), 2u) << "both forms were shown";
}

// A signed-in user's per-item server with the personal book "gp" holding
// these peers and tags, and these shared books.
void servePersonalBook(testsupport::ScriptedHttpService& http, const nlohmann::json& peers, const nlohmann::json& tags,
                       const nlohmann::json& shared = nlohmann::json::array()) {
  http.on("POST /api/ab/personal", nlohmann::json{{"guid", "gp"}});
  http.on("POST /api/ab/settings", nlohmann::json::object());
  http.on("POST /api/ab/shared/profiles", nlohmann::json{{"total", shared.size()}, {"data", shared}});
  http.on("POST /api/ab/peers", nlohmann::json{{"total", peers.size()}, {"data", peers}});
  http.on("POST /api/ab/tags/gp", tags);
}

void signedIn(app::testing::FakePeerCore& core) {
  core.localOptions["access_token"] = "tok";
  core.apiServer = "http://api.test";
}

// A signed-in user who last chose the shared book "Team".
void signedInToTeam(app::testing::FakePeerCore& core) {
  signedIn(core);
  core.uiOptions["current-ab-name"] = "Team";
}

// The per-item server of `signedInToTeam`'s user: an empty personal book
// and the writable shared book "Team" ("g2") holding these peers.
void serveTeamBook(testsupport::ScriptedHttpService& http, const nlohmann::json& peers) {
  servePersonalBook(http, peers, nlohmann::json::array(),
                    nlohmann::json::array({nlohmann::json{{"guid", "g2"}, {"name", "Team"}, {"rule", 2}}}));
  http.on("POST /api/ab/tags/g2", nlohmann::json::array());
}

TEST(PeerTabsView, AddressBookMenuAddsTagsAndIds) {
  PageWindow w(signedIn);
  auto& http = w.http;
  servePersonalBook(http, {{{"id", "400000001"}}}, nlohmann::json::array({{{"name", "work"}, {"color", 4283215696}}}),
                    {{{"guid", "g2"}, {"name", "Team"}, {"rule", 1}}});
  http.on("POST /api/ab/tag/add/gp", 200, "");
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && w.find(tabs, "ab-tag-work"); }));
  auto openEntry = [&](const std::string& entry) {
    gtktest::settle();
    w.pump([] { return true; });
    w.click(*w.find(tabs, "ab-tags-more"));
    auto* menu = shownMenu(w, "ab-tag-menu");
    ASSERT_NE(menu, nullptr);
    auto* item = dynamic_cast<Gtk::MenuItem*>(w.find(*menu, "ab-menu-" + entry));
    ASSERT_NE(item, nullptr) << entry;
    item->activate();
    menu->popdown();
  };
  auto typeInto = [&](const std::string& name, const std::string& text) {
    Gtk::Entry* entry = nullptr;
    ASSERT_TRUE(w.pump([&] { return (entry = dynamic_cast<Gtk::Entry*>(w.find(*w.page, name))) && entry->get_mapped(); }));
    entry->grab_focus();
    ASSERT_TRUE(w.pump([&] { return entry->has_focus(); }));
    ASSERT_EQ(xdotool({"type", "--delay", "10", text}), 0);
    ASSERT_TRUE(w.pump([&] { return entry->get_text() == text; })) << entry->get_text();
  };

  // Tags "a, b;c" are three; "Untagged" is refused and the dialog stays.
  openEntry("Add Tag");
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "ab-add-tag-entry") != nullptr; }));
  EXPECT_EQ(w.find(*w.page, "ab-add-tag-entry")->get_accessible()->get_name(), "Tags");
  typeInto("ab-add-tag-entry", "Untagged");
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !w.toasts.empty(); }));
  EXPECT_EQ(w.toasts.back(), "Tag name cannot be \"Untagged\"");
  EXPECT_TRUE(http.sentTo("POST /api/ab/tag/add/gp").empty());
  auto* tagEntry = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-add-tag-entry"));
  ASSERT_NE(tagEntry, nullptr);
  tagEntry->set_text("");
  typeInto("ab-add-tag-entry", "a, b;c");
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return http.sentTo("POST /api/ab/tag/add/gp").size() == 3u; }));
  EXPECT_EQ(http.sentTo("POST /api/ab/tag/add/gp")[2]->json()["name"], "c");
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "ab-add-tag-entry") == nullptr; }));

  // An ID already in the book stays in the dialog with "Already exists";
  // the note stops at 300 characters.
  openEntry("Add ID");
  // The focus starts in the ID field, and every field is named for a screen reader.
  Gtk::Entry* idEntry = nullptr;
  ASSERT_TRUE(w.pump([&] {
    return (idEntry = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-add-id-id"))) && idEntry->has_focus();
  }));
  for (const auto& [name, label] : {std::pair{"ab-add-id-id", "ID"}, {"ab-add-id-alias", "Alias"},
                                    {"ab-add-id-note", "Note"}}) {
    EXPECT_EQ(w.find(*w.page, name)->get_accessible()->get_name(), label) << name;
  }
  // The required ID is marked by a red "*" before its label.
  const auto idLabels = idEntry->list_mnemonic_labels();
  auto* idLabel = idLabels.empty() ? nullptr : dynamic_cast<Gtk::Label*>(idLabels.front());
  ASSERT_NE(idLabel, nullptr);
  EXPECT_EQ(idLabel->get_text(), "* ID");
  EXPECT_NE(std::string(idLabel->get_label()).find("<span foreground=\"#c62828\">*</span>"), std::string::npos)
      << idLabel->get_label();
  typeInto("ab-add-id-id", "400000001");
  // The note takes up to three lines in view, and 300 characters.
  auto* note = dynamic_cast<Gtk::TextView*>(w.find(*w.page, "ab-add-id-note"));
  ASSERT_NE(note, nullptr);
  note->get_buffer()->set_text(std::string(301, 'n'));
  EXPECT_EQ(note->get_buffer()->get_char_count(), 300);
  EXPECT_EQ(w.find(*w.page, "ab-add-id-password"), nullptr);  // the personal book keeps no shared password
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  auto* error = dynamic_cast<Gtk::Label*>(w.find(*w.page, "ab-add-id-error"));
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(w.pump([&] { return error->get_text() == "Already exists"; }));
  EXPECT_TRUE(http.sentTo("POST /api/ab/peer/add/gp").empty());
}

// The book selector opens a list of the books, the personal one first and
// a divider after it; a text in its search field keeps the books that hold
// it, in any case and script, and Enter takes the first one left, which
// becomes the current book and is remembered.
TEST(PeerTabsView, TheBookListSearchesItsBooksAndRemembersTheChoice) {
  PageWindow w(signedIn);
  auto& http = w.http;
  servePersonalBook(http, nlohmann::json::array(), nlohmann::json::array(),
                    {{{"guid", "g2"}, {"name", "Team"}, {"rule", 2}},
                     {{"guid", "g3"}, {"name", "sales"}, {"rule", 1}},
                     {{"guid", "g4"}, {"name", "\u00c9quipe"}, {"rule", 1}}});
  http.on("POST /api/ab/tags/g2", nlohmann::json::array());
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  Gtk::Widget* selector = nullptr;
  ASSERT_TRUE(w.pump([&] {
    return w.lists.ab.current().initialized && (selector = w.find(tabs, "ab-book-selector")) && selector->get_mapped();
  }));
  // The panel's rebuilds after the pull are over before the click.
  gtktest::settle();
  w.pump([] { return true; });
  selector = w.find(tabs, "ab-book-selector");
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(selector->get_accessible()->get_role(), Atk::ROLE_COMBO_BOX);
  EXPECT_EQ(selector->get_accessible()->get_name(), "My address book");
  w.click(*selector);
  ASSERT_TRUE(w.pump([&] { return tabs.headerMenu() && tabs.headerMenu()->get_visible(); }));
  Gtk::Popover* list = tabs.headerMenu();
  auto shown = [&] {
    std::vector<std::string> names;
    auto* items = dynamic_cast<Gtk::ListBox*>(w.find(*list, "ab-book-items"));
    if (!items) return names;
    for (auto* row : items->get_children())
      if (row->get_child_visible()) names.push_back(row->get_name());
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(shown(), (Names{"ab-book-My address book", "ab-book-divider", "ab-book-sales", "ab-book-Team",
                            "ab-book-\u00c9quipe"}));
  auto* search = dynamic_cast<Gtk::SearchEntry*>(w.find(*list, "ab-book-search"));
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(w.pump([&] { return search->has_focus(); })) << "the search field has the keyboard";
  for (const auto& [typed, left] : {std::pair<std::string, Names>{"\u00e9QUIPE", {"ab-book-\u00c9quipe"}},
                                    {"SAL", {"ab-book-sales"}},
                                    {"zzz", {}}}) {
    search->set_text(typed);
    EXPECT_TRUE(w.pump([&] { return shown() == left; })) << typed;
  }
  search->set_text("tEa");
  ASSERT_TRUE(w.pump([&] { return shown() == Names{"ab-book-Team"}; }));
  search->activate();
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.currentName == "Team" && !list->get_visible(); }));
  EXPECT_EQ(w.core.uiOptions["current-ab-name"], "Team");
  ASSERT_TRUE(w.pump([&] {
    auto* now = w.find(tabs, "ab-book-selector");
    return now && now->get_accessible()->get_name() == "Team";
  }));
}

TEST(PeerTabsView, AddressBookSelectionDeletesRetagsAndOffersTheOtherBooks) {
  PageWindow w(signedIn);
  auto& http = w.http;
  servePersonalBook(http, {{{"id", "400000001"}}, {{"id", "400000002"}}},
                    nlohmann::json::array({{{"name", "work"}, {"color", 4283215696}}}),
                    {{{"guid", "g2"}, {"name", "Team"}, {"rule", 2}}});
  http.on("PUT /api/ab/peer/update/gp", 200, "");
  http.on("DELETE /api/ab/peer/gp", 200, "");
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && tabs.shown().size() == 2u; }));
  auto settled = [&](const char* name) {
    gtktest::settle();
    w.pump([] { return true; });
    gtktest::settle();
    return w.find(tabs, name);
  };
  auto selectAll = [&] {
    ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-multi-select") != nullptr; }));
    w.click(*settled("peer-multi-select"));
    ASSERT_TRUE(w.pump([&] { return w.find(tabs, "selection-all") != nullptr; }));
    w.click(*settled("selection-all"));
    ASSERT_TRUE(w.pump([&] { return w.lists.tabs.selectedPeers().size() == 2u; }));
  };
  selectAll();
  // The book's own peers: delete and retag; the shared book writable by the
  // user takes them too.
  for (const char* name : {"selection-delete", "selection-add-ab", "selection-edit-tags"}) {
    EXPECT_NE(settled(name), nullptr) << name;
  }

  // The chosen tags replace those of every selected peer.
  w.click(*settled("selection-edit-tags"));
  Gtk::CheckButton* work = nullptr;
  ASSERT_TRUE(w.pump([&] { return (work = dynamic_cast<Gtk::CheckButton*>(w.find(*w.page, "ab-edit-tag-work"))); }));
  EXPECT_FALSE(work->get_active());  // the selection starts with no tag chosen
  work->set_active(true);
  w.click(*w.find(*w.page, "ab-dialog-ok"));
  ASSERT_TRUE(w.pump([&] { return http.sentTo("PUT /api/ab/peer/update/gp").size() == 2u; }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/gp")[1]->json(),
            (nlohmann::json{{"id", "400000002"}, {"tags", {"work"}}}));
  ASSERT_TRUE(w.pump([&] { return !w.lists.tabs.multiSelectionMode() && !w.toasts.empty(); }));
  EXPECT_EQ(w.toasts.back(), "Successful");

  // Deleting goes through the book, which reports for itself.
  const auto toastsBefore = w.toasts.size();
  selectAll();
  w.click(*settled("selection-delete"));
  ASSERT_TRUE(w.pump([&] { return w.page->dialogs().count() == 1u; }));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !http.sentTo("DELETE /api/ab/peer/gp").empty(); }));
  EXPECT_EQ(http.sentTo("DELETE /api/ab/peer/gp")[0]->json(), (nlohmann::json{"400000001", "400000002"}));
  EXPECT_FALSE(w.lists.tabs.multiSelectionMode());
  EXPECT_EQ(w.toasts.size(), toastsBefore);
}

// The add dialog waits for the book with its bar running, stays up with
// the book's refusal or a name that is no book, and closes once added.
TEST(PeerTabsView, AddToAnotherBookWaitsForTheBookAndStaysOnAnError) {
  PageWindow w(signedIn);
  auto& http = w.http;
  servePersonalBook(http, {{{"id", "400000001"}}}, nlohmann::json::array(),
                    {{{"guid", "g2"}, {"name", "Team"}, {"rule", 2}}});
  http.on("POST /api/ab/tags/g2", nlohmann::json::array());
  // The shared book holds none of the personal book's peers.
  http.routes["POST /api/ab/peers"] = [](const testsupport::ScriptedHttpService::Sent& s) {
    const auto peers = s.query().find("ab=g2") != std::string::npos ? nlohmann::json::array()
                                                                     : nlohmann::json{{{"id", "400000001"}}};
    return testsupport::ScriptedHttpService::Answer(testsupport::ScriptedHttpService::reply(
        200, nlohmann::json{{"total", peers.size()}, {"data", peers}}.dump()));
  };
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && tabs.shown().size() == 1u; }));
  auto settled = [&](const char* name) {
    gtktest::settle();
    w.pump([] { return true; });
    gtktest::settle();
    return w.find(tabs, name);
  };
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-multi-select") != nullptr; }));
  w.click(*settled("peer-multi-select"));
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "selection-all") != nullptr; }));
  w.click(*settled("selection-all"));
  ASSERT_TRUE(w.pump([&] { return w.lists.tabs.selectedPeers().size() == 1u; }));
  w.click(*settled("selection-add-ab"));
  Gtk::ComboBoxText* books = nullptr;
  ASSERT_TRUE(w.pump([&] { return (books = dynamic_cast<Gtk::ComboBoxText*>(w.find(*w.page, "ab-add-to-book"))); }));
  EXPECT_EQ(books->get_entry()->get_text(), "Team");  // the only other book the user may write
  auto* busy = w.find(*w.page, "ab-dialog-busy");
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->get_visible());

  // A typed name that is no book is refused in place.
  books->get_entry()->set_text("Tea");
  w.click(w.find(*w.page, "ab-dialog-ok"));
  ASSERT_TRUE(w.pump([&] { return !w.toasts.empty(); }));
  EXPECT_EQ(w.toasts.back(), "illegal address book name: Tea");
  EXPECT_TRUE(http.sentTo("POST /api/ab/peer/add/g2").empty());
  books->get_entry()->set_text("Team");

  // The book has not answered: the dialog stays with its bar running.
  w.click(w.find(*w.page, "ab-dialog-ok"));
  ASSERT_TRUE(w.pump([&] { return http.sentTo("POST /api/ab/peer/add/g2").size() == 1u; }));
  EXPECT_TRUE(busy->get_visible());
  EXPECT_EQ(w.page->dialogs().count(), 1u);
  http.answerHeld(testsupport::ScriptedHttpService::reply(200, R"({"error":"no room"})"));
  ASSERT_TRUE(w.pump([&] { return w.toasts.back() == "no room"; })) << w.toasts.back();
  EXPECT_FALSE(busy->get_visible());
  EXPECT_EQ(w.page->dialogs().count(), 1u);

  http.on("POST /api/ab/peer/add/g2", 200, "");
  w.click(w.find(*w.page, "ab-dialog-ok"));
  ASSERT_TRUE(w.pump([&] { return w.page->dialogs().count() == 0u; }));
  EXPECT_EQ(w.toasts.back(), "Successful");
  EXPECT_EQ(http.sentTo("POST /api/ab/peer/add/g2").size(), 2u);
}

TEST(PeerTabsView, AddressBookTabRefreshesByAForcedPullAndOffersTheWebConsole) {
  PageWindow w(signedIn);
  servePersonalBook(w.http, {{{"id", "400000001"}}}, nlohmann::json::array());
  auto& tabs = w.page->peerTabs();
  auto settled = [&](const char* name) {
    gtktest::settle();
    w.pump([] { return true; });
    return w.find(tabs, name);
  };
  EXPECT_EQ(settled("peer-refresh"), nullptr);  // not on the recent tab
  EXPECT_EQ(settled("peer-web-console"), nullptr);
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && w.find(tabs, "peer-refresh"); }));
  EXPECT_NE(settled("peer-web-console"), nullptr);
  const auto pulls = w.http.sentTo("POST /api/ab/peers").size();
  auto* refresh = dynamic_cast<desktop::AnimatedRotationWidget*>(settled("peer-refresh"));
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->turns(), 0.0);
  // The book's pull goes unanswered: it stays loading.
  w.http.routes.erase("POST /api/ab/peers");
  w.click(*refresh);
  ASSERT_TRUE(w.pump([&] { return w.http.sentTo("POST /api/ab/peers").size() > pulls; }));
  ASSERT_TRUE(w.lists.ab.current().loading);
  // The press and the start of the loading turned it; the same control then
  // keeps turning, a turn at a time, through the header's rebuilds.
  ASSERT_TRUE(w.pump([&] { return refresh->turns() >= 4.0; })) << refresh->turns();
  EXPECT_EQ(settled("peer-refresh"), refresh);
  EXPECT_EQ(w.find(tabs, "peer-refresh-spinning"), nullptr);
}

TEST(PeerTabsView, ForgettingAPasswordClearsTheBooksHashAndSaysSoOnlyWhenItCould) {
  PageWindow w(signedIn);
  servePersonalBook(w.http, {{{"id", "100000000"}, {"hash", "h"}}}, nlohmann::json::array());
  w.http.on("PUT /api/ab/peer/update/gp", 200, "");
  w.core.savedPasswords.insert("100000000");
  w.lists.ab.pullAb().detach();
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized; }));
  w.loadRecent(recentJson(1));
  auto& tabs = w.page->peerTabs();
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-card-100000000") != nullptr; }));
  auto forget = [&] {
    gtktest::settle();
    w.pump([] { return true; });
    w.click(*w.find(*w.find(tabs, "peer-card-100000000"), "peer-card-more"));
    auto* menu = shownMenu(w, "peer-card-menu");
    ASSERT_NE(menu, nullptr);
    Gtk::MenuItem* entry = nullptr;
    for (auto* child : menu->get_children()) {
      if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_label() == "Forget Password") entry = item;
    }
    ASSERT_NE(entry, nullptr);
    entry->activate();
    menu->popdown();
  };
  // Signed in: the personal book's hash goes too, and the user hears of it.
  forget();
  ASSERT_TRUE(w.pump([&] { return !w.http.sentTo("PUT /api/ab/peer/update/gp").empty() && !w.toasts.empty(); }));
  EXPECT_EQ(w.http.sentTo("PUT /api/ab/peer/update/gp")[0]->json(), (nlohmann::json{{"id", "100000000"}, {"hash", ""}}));
  EXPECT_EQ(w.toasts.back(), "Successful");
  EXPECT_EQ(w.core.callsOf("mainForgetPassword").size(), 1u);

  // Signed out there is no personal book: the core forgets, nothing is said
  // outside the address-book tab.
  w.lists.ab.reset().detach();
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.books.empty(); }));
  const auto toastsBefore = w.toasts.size();
  w.core.savedPasswords.insert("100000000");
  forget();
  ASSERT_TRUE(w.pump([&] { return w.core.callsOf("mainForgetPassword").size() == 2u; }));
  w.pump([] { return true; });
  EXPECT_EQ(w.toasts.size(), toastsBefore);
}

// Under the tags, what the user may do with the book: "Personal" alone for
// the user's own, the rule and the owner for a shared one.
TEST(PeerTabsView, TheTagPanelNamesTheBooksPermission) {
  PageWindow w(signedIn);
  servePersonalBook(w.http, nlohmann::json::array(), nlohmann::json::array(),
                    {{{"guid", "g2"}, {"name", "Team"}, {"owner", "bob"}, {"rule", 1}}});
  w.http.on("POST /api/ab/tags/g2", nlohmann::json::array());
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && w.find(tabs, "ab-permissions"); }));
  auto tip = [&](const std::string& name) {
    Gtk::Widget* mark = w.find(tabs, name);
    return mark ? std::string(mark->get_tooltip_text()) : std::string("(none)");
  };
  EXPECT_EQ(tip("ab-permission-personal"), "Personal");
  EXPECT_EQ(tip("ab-permission-rule"), "(none)");

  w.lists.ab.setCurrentName("Team").detachLogged();
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "ab-permission-rule") != nullptr; }));
  EXPECT_EQ(tip("ab-permission-rule"), "Read-only");
  EXPECT_EQ(tip("ab-permission-owner"), "Owner: bob");
  EXPECT_EQ(tip("ab-permission-personal"), "(none)");
}

TEST(PeerTabsView, TagChipMenuRenamesRecoloursAndDeletesTheTag) {
  PageWindow w(signedIn);
  auto& http = w.http;
  servePersonalBook(http, {{{"id", "400000001"}, {"tags", {"work"}}}},
                    nlohmann::json::array({{{"name", "work"}, {"color", 4283215696}}, {{"name", "home"}, {"color", 4283215696}}}));
  for (const char* route : {"PUT /api/ab/tag/rename/gp", "PUT /api/ab/tag/update/gp", "DELETE /api/ab/tag/gp"})
    http.on(route, 200, "");
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && w.find(tabs, "ab-tag-work"); }));
  auto chipMenu = [&](const std::string& tag, const std::string& entry) {
    gtktest::settle();
    w.pump([] { return true; });
    gtktest::settle();
    w.click(*w.find(tabs, "ab-tag-" + tag), 6, 6, 3);
    auto* menu = shownMenu(w, "ab-tag-chip-menu");
    ASSERT_NE(menu, nullptr);
    auto* item = dynamic_cast<Gtk::MenuItem*>(w.find(*menu, "ab-tag-chip-" + entry));
    ASSERT_NE(item, nullptr) << entry;
    item->activate();
    menu->popdown();
  };

  // Another tag's name is refused in the dialog; a new one goes to the server trimmed.
  chipMenu("work", "Rename");
  Gtk::Entry* entry = nullptr;
  ASSERT_TRUE(w.pump([&] { return (entry = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-rename-tag"))) && entry->get_mapped(); }));
  EXPECT_EQ(entry->get_text(), "work");
  entry->set_text("home");
  entry->activate();
  auto* error = dynamic_cast<Gtk::Label*>(w.find(*w.page, "ab-rename-tag-error"));
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(w.pump([&] { return error->get_text() == "Already exists"; }));
  entry->set_text("  ");
  entry->activate();
  ASSERT_TRUE(w.pump([&] { return error->get_text() == "Can not be empty"; }));
  entry->set_text(" office ");
  entry->activate();
  ASSERT_TRUE(w.pump([&] { return http.sentTo("PUT /api/ab/tag/rename/gp").size() == 1u; }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/tag/rename/gp")[0]->json(), (nlohmann::json{{"old", "work"}, {"new", "office"}}));
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "ab-rename-tag") == nullptr; }));

  // The colour chooser opens with the tag's colour; a new colour is sent,
  // the same one is not.
  auto chooser = [] {
    Gtk::ColorChooserDialog* d = nullptr;
    for (auto* top : Gtk::Window::list_toplevels())
      if (auto* c = dynamic_cast<Gtk::ColorChooserDialog*>(top); c && c->get_visible()) d = c;
    return d;
  };
  chipMenu("home", "Change Color");
  Gtk::ColorChooserDialog* dialog = nullptr;
  ASSERT_TRUE(w.pump([&] { return (dialog = chooser()) != nullptr; }));
  EXPECT_EQ(dialog->get_rgba().to_string(), "rgb(76,175,80)");  // 4283215696
  dialog->response(Gtk::RESPONSE_OK);
  w.pump([] { return true; });
  EXPECT_TRUE(http.sentTo("PUT /api/ab/tag/update/gp").empty());
  ASSERT_TRUE(w.pump([&] { return chooser() == nullptr; }));
  chipMenu("home", "Change Color");
  ASSERT_TRUE(w.pump([&] { return (dialog = chooser()) != nullptr; }));
  dialog->set_rgba(Gdk::RGBA("rgb(255,0,0)"));
  dialog->response(Gtk::RESPONSE_OK);
  ASSERT_TRUE(w.pump([&] { return http.sentTo("PUT /api/ab/tag/update/gp").size() == 1u; }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/tag/update/gp")[0]->json(), (nlohmann::json{{"name", "home"}, {"color", 0xFFFF0000u}}));

  chipMenu("home", "Delete");
  ASSERT_TRUE(w.pump([&] { return http.sentTo("DELETE /api/ab/tag/gp").size() == 1u; }));
  EXPECT_EQ(http.sentTo("DELETE /api/ab/tag/gp")[0]->json(), nlohmann::json::array({"home"}));

  // "Untagged" has no menu.
  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(tabs, "ab-tag-Untagged"), 6, 6, 3);
  w.pump([] { return true; });
  gtktest::settle();
  w.pump([] { return true; });
  for (auto* top : Gtk::Window::list_toplevels())
    EXPECT_FALSE(top->get_visible() && top->get_child() && top->get_child()->get_name() == "ab-tag-chip-menu");
}

// A press held on a tag chip opens the chip's menu where it is held, and
// the button coming up over the menu neither chooses an entry nor closes it,
// nor toggles the tag; a tap still toggles it.
TEST(PeerTabsView, AHeldPressOnATagChipOpensItsMenu) {
  PageWindow w(signedIn);
  servePersonalBook(w.http, {{{"id", "400000001"}, {"tags", {"work"}}}},
                    nlohmann::json::array({{{"name", "work"}, {"color", 4283215696}}}));
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.current().initialized && w.find(tabs, "ab-tag-work"); }));
  gtktest::settle();
  w.pump([] { return true; });
  ASSERT_TRUE(gtktest::point_at(*w.find(tabs, "ab-tag-work"), 6, 6));
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  auto* menu = shownMenu(w, "ab-tag-chip-menu");
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  ASSERT_NE(menu, nullptr) << "no menu for a held press";
  gtktest::settle();
  w.pump([] { return true; });
  EXPECT_TRUE(menu->get_visible()) << "the release closed the menu";
  EXPECT_TRUE(w.lists.ab.selectedTags().empty()) << "the held press toggled the tag";
  EXPECT_EQ(w.find(*w.page, "ab-rename-tag"), nullptr) << "the release chose an entry";
  menu->popdown();
  ASSERT_TRUE(w.pump([&] { return !menu->get_visible(); }));

  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(tabs, "ab-tag-work"), 6, 6);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.selectedTags() == std::vector<std::string>{"work"}; }));
}

TEST(PeerTabsView, AddressBookServerDownShowsTheErrorWithRetry) {
  PageWindow w([](app::testing::FakePeerCore& core) {
    core.localOptions["access_token"] = "tok";
    core.apiServer = "http://api.test";
  });
  w.http.routes["POST /api/ab/personal"] = [](const testsupport::ScriptedHttpService::Sent&) -> app::Result<app::http::Response> {
    return app::Err("The HTTP request failed");
  };
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  Gtk::Label* text = nullptr;
  ASSERT_TRUE(w.pump([&] { return (text = dynamic_cast<Gtk::Label*>(w.find(tabs, "ab-pull-error-text"))) != nullptr; }));
  EXPECT_EQ(text->get_text(), "pull_ab_failed_tip: The HTTP request failed");
  w.http.on("POST /api/ab/personal", 404, "");
  w.http.on("GET /api/ab", nlohmann::json{{"data", nlohmann::json{{"peers", {{{"id", "400000009"}}}}}.dump()}});
  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(tabs, "ab-retry"));
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 1u && !w.find(tabs, "ab-pull-error"); }));
}

TEST(PeerTabsView, AccountTabsShowTheUsersNetworkErrorWithRetry) {
  PageWindow w([](app::testing::FakePeerCore& core) { core.localOptions["access_token"] = "tok"; });
  w.account.netError = "Failed to connect to api.test";
  auto& tabs = w.page->peerTabs();
  auto texts = [&] {
    std::vector<std::string> out;
    if (auto* panel = dynamic_cast<Gtk::Box*>(w.find(tabs, "account-network-error")))
      for (auto* c : panel->get_children())
        if (auto* l = dynamic_cast<Gtk::Label*>(c)) out.push_back(l->get_text());
    return out;
  };
  for (const int tab : {3, 4}) {
    tabs.handleTabSelection(tab);
    ASSERT_TRUE(w.pump([&] { return w.find(tabs, "account-network-error") != nullptr; })) << tab;
    EXPECT_EQ(texts(), (std::vector<std::string>{"network_error_tip", "Failed to connect to api.test"}));
    EXPECT_EQ(w.find(tabs, "ab-tags"), nullptr);  // no tag panel beside it
  }
  gtktest::settle();
  w.click(*w.find(tabs, "account-network-retry"));
  ASSERT_TRUE(w.pump([&] { return w.account.retries == 1; }));

  // The server's own refusal: no generic network hint.
  w.account.serverError = true;
  w.lists.group.notifyListeners();
  ASSERT_TRUE(w.pump([&] { return texts() == std::vector<std::string>{"Failed to connect to api.test"}; }));
  // Once the user is refreshed the list is back.
  w.account.netError.clear();
  w.lists.group.notifyListeners();
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "account-network-error") == nullptr; }));
}

// Nobody signed in: the account tabs show only a "Login" that opens the
// window's login dialog, and their lists once someone is.
TEST(PeerTabsView, SignedOutTheAccountTabsOfferOnlyLogin) {
  PageWindow w;
  w.account.user.clear();
  auto& tabs = w.page->peerTabs();
  for (const int tab : {3, 4}) {
    tabs.handleTabSelection(tab);
    Gtk::Widget* login = nullptr;
    ASSERT_TRUE(w.pump([&] { return (login = w.find(tabs, "account-login")) && login->get_allocated_width() > 1; }))
        << tab;
    EXPECT_EQ(w.find(tabs, "ab-tags"), nullptr);
    EXPECT_EQ(w.find(tabs, "peer-empty"), nullptr);
    gtktest::settle();
    w.pump([] { return true; });
    ASSERT_NE(login = w.find(tabs, "account-login"), nullptr);
    w.click(*login);
    ASSERT_TRUE(w.pump([&] { return w.account.loginDialogs == tab - 2; })) << tab;
  }
  w.account.user = "ann";
  w.lists.group.notifyListeners();
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "account-login") == nullptr; }));
}

// Adding an ID to a shared book asks for its shared password hidden, with
// an eye that shows it, and sends what was typed, a note of several lines
// too; a bar moves while the server answers, and the dialog closes once it
// has.
TEST(PeerTabsView, AddIdToASharedBookHidesItsPasswordBehindAnEye) {
  PageWindow w(signedInToTeam);
  auto& http = w.http;
  serveTeamBook(http, nlohmann::json::array());
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] { return w.lists.ab.currentName == "Team" && w.lists.ab.current().initialized; }));
  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(tabs, "ab-tags-more"));
  auto* menu = shownMenu(w, "ab-tag-menu");
  ASSERT_NE(menu, nullptr);
  auto* item = dynamic_cast<Gtk::MenuItem*>(w.find(*menu, "ab-menu-Add ID"));
  ASSERT_NE(item, nullptr);
  item->activate();
  menu->popdown();
  Gtk::Entry* password = nullptr;
  ASSERT_TRUE(w.pump([&] {
    return (password = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-add-id-password"))) && password->get_mapped();
  }));
  EXPECT_FALSE(password->get_visibility());
  // Said beside an info mark: everyone who shares the book sees it.
  auto* warning = dynamic_cast<Gtk::Box*>(w.find(*w.page, "ab-add-id-warning"));
  ASSERT_NE(warning, nullptr);
  const auto parts = warning->get_children();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(dynamic_cast<app::desktop::VqIcon*>(parts[0]), nullptr);
  auto* tip = dynamic_cast<Gtk::Label*>(parts[1]);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->get_text(), "share_warning_tip");
  auto* eye = dynamic_cast<Gtk::ToggleButton*>(w.find(*w.page, "ab-add-id-password-eye"));
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(eye->get_accessible()->get_name(), "Show password");
  w.click(*eye);
  ASSERT_TRUE(w.pump([&] { return password->get_visibility(); }));
  EXPECT_EQ(eye->get_accessible()->get_name(), "Hide password");
  dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-add-id-id"))->set_text("400 000 002");
  dynamic_cast<Gtk::TextView*>(w.find(*w.page, "ab-add-id-note"))->get_buffer()->set_text("first\nsecond");
  password->set_text("s3cret");
  password->activate();
  ASSERT_TRUE(w.pump([&] { return http.sentTo("POST /api/ab/peer/add/g2").size() == 1u; }));
  const auto sent = http.sentTo("POST /api/ab/peer/add/g2")[0]->json();
  EXPECT_EQ(sent["id"], "400000002");
  EXPECT_EQ(sent["password"], "s3cret");
  EXPECT_EQ(sent["note"], "first\nsecond");
  auto* bar = w.find(*w.page, "ab-dialog-busy");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(w.pump([&] { return bar->get_mapped(); })) << "no bar while the server answers";
  http.answerHeld(testsupport::ScriptedHttpService::reply(200, ""));
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "ab-add-id-id") == nullptr; }));
}

TEST(PeerTabsView, SharedBookCardSetsASharedPasswordOnlyWhenTyped) {
  PageWindow w(signedInToTeam);
  auto& http = w.http;
  serveTeamBook(http, nlohmann::json::array({nlohmann::json{{"id", "400000001"}}}));
  http.on("PUT /api/ab/peer/update/g2", 200, "");
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] {
    return w.lists.ab.currentName == "Team" && w.lists.ab.current().initialized && w.find(tabs, "peer-card-400000001");
  }));
  gtktest::settle();
  w.pump([] { return true; });
  // The keyboard reaches the card's menu too: its More button takes the
  // focus, and Enter opens the menu.
  auto* more = w.find(*w.find(tabs, "peer-card-400000001"), "peer-card-more");
  ASSERT_TRUE(more->get_can_focus());
  more->grab_focus();
  ASSERT_TRUE(w.pump([&] { return more->has_focus(); }));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  auto* byKey = shownMenu(w, "peer-card-menu");
  ASSERT_NE(byKey, nullptr);
  byKey->popdown();
  ASSERT_TRUE(w.pump([&] { return !byKey->get_visible(); }));
  w.click(*more);
  auto* menu = shownMenu(w, "peer-card-menu");
  ASSERT_NE(menu, nullptr);
  Gtk::MenuItem* entry = nullptr;
  std::vector<std::string> labels;
  for (auto* child : menu->get_children()) {
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(child)) {
      labels.push_back(item->get_label());
      if (item->get_label() == "Set shared password") entry = item;
    }
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Forget Password"), 0);  // a shared book keeps no hash
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Delete"), 1);
  entry->activate();
  menu->popdown();
  Gtk::Entry* field = nullptr;
  ASSERT_TRUE(w.pump([&] { return (field = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-shared-password"))) != nullptr; }));
  auto* ok = w.find(*w.page, "ab-dialog-ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->get_sensitive());
  EXPECT_EQ(w.find(*w.page, "dialog-button-Remove"), nullptr) << "no password to remove";
  field->activate();  // Enter while empty changes nothing
  w.pump([] { return true; });
  EXPECT_TRUE(http.sentTo("PUT /api/ab/peer/update/g2").empty());
  field->set_text("s3cret");
  EXPECT_TRUE(ok->get_sensitive());
  field->activate();
  ASSERT_TRUE(w.pump([&] { return !http.sentTo("PUT /api/ab/peer/update/g2").empty(); }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/g2")[0]->json(), (nlohmann::json{{"id", "400000001"}, {"password", "s3cret"}}));
}

TEST(PeerTabsView, SharedBookEntriesWithASharedPasswordWearAKey) {
  PageWindow w(signedInToTeam);
  auto& http = w.http;
  serveTeamBook(http, nlohmann::json::array({nlohmann::json{{"id", "400000001"}, {"password", "s"}},
                                             nlohmann::json{{"id", "400000002"}}}));
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] {
    return w.lists.ab.currentName == "Team" && w.find(tabs, "peer-card-400000001") && w.find(tabs, "peer-card-400000002");
  }));
  EXPECT_NE(w.find(*w.find(tabs, "peer-card-400000001"), "peer-card-password"), nullptr);
  EXPECT_EQ(w.find(*w.find(tabs, "peer-card-400000002"), "peer-card-password"), nullptr);
}

// Opens the entry `label` of the menu of `id`'s card.
void openCardMenuEntry(PageWindow& w, const std::string& id, const std::string& label) {
  auto& tabs = w.page->peerTabs();
  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(*w.find(tabs, "peer-card-" + id), "peer-card-more"));
  auto* menu = shownMenu(w, "peer-card-menu");
  ASSERT_NE(menu, nullptr);
  Gtk::MenuItem* entry = nullptr;
  for (auto* child : menu->get_children()) {
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(child); item && item->get_label() == label) entry = item;
  }
  ASSERT_NE(entry, nullptr) << label;
  entry->activate();
  menu->popdown();
}

// A peer that carries a shared password can have it removed (the book
// stores the empty one, and the dialog closes once it has answered); its
// note is edited in a field of several lines that stops at 300 characters.
TEST(PeerTabsView, SharedPasswordRemoveAndAMultiLineNote) {
  PageWindow w(signedInToTeam);
  auto& http = w.http;
  serveTeamBook(http, nlohmann::json::array(
                          {nlohmann::json{{"id", "400000001"}, {"password", "s"}, {"note", "first\nsecond"}}}));
  http.on("PUT /api/ab/peer/update/g2", 200, "");
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(3);
  ASSERT_TRUE(w.pump([&] {
    return w.lists.ab.currentName == "Team" && w.lists.ab.current().initialized && w.find(tabs, "peer-card-400000001");
  }));

  openCardMenuEntry(w, "400000001", "Change Password");
  Gtk::Widget* remove = nullptr;
  ASSERT_TRUE(w.pump([&] { return (remove = w.find(*w.page, "dialog-button-Remove")) != nullptr; }));
  EXPECT_NE(w.find(*w.page, "ab-shared-password-warning"), nullptr) << "a shared book warns";
  auto* field = dynamic_cast<Gtk::Entry*>(w.find(*w.page, "ab-shared-password"));
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->get_visibility());
  auto* eye = dynamic_cast<Gtk::ToggleButton*>(w.find(*w.page, "ab-shared-password-eye"));
  ASSERT_NE(eye, nullptr);
  eye->set_active(true);
  EXPECT_TRUE(field->get_visibility()) << "the eye shows what is typed";
  w.click(*remove);
  ASSERT_TRUE(w.pump([&] { return !http.sentTo("PUT /api/ab/peer/update/g2").empty(); }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/g2")[0]->json(), (nlohmann::json{{"id", "400000001"}, {"password", ""}}));
  ASSERT_TRUE(w.pump([&] { return w.find(*w.page, "ab-shared-password") == nullptr; }));

  openCardMenuEntry(w, "400000001", "Edit note");
  Gtk::TextView* note = nullptr;
  ASSERT_TRUE(w.pump([&] { return (note = dynamic_cast<Gtk::TextView*>(w.find(*w.page, "ab-edit-note"))) != nullptr; }));
  EXPECT_EQ(note->get_buffer()->get_text(), "first\nsecond") << "the note keeps its lines";
  note->get_buffer()->set_text(std::string(299, 'a'));
  note->get_buffer()->insert_at_cursor("bcd");
  EXPECT_EQ(note->get_buffer()->get_text(), std::string(299, 'a') + "b") << "the field stops at 300 characters";
  auto* ok = w.find(*w.page, "ab-dialog-ok");
  ASSERT_NE(ok, nullptr);
  w.click(*ok);
  ASSERT_TRUE(w.pump([&] { return http.sentTo("PUT /api/ab/peer/update/g2").size() == 2u; }));
  EXPECT_EQ(http.sentTo("PUT /api/ab/peer/update/g2")[1]->json(),
            (nlohmann::json{{"id", "400000001"}, {"note", std::string(299, 'a') + "b"}}));
  EXPECT_TRUE(w.pump([&] { return w.find(*w.page, "ab-edit-note") == nullptr; }));
}

// While the first pull of an account tab runs with nothing cached, the tab
// shows that it waits, not that it is empty (the server here never answers
// the peers and the groups).
TEST(PeerTabsView, AccountTabsWaitForTheirFirstPull) {
  PageWindow w(signedIn);
  w.http.on("POST /api/ab/personal", nlohmann::json{{"guid", "gp"}});
  w.http.on("POST /api/ab/settings", nlohmann::json::object());
  w.http.on("POST /api/ab/shared/profiles", nlohmann::json{{"total", 0}, {"data", nlohmann::json::array()}});
  auto& tabs = w.page->peerTabs();
  for (int tab : {3, 4}) {
    tabs.handleTabSelection(tab);
    ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-loading") != nullptr; })) << "tab " << tab;
    EXPECT_EQ(w.find(tabs, "peer-empty"), nullptr) << "tab " << tab;
  }
}

TEST(PeerTabsView, GroupTabLabelsUsersAndShowsTheUpgradeTip) {
  PageWindow w([](app::testing::FakePeerCore& core) {
    core.localOptions["access_token"] = "tok";
    core.apiServer = "http://api.test";
  });
  w.account.user = "ann2";
  w.http.on("GET /api/device-group/accessible", nlohmann::json{{"total", 1}, {"data", {{{"name", "Lab"}}}}});
  w.http.on("GET /api/users", nlohmann::json{{"total", 2}, {"data", {{{"name", "ann1"}, {"display_name", "Ann"}},
                                                                      {{"name", "ann2"}, {"display_name", "Ann"}}}}});
  w.http.on("GET /api/peers", nlohmann::json{{"total", 2}, {"data", {{{"id", "400000001"}, {"user_name", "ann1"}},
                                                                      {{"id", "400000002"}, {"user_name", "ann2"}, {"device_group_name", "Lab"}}}}});
  auto& tabs = w.page->peerTabs();
  tabs.handleTabSelection(4);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 2u && w.find(tabs, "group-user-ann1"); }));
  auto labelOf = [&](const std::string& name) {
    auto* item = w.find(tabs, name);
    auto* label = item ? dynamic_cast<Gtk::Label*>(w.find(*item, "group-entry-label")) : nullptr;
    if (!label) return std::string();
    return std::string(label->get_text()) + (w.find(*item, "group-user-me") ? " Me" : "");
  };
  EXPECT_EQ(labelOf("group-user-ann1"), "Ann (@ann1)");
  EXPECT_EQ(labelOf("group-user-ann2"), "Ann (@ann2) Me");
  // The list of users and device groups is 150 pixels wide, with a long
  // error text too (below).
  auto* panel = w.find(tabs, "peer-side-panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(w.pump([&] { return panel->get_allocated_width() == 150; })) << panel->get_allocated_width();
  // Each user is marked by the first letter of its label.
  auto* initial = dynamic_cast<Gtk::Label*>(w.find(*w.find(tabs, "group-user-ann1"), "group-user-initial"));
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->get_text(), "A");
  // A device group selected lists its peers only.
  gtktest::settle();
  w.pump([] { return true; });
  w.click(*w.find(tabs, "group-device-group-Lab"), 6, 6);
  ASSERT_TRUE(w.pump([&] { return tabs.shown().size() == 1u; }));
  EXPECT_EQ(tabs.shown()[0].id, "400000002");

  // An old server: the refresh keeps the lists and asks for an upgrade.
  w.http.on("GET /api/users", nlohmann::json{{"error", "Admin required!"}});
  w.lists.group.pull(true).detach();
  Gtk::Label* tip = nullptr;
  ASSERT_TRUE(w.pump([&] { return (tip = dynamic_cast<Gtk::Label*>(w.find(tabs, "group-load-error-text"))) != nullptr; }));
  EXPECT_EQ(tip->get_text(), std::string("pull_group_failed_tip: ") + app::models::kUpgradeServerTip);
  EXPECT_TRUE(w.pump([&] { return panel->get_allocated_width() == 150; })) << panel->get_allocated_width();
  EXPECT_NE(w.find(tabs, "group-user-ann1"), nullptr);
}

TEST(PeerTabsView, FixedTabOptionsLockChoosingAndShowing) {
  PageWindow w([](app::testing::FakePeerCore& core) { core.fixedOptions = {"peer-tab-index", "peer-tab-visible"}; });
  auto& tabs = w.page->peerTabs();
  ASSERT_TRUE(w.pump([&] { return w.find(tabs, "peer-tab-1") != nullptr; }));
  gtktest::settle();
  w.click(*w.find(tabs, "peer-tab-1"));
  w.pump([] { return true; });
  EXPECT_EQ(w.lists.tabs.currentTab(), 0);
  EXPECT_TRUE(w.core.callsOf("setLocalUiOption peer-tab-index").empty());
  // The show/hide menu opens with its switches disabled.
  w.click(*w.find(tabs, "peer-tab-0"), 10, 10, 3);
  Gtk::Menu* menu = nullptr;
  ASSERT_TRUE(w.pump([&] {
    for (auto* top : Gtk::Window::list_toplevels()) {
      if (auto* m = dynamic_cast<Gtk::Window*>(top); m && m->get_visible() && m->get_child() &&
                                                     m->get_child()->get_name() == "peer-tab-visibility-menu") {
        menu = static_cast<Gtk::Menu*>(m->get_child());
      }
    }
    return menu != nullptr;
  }));
  ASSERT_FALSE(menu->get_children().empty());
  for (auto* item : menu->get_children()) EXPECT_FALSE(item->get_sensitive());
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
}

// ---- dialogs -----------------------------------------------------------------------------

struct DialogCase : ::testing::Test {
  PageWindow w;
  OverlayDialogManager& dm = w.page->dialogs();
  std::vector<std::string> log;
  // The core logs the logins and elevations; the password is not
  // remembered.
  struct Core : app_test::FakeCoreApi {
    std::vector<std::string>& log;
    explicit Core(std::vector<std::string>& l) : log(l) { answers.sessionGetRemember = std::optional<bool>(false); }
    Task<void> sessionLogin(const std::string&, const std::string& u, const std::string& op, const std::string& p,
                            bool remember) override {
      log.push_back("login " + u + "|" + op + "|" + p + "|" + (remember ? "remember" : "once"));
      return Task<void>::ready({});
    }
    Task<void> sessionElevateWithLogon(const std::string&, const std::string& u, const std::string& p) override {
      log.push_back("logon " + u + "|" + p);
      return Task<void>::ready({});
    }
    Task<void> sessionElevateDirect(const std::string&) override {
      log.push_back("direct");
      return Task<void>::ready({});
    }
  };
  desktop::SessionDialogCalls calls() {
    desktop::SessionDialogCalls s;
    s.sessionId = "sid";
    s.core = std::make_shared<Core>(log);
    s.closeConnection = [this] { log.push_back("close"); };
    return s;
  }
};

TEST_F(DialogCase, WrongPasswordRetryThenRememberedLogin) {
  auto s = calls();
  desktop::handleSessionMsgBox(s, dm, "re-input-password", "Wrong Password", "Do you want to enter again?", "");
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  auto* title = w.find(*dm.card(dm.topTag()), "msgbox-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(static_cast<Gtk::Label*>(title)->get_text(), "Wrong Password");
  ASSERT_EQ(xdotool({"key", "Return"}), 0);  // Retry
  ASSERT_TRUE(w.pump([&] { return dm.topTag() == "sid-login"; }));
  auto* pw = static_cast<Gtk::Entry*>(w.find(*dm.card("sid-login"), "dialog-password"));
  ASSERT_TRUE(w.pump([&] { return pw->has_focus(); }));
  ASSERT_EQ(xdotool({"type", "--delay", "20", " secret "}), 0);
  ASSERT_TRUE(w.pump([&] { return pw->get_text() == " secret "; }));
  static_cast<Gtk::CheckButton*>(w.find(*dm.card("sid-login"), "dialog-remember"))->set_active(true);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !log.empty(); }));
  EXPECT_EQ(log[0], "login ||secret|remember");
  // Now the loading dialog; its Escape ends the session.
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u && w.find(*dm.card(dm.topTag()), "dialog-loading-text"); }));
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(w.pump([&] { return log.size() == 2u; }));
  EXPECT_EQ(log[1], "close");
  EXPECT_EQ(dm.count(), 0u);
}

TEST_F(DialogCase, EscapeInTheLoginDialogClosesTheSessionAndEmptyPasswordStays) {
  auto s = calls();
  desktop::enterPasswordDialog(s, dm);
  ASSERT_TRUE(w.pump([&] { return dm.existing("sid-login"); }));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);  // nothing typed: nothing happens
  w.pump([] { return true; });
  EXPECT_TRUE(dm.existing("sid-login"));
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(w.pump([&] { return !log.empty(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));
  EXPECT_FALSE(dm.existing("sid-login"));
}

TEST_F(DialogCase, MessageBoxKeysFollowItsButtons) {
  auto s = calls();
  // Only a Close button: neither Enter nor Escape acts.
  desktop::msgBox(s, dm, "custom-nook-nocancel-hasclose", "info", "Please switch to Display 1 first", "");
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  w.pump([] { return true; });
  EXPECT_EQ(dm.count(), 1u);
  // An error box: OK (Enter) closes the session.
  desktop::msgBox(s, dm, "error", "Connection Error", "Reset by the peer", "");
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  // Tab used: Enter goes to the focused button instead of submitting; then a
  // rebuild gives Enter back to the frame.
  ASSERT_EQ(xdotool({"key", "Tab"}), 0);
  dm.rebuild(dm.topTag());
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !log.empty(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));
  EXPECT_EQ(dm.count(), 0u);
}

// The body of a box is the shared message body: the type's tone tile (a
// spinner while connecting) beside the title, and links in the accent text.
TEST_F(DialogCase, MessageBoxBodyShowsTheTypesTileAndAccentLinks) {
  auto s = calls();
  const auto find = [](Gtk::Widget& root, auto pred) {
    std::function<Gtk::Widget*(Gtk::Widget&)> walk = [&](Gtk::Widget& w) -> Gtk::Widget* {
      if (pred(w)) return &w;
      if (auto* c = dynamic_cast<Gtk::Container*>(&w))
        for (auto* child : c->get_children())
          if (auto* hit = walk(*child)) return hit;
      return nullptr;
    };
    return walk(root);
  };
  const auto isTile = [](Gtk::Widget& w) { return dynamic_cast<desktop::VqDialogIcon*>(&w) != nullptr; };
  const auto isSpinner = [](Gtk::Widget& w) { return dynamic_cast<Gtk::Spinner*>(&w) != nullptr; };

  desktop::msgBox(s, dm, "connecting", "Connecting...", "Connecting...", "");
  ASSERT_TRUE(w.pump([&] { return dm.card(dm.topTag()) != nullptr; }));
  auto* tile = find(*dm.card(dm.topTag()), isTile);
  ASSERT_NE(tile, nullptr);
  EXPECT_NE(find(*tile, isSpinner), nullptr);

  desktop::msgBox(s, dm, "error", "Connection Error", "Read the guide at https://example.org/help first", "");
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u && dm.card(dm.topTag()) != nullptr; }));
  Gtk::Widget* card = dm.card(dm.topTag());
  tile = find(*card, isTile);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(find(*tile, isSpinner), nullptr);
  auto* title = static_cast<Gtk::Label*>(w.find(*card, "msgbox-title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->get_text(), "Connection Error");
  auto* text = static_cast<Gtk::Label*>(w.find(*card, "msgbox-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->get_selectable());
  EXPECT_EQ(std::string(text->get_text()), "Read the guide at https://example.org/help first");
  const std::string accent = app::theme::cssColor(desktop::paletteOf(*text).accentText);
  EXPECT_NE(std::string(text->get_label()).find("foreground=\"" + accent + "\""), std::string::npos)
      << std::string(text->get_label());
}

// A dialog is a dialog to a screen reader, said by its title; it opens with
// the keyboard on its first field, or on its default action when it has no
// field (not on its text); and it keeps the keyboard while it is open.
TEST_F(DialogCase, DialogsAreNamedAndTakeTheKeyboardWhereTheUserStarts) {
  auto s = calls();
  desktop::handleSessionMsgBox(s, dm, "re-input-password", "Wrong Password", "Do you want to enter again?", "");
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  Gtk::Widget* card = dm.card(dm.topTag());
  EXPECT_EQ(card->get_accessible()->get_role(), Atk::ROLE_DIALOG);
  EXPECT_EQ(card->get_accessible()->get_name(), "Wrong Password");
  auto* retry = w.find(*card, "dialog-button-Retry");
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(w.pump([&] { return retry->has_focus(); })) << "the focus is not on Retry";

  desktop::enterPasswordDialog(s, dm);
  ASSERT_TRUE(w.pump([&] { return dm.existing("sid-login"); }));
  card = dm.card("sid-login");
  EXPECT_EQ(card->get_accessible()->get_name(), "Password Required");
  auto* pw = static_cast<Gtk::Entry*>(w.find(*card, "dialog-password"));
  EXPECT_EQ(pw->get_accessible()->get_name(), "Password");
  ASSERT_TRUE(w.pump([&] { return pw->has_focus(); }));
  // A view below takes the focus (as a session's canvas does when it
  // reconnects): the dialog's field gets it back, and typing lands there.
  w.page->idEntry().grab_focus();
  ASSERT_TRUE(w.pump([&] { return pw->has_focus(); })) << "the field lost the focus to the page below";
  ASSERT_EQ(xdotool({"type", "--delay", "20", "secret"}), 0);
  ASSERT_TRUE(w.pump([&] { return pw->get_text() == "secret"; }));
  EXPECT_EQ(w.page->idEntry().get_text(), "");
}

// Enter submits from every field, also after Tab moved between them; on a
// button that Tab reached, the button takes it.
TEST_F(DialogCase, EnterSubmitsFromAFieldReachedWithTab) {
  auto s = calls();
  desktop::enterUserLoginAndPasswordDialog(s, dm);
  ASSERT_TRUE(w.pump([&] { return dm.existing("sid-login"); }));
  auto* user = static_cast<Gtk::Entry*>(w.find(*dm.card("sid-login"), "dialog-os-username"));
  ASSERT_TRUE(w.pump([&] { return user->has_focus(); }));
  EXPECT_EQ(user->get_accessible()->get_name(), "Username");
  // The second Tab after the OS password passes its Show password button.
  for (const char* keys : {"ann", "Tab", "os-pw", "Tab", "Tab", "pw"}) {
    if (std::string(keys) == "Tab") {
      ASSERT_EQ(xdotool({"key", "Tab"}), 0);
    } else {
      ASSERT_EQ(xdotool({"type", "--delay", "20", keys}), 0);
    }
    gtktest::settle();
  }
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return !log.empty(); }));
  EXPECT_EQ(log[0], "login ann|os-pw|pw|once");
}

TEST_F(DialogCase, ElevationRequestAsksForTheMissingFieldThenWaits) {
  auto s = calls();
  desktop::showRequestElevationDialog(s, dm);
  ASSERT_TRUE(w.pump([&] { return dm.existing("sid-request-elevation"); }));
  w.click(*w.find(*dm.card("sid-request-elevation"), "elevation-mode-logon"), 8, 8);
  ASSERT_TRUE(w.pump([&] { return w.find(*dm.card("sid-request-elevation"), "dialog-elevation-username"); }));
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return w.find(*dm.card("sid-request-elevation"), "dialog-error"); }));
  EXPECT_EQ(w.find(*dm.card("sid-request-elevation"), "dialog-error-password"), nullptr);
  static_cast<Gtk::Entry*>(w.find(*dm.card("sid-request-elevation"), "dialog-elevation-username"))->set_text("admin");
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return w.find(*dm.card("sid-request-elevation"), "dialog-error-password"); }));
  EXPECT_NE(w.find(*dm.card("sid-request-elevation"), "dialog-error"), nullptr);  // the first error stays
  EXPECT_TRUE(log.empty());
  static_cast<Gtk::Entry*>(w.find(*dm.card("sid-request-elevation"), "dialog-elevation-password"))->set_text("pw");
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(w.pump([&] { return dm.existing("sid-wait-uac"); }));
  EXPECT_EQ(log, (std::vector<std::string>{"logon admin|pw"}));
  EXPECT_EQ(dm.count(), 1u);
  // While waiting, the blocked-input box stays away; Escape leaves the wait.
  desktop::showOnBlockDialog(s, dm, "on-uac", "Prompt", "Remote side is waiting for elevation");
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  w.pump([] { return true; });
  EXPECT_EQ(dm.count(), 1u);
  EXPECT_TRUE(dm.existing("sid-wait-uac"));
}

// The session's messages reach their dialogs through the session window's
// dialog manager; a binding that never started answers every core call with
// nothing, so only the dialogs are looked at here.
TEST_F(DialogCase, SessionMessagesOpenTheirDialogs) {
  models::PlatformFFI ffi;
  desktop::DialogSessionUi ui(dm, ffi, [this](const std::string&) { log.push_back("close"); });
  const std::string sid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  models::MsgBox box;
  box.sessionId = sid;
  box.title = "Prompt";
  box.text = "Remote side is waiting for elevation";
  box.type = "on-uac";
  ui.showTypedDialog(box);
  ASSERT_TRUE(w.pump([&] { return dm.existing(sid + "-on-uac"); }));
  box.type = "wait-uac";
  ui.showTypedDialog(box);
  ASSERT_TRUE(w.pump([&] { return dm.existing(sid + "-wait-uac"); }));
  EXPECT_EQ(dm.count(), 1u);
  box.type = "on-foreground-elevated";  // not while waiting
  ui.showTypedDialog(box);
  EXPECT_EQ(dm.count(), 1u);
  // A failure without permission offers no retry: Enter does nothing.
  box.type = "elevation-error";
  box.text = "No permission";
  ui.showTypedDialog(box);
  ASSERT_TRUE(w.pump([&] { return dm.existing(sid + "-elevation-error"); }));
  EXPECT_EQ(w.find(*dm.card(sid + "-elevation-error"), "dialog-button-Retry"), nullptr);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  w.pump([] { return true; });
  EXPECT_TRUE(dm.existing(sid + "-elevation-error"));
  EXPECT_FALSE(dm.existing(sid + "-request-elevation"));

  ui.showWindowsSessionChooser(sid, "Multiple Windows sessions found", "Please select", "not json");
  EXPECT_FALSE(dm.existing(sid + "-windows-sessions"));
  ui.showWindowsSessionChooser(sid, "Multiple Windows sessions found", "Please select",
                               R"([{"sid":"1","name":"Console"},{"sid":"2","name":"RDP"}])");
  ASSERT_TRUE(w.pump([&] { return dm.existing(sid + "-windows-sessions"); }));
  EXPECT_EQ(dm.count(), 1u);
  auto* combo = static_cast<Gtk::ComboBoxText*>(w.find(*dm.card(sid + "-windows-sessions"), "dialog-windows-sessions"));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->get_active_id(), "1");

  // A print job with no printers: the list keeps the height of three rows.
  ui.setSessionId(sid);
  ui.forwardEvent("printer_request", {{"id", "three"}, {"path", "/tmp/job.pdf"}});  // refused
  EXPECT_EQ(dm.count(), 1u);
  ui.forwardEvent("printer_request", {{"id", 3}, {"path", "/tmp/job.pdf"}});
  ASSERT_TRUE(w.pump([&] { return dm.count() == 2u; }));
  auto* list = w.find(*dm.card(dm.topTag()), "printer-list");
  ASSERT_NE(list, nullptr);
  int width = 0, height = 0;
  list->get_size_request(width, height);
  EXPECT_EQ(height, 90);
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);  // Cancel: nothing is answered
  ASSERT_TRUE(w.pump([&] { return dm.count() == 1u; }));
  EXPECT_TRUE(log.empty());
}

// A file, terminal or tunnel session's toasts and its loading spinner show
// over the window that holds its dialogs.
TEST_F(DialogCase, SessionToastsShowOverTheirWindow) {
  models::PlatformFFI ffi;
  desktop::DialogSessionUi ui(dm, ffi, [](const std::string&) {});
  desktop::ToastOverlay* toast = desktop::ToastOverlay::of(*w.page);
  ASSERT_NE(toast, nullptr);
  ui.showToast("Failed to connect", 60000, true);
  ASSERT_TRUE(w.pump([&] { return toast->showing(); }));
  EXPECT_EQ(toast->text(), "Failed to connect");
  EXPECT_TRUE(toast->isError());
  ui.showLoadingIndicator(60000);
  ASSERT_TRUE(w.pump([&] { return toast->loading(); }));
  EXPECT_FALSE(toast->isError());
}

// The second factor's dialog (with a refused code's error line and the
// trusted-device tick), the OS login dialogs (the user and password beside
// the NorValis password; the user alone, after an empty user's error line)
// and the session's information boxes, built in every language: no card is
// wider than in English and no label is cut (as a screen reader is told).
TEST_F(DialogCase, TheSecondFactorOsLoginAndInformationBoxesFitInEveryLanguage) {
  common::completeStockAccessibles();
  struct Reset {
    ~Reset() { desktop::setDialogTranslator({}); }
  } reset;
  auto core = std::make_shared<Core>(log);
  core->answers.sessionGetEnableTrustedDevices.emplace(true);
  auto s = calls();
  s.core = core;
  struct Box {
    const char* type;
    const char* title;
    const char* text;
    const char* link = "";
  };
  const Box boxes[] = {
      {"input-2fa", "Wrong 2FA Code", ""},
      {"terminal-admin-login-password", "", ""},
      {"terminal-admin-login", "", ""},
      {"error", "Connection Error", "Reset by the peer"},
      {"error", "Login Error", "Login screen using Wayland is not supported", "https://norvalis.example/faq"},
      {"error", "Error", "No active console user logged on, please connect and logon first."},
      {"error", "Download new version", "upgrade_remote_norvalis_client_to_{1.3.9}_tip"},
      {"error", "Error", "view_camera_unsupported_tip"},
      {"insecure-connection-nocancel-hasclose", "Insecure Connection", "conn-e2ee-unavailable-tip"},
      {"custom-nook-nocancel-hasclose", "info", "Please switch to Display 1 first"},
      {"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request..."},
  };
  // Each box as shown, laid out: its card's width and its cut labels.
  const auto read = [&](const Box& b) -> std::pair<int, std::string> {
    dm.dismissAll();
    desktop::handleSessionMsgBox(s, dm, b.type, b.title, b.text, b.link);
    const auto shown = [&] {
      Gtk::Widget* c = dm.count() == 1u ? dm.card(dm.topTag()) : nullptr;
      return c && c->get_mapped();
    };
    if (!w.pump(shown)) return {0, "not shown\n"};
    if (std::string(b.type) == "terminal-admin-login") {
      // OK with no user: the error line.
      Gtk::Widget* ok = w.find(*dm.card(dm.topTag()), "dialog-button-OK");
      if (!ok || !atk_action_do_action(ATK_ACTION(ok->get_accessible()->gobj()), 0)) return {0, "no OK\n"};
      if (!w.pump([&] { return dm.card(dm.topTag()) && w.find(*dm.card(dm.topTag()), "dialog-error"); }))
        return {0, "no error line for an empty user\n"};
    }
    Gtk::Widget* card = dm.card(dm.topTag());
    w.pump([&] { return card->get_allocated_width() > 1; });
    gtktest::settle();
    std::string cut;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& x) {
      if (auto* l = dynamic_cast<Gtk::Label*>(&x); l && l->get_mapped() && !l->get_text().empty()) {
        AtkStateSet* st = atk_object_ref_state_set(l->get_accessible()->gobj());
        if (atk_state_set_contains_state(st, ATK_STATE_TRUNCATED))
          cut += "label '" + l->get_text() + "' is cut at " + std::to_string(l->get_allocated_width()) + " pixels\n";
        g_object_unref(st);
      }
      if (auto* c = dynamic_cast<Gtk::Container*>(&x))
        for (auto* child : c->get_children()) walk(*child);
    };
    walk(*card);
    return {card->get_allocated_width(), cut};
  };
  std::vector<int> english;
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.type + std::string(" ") + b.title);
    const auto [width, cut] = read(b);
    EXPECT_GT(width, 0);
    EXPECT_EQ(cut, "") << "in English";
    english.push_back(width);
  }
  for (const auto& table : lang::translation_tables()) {
    const std::string code(table.code);
    desktop::setDialogTranslator([code](const std::string& key) { return lang::translate_with_lang(key, "", code); });
    for (std::size_t i = 0; i < std::size(boxes); ++i) {
      SCOPED_TRACE(boxes[i].type + std::string(" ") + boxes[i].title + " in " + code);
      const auto [width, cut] = read(boxes[i]);
      EXPECT_EQ(cut, "");
      EXPECT_LE(width, english[i]) << "(" << english[i] << " in English)";
    }
  }
  dm.dismissAll();
}

// The notice of a silent peer is in the user's language, not English.
TEST_F(DialogCase, ThePeerSilentNoticeIsTranslated) {
  desktop::setDialogTranslator([](const std::string& key) { return lang::translate_with_lang(key, "", "de"); });
  struct Reset {
    ~Reset() { desktop::setDialogTranslator({}); }
  } reset;
  models::PlatformFFI ffi;
  desktop::DialogSessionUi ui(dm, ffi, [](const std::string&) {});
  models::DialogRequest d;
  d.tag = "sid-peer-silent";
  d.type = "connecting";
  d.title = "Connection";
  d.text = models::kPeerSilentText;
  d.buttons.push_back({"OK", "primary", [] {}});
  ui.showDialog(d);
  ASSERT_TRUE(w.pump([&] { return dm.existing(d.tag); }));
  auto* text = static_cast<Gtk::Label*>(w.find(*dm.card(d.tag), "msgbox-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text->get_text()), "Seit einigen Sekunden kommt nichts von der Gegenstelle, es wird auf die Gegenstelle gewartet …");
}

}  // namespace

// ---- server settings ---------------------------------------------------------------------

#include "widgets/server_settings_dialog.h"
#include "vexo_common/trim.h"

namespace {

TEST(ServerSettingsView, ImportFromTheClipboardAndSaveWithOk) {
  PageWindow w;
  auto& dm = w.page->dialogs();
  desktop::ToastOverlay* overlay = desktop::ToastOverlay::of(*w.page);
  ASSERT_NE(overlay, nullptr);
  // Each outcome is told in the window's toast. A toast's bubble may lie
  // over the dialog's buttons: it is closed before the next click.
  auto toast = [&](const std::string& text) { return overlay->showing() && overlay->text() == text; };
  bool saved = false;
  const auto tag = desktop::showServerSettingsWithValue(models::ServerConfig(), dm, w.core, {}, [&] { saved = true; });
  auto field = [&](const char* name) { return static_cast<Gtk::Entry*>(w.find(*dm.card(tag), name)); };
  ASSERT_TRUE(w.pump([&] { return field("server-id") && field("server-id")->has_focus(); }));

  // Unreadable text changes nothing.
  Gtk::Clipboard::get()->set_text("not a configuration");
  w.click(*w.find(*dm.card(tag), "server-import"));
  ASSERT_TRUE(w.pump([&] { return toast("Invalid server configuration"); }));
  EXPECT_TRUE(overlay->isError());
  EXPECT_TRUE(w.core.options.empty());

  overlay->close();
  Gtk::Clipboard::get()->set_text("=0nIiojI5V2aiwiIiojIpBXYiwiIiojI5FGblJnIsISYiojI0N3boJye");
  w.click(*w.find(*dm.card(tag), "server-import"));
  ASSERT_TRUE(w.pump([&] { return toast("Import server configuration successfully"); }));
  EXPECT_FALSE(overlay->isError());
  EXPECT_EQ(w.core.options["custom-rendezvous-server"], "a");
  ASSERT_TRUE(w.pump([&] { return field("server-id") && field("server-id")->get_text() == "a"; }));
  EXPECT_TRUE(dm.existing(tag));  // import keeps the dialog open

  // A non-HTTP API address is refused with nothing stored; fixed, OK saves.
  overlay->close();
  field("server-api")->set_text("ftp://api.example");
  field("server-relay")->set_text("relay.example/");
  w.click(*w.find(*dm.card(tag), "dialog-button-OK"));
  ASSERT_TRUE(w.pump([&] { return toast("Failed") && field("server-api-error"); }));
  EXPECT_EQ(w.core.options["relay-server"], "");
  overlay->close();
  field("server-api")->set_text("https://api.example/");
  w.click(*w.find(*dm.card(tag), "dialog-button-OK"));
  ASSERT_TRUE(w.pump([&] { return saved; }));
  EXPECT_TRUE(toast("Successful"));
  EXPECT_EQ(w.core.options["relay-server"], "relay.example");
  EXPECT_EQ(w.core.options["api-server"], "https://api.example");
  EXPECT_FALSE(dm.existing(tag));
}

}  // namespace

namespace {

TEST(ServerSettingsView, WarnsUnderTheApiFieldForPlainHttpToAnotherHost) {
  PageWindow w;
  auto& dm = w.page->dialogs();
  const auto tag = desktop::showServerSettingsWithValue(models::ServerConfig(), dm, w.core, {}, [] {});
  auto find = [&](const char* name) { return w.find(*dm.card(tag), name); };
  ASSERT_TRUE(w.pump([&] { return find("server-api") != nullptr; }));
  auto* api = static_cast<Gtk::Entry*>(find("server-api"));
  auto* id = static_cast<Gtk::Entry*>(find("server-id"));
  auto* warn = static_cast<Gtk::Label*>(find("server-api-warning"));
  ASSERT_NE(warn, nullptr);
  struct Row {
    const char* id;
    const char* api;
    const char* core;  // what the core resolves the fields to; null: an error
    const char* hint;  // empty: none shown
  };
  // The address the core sends to is judged, not the typed one: a typed
  // "http://" that the core sends over https does not warn.
  const Row rows[] = {{"", "http://192.168.1.5", "https://192.168.1.5", ""},
                      {"", "http://192.168.1.5", "http://192.168.1.5", "api_server_connection_tip"},
                      {"", " http://10.0.0.2 ", "http://10.0.0.2", "api_server_connection_tip"},
                      {"", "http://localhost:21114", "http://localhost:21114", ""},
                      {"", "http://[::1]", "http://[::1]", ""},
                      {"192.168.1.5", "", "https://192.168.1.5", ""},
                      {"192.168.1.5", "", "http://192.168.1.5", "api_server_empty_tip"},
                      {"192.168.1.5", "http://192.168.1.5", nullptr, ""},
                      {"", "", "https://api.norvalis.org", ""}};
  for (const auto& r : rows) {
    w.core.resolvedApi.clear();
    if (r.core) w.core.resolvedApi[vexo_common::trim(r.api) + "|" + vexo_common::trim(r.id)] = r.core;
    // Set apart from the row's texts first: each row is a change of the fields.
    api->set_text("x");
    id->set_text(r.id);
    api->set_text(r.api);
    w.pump([] { return true; });
    EXPECT_EQ(warn->get_visible(), r.hint[0] != 0) << r.id << " " << r.api;
    if (r.hint[0]) {
      EXPECT_EQ(warn->get_text(), r.hint);
    }
  }
}

}  // namespace
