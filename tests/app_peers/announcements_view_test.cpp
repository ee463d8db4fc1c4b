// The announcement cards under Xvfb over the model with a fake core and a
// scripted API server: what a card shows, its details link, and the close
// button that dismisses it for good.
#include <gtest/gtest.h>

#include <memory>

#include "widgets/announcements.h"
#include "windows/app_root.h"
#include "account_doubles.h"
#include "fake_peer_core.h"
#include "scripted_http_service.h"
#include "../app_views/gtk_fixture.h"

using namespace app;
using gtktest::xdotool;
using nlohmann::json;

namespace {

Gtk::Widget* find(Gtk::Widget& root, const std::string& name, int skip = 0) {
  std::vector<Gtk::Widget*> all;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (w.get_name() == name) all.push_back(&w);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children()) walk(*child);
  };
  walk(root);
  return skip < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(skip)] : nullptr;
}

int countOf(Gtk::Widget& root, const std::string& name) {
  int n = 0;
  while (find(root, name, n)) ++n;
  return n;
}

std::vector<std::string> labelsIn(Gtk::Widget& w) {
  std::vector<std::string> out;
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) out.push_back(l->get_text());
  if (auto* c = dynamic_cast<Gtk::Container*>(&w))
    for (auto* child : c->get_children())
      for (auto& t : labelsIn(*child)) out.push_back(t);
  return out;
}

struct ListWindow {
  ListWindow() {
    core.apiServer = "http://api.test";
    http.on("GET /api/v1/announcements",
            json{{"announcements",
                  {{{"id", 4}, {"title", "Maintenance"}, {"body", "Tonight"}, {"link", "https://status.test/4"},
                    {"level", "critical"}},
                   {{"id", 5}, {"title", "Plain"}, {"link", "http://status.test/5"}}}}});
    view_.set_visible_window(false);
    window_.add(view_);
    root_ = desktop::runApp(window_, view_, "", [this] {
      desktop::VqAnnouncementList::Options o;
      o.translate = [](const std::string& k) { return k == "vq-announcement-details" ? "Details" : k; };
      o.openUrl = [this](const std::string& url) { opened.push_back(url); };
      list = Gtk::manage(new desktop::VqAnnouncementList(model, o));
      list->set_size_request(280, -1);
      return list;
    }, theme::ThemeMode::dark);
    gtktest::show_at(window_, 0, 0, 300, 400);
  }
  ~ListWindow() {
    xdotool({"mousemove", "1000", "760"});
    gtktest::settle();
  }
  bool pump(const std::function<bool()>& done) {
    return gtktest::pump_until([&] {
      sched.run_pending();
      return done();
    });
  }
  gtktest::Clicker click{.meanwhile = [this] { sched.run_pending(); }};

  ManualScheduler sched;
  app::testing::FakePeerCore core{sched};
  testsupport::ScriptedHttpService http{sched};
  app::testing::FakeAccount account;
  models::AnnouncementModel model{core, http, sched, account};
  desktop::VqAnnouncementList* list = nullptr;
  std::vector<std::string> opened;

 private:
  Gtk::Window window_;
  Gtk::EventBox view_;
  std::unique_ptr<desktop::AppRoot> root_;
};

TEST(AnnouncementsView, CardsShowTheirTextsAndOnlyHttpsLinksAndCloseDismissesForGood) {
  ListWindow w;
  // Building the list started the fetching.
  ASSERT_TRUE(w.pump([&] { return countOf(*w.list, "announcement-card") == 2; }));
  EXPECT_TRUE(w.model.started());
  auto* first = find(*w.list, "announcement-text", 0);
  auto* second = find(*w.list, "announcement-text", 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(labelsIn(*first), (std::vector<std::string>{"Maintenance", "Tonight", "Details"}));
  // A title alone: no body, and no link for a plain-HTTP address.
  EXPECT_EQ(labelsIn(*second), (std::vector<std::string>{"Plain"}));
  EXPECT_EQ(countOf(*w.list, "announcement-details"), 1);

  w.click(*find(*w.list, "announcement-details"));
  ASSERT_TRUE(w.pump([&] { return !w.opened.empty(); }));
  EXPECT_EQ(w.opened, (std::vector<std::string>{"https://status.test/4"}));

  w.click(*find(*w.list, "announcement-close", 0));
  ASSERT_TRUE(w.pump([&] { return countOf(*w.list, "announcement-card") == 1; }));
  EXPECT_EQ(w.core.localOptions[models::kDismissedAnnouncementsOption], "[4]");
  EXPECT_EQ(labelsIn(*find(*w.list, "announcement-text")), (std::vector<std::string>{"Plain"}));
  // The next fetch leaves the dismissed one out.
  w.model.refresh().detach();
  w.pump([] { return true; });
  EXPECT_EQ(w.http.sent.size(), 2u);
  EXPECT_EQ(countOf(*w.list, "announcement-card"), 1);
}

}  // namespace
