// The main window's Home tab: on the left what another user needs to reach
// this machine (its ID and one-time password), the state of the local
// service, notices and the way into the settings; on the right the
// connection page. While a remote user drives this machine's pointer over
// it, the page blocks its own input (unless remote changes are allowed).
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/common/scheduler.h"
#include "widgets/vq/theme_scope.h"
#include "widgets/vq/vq_paint.h"
#include "models/announcement_model.h"
#include "models/home_model.h"
#include "models/state_model.h"
#include "pages/remote_block.h"

namespace app::desktop {

// What the home page needs of its window.
struct HomePageDeps {
  CoreApi* core = nullptr;
  Scheduler* sched = nullptr;
  models::StateGlobal* state = nullptr;
  // The UI's text lookup (translation keys to shown texts).
  std::function<std::string(const std::string&)> translate{};
  // The connection page on the right; an empty box when none.
  std::function<Gtk::Widget*()> connectionPage{};
  // Opens the settings in a tab (the General page), or a given settings page.
  std::function<void()> openSettings{};
  std::function<void(const std::string& page)> openSettingsPage{};
  // Whether the main window shows its Home tab.
  std::function<bool()> isInHomePage{};
  // Sets the window's size (an incoming-only build fits the left pane).
  std::function<void(int width, int height)> setWindowSize{};
  // Closes the application (the Quit button of an incoming-only build).
  std::function<void()> quit{};
  // Opens a web address in the system browser.
  std::function<void(const std::string&)> openUrl{};
  // The API server's announcements, shown above the help cards (none: no
  // announcements).
  models::AnnouncementModel* announcements = nullptr;
};

class DesktopHomePage : public Gtk::Box, public VqThemed {
 public:
  explicit DesktopHomePage(HomePageDeps deps);
  ~DesktopHomePage() override;

  void restyle() override;
  // Rebuilds the left pane's parts from the current state.
  void rebuild();

  models::HomePageState& state() { return *page_; }
  models::HomeServerModel& server() { return *server_; }
  RemoteBlock& block() { return *block_; }
  // The incoming-only window size for the last measured left pane.
  static std::pair<int, int> getIncomingOnlyHomeSize();

 private:
  std::string tr(const std::string& key) const;
  Gtk::Widget* buildHeader();
  Gtk::Widget* buildIDBoard();
  Gtk::Widget* buildPasswordBoard();
  Gtk::Widget* buildHelpCards();
  Gtk::Widget* buildStatusLine();
  Gtk::Widget* buildSettingsButton();
  Gtk::Widget* buildPresetPasswordWarning();
  // The settings files the core could not read and kept aside; nothing
  // when there are none.
  Gtk::Widget* buildSetAsideNotice();
  Gtk::Widget* buildPowered();
  void fillIDBoard();
  void fillPasswordBoard();
  void fillCards();
  void fillFooter();
  void fillHeader();
  // Puts `widget` (none: nothing) in `slot` in place of what it held.
  void fillSlot(Gtk::Box& slot, Gtk::Widget* widget);
  void copy(const std::string& text);
  void scheduleWindowSize(int delayMs);
  void updateWindowSize();

  HomePageDeps deps_;
  models::HomeBuild build_;
  std::unique_ptr<models::HomeServerModel> server_;
  std::unique_ptr<models::HomePageState> page_;
  Gtk::Box row_;
  Gtk::Box headerSlot_, idSlot_, passwordSlot_, announcementsSlot_, cardsSlot_, footerSlot_;
  Gtk::Widget* sidebar_ = nullptr;
  Gtk::Box* contentColumn_ = nullptr;
  std::unique_ptr<RemoteBlock> block_;
  // Shared with the status poll, which may still run when the page goes.
  std::shared_ptr<Observable<models::NotReadyCause>> notReadyCause_ =
      std::make_shared<Observable<models::NotReadyCause>>(models::NotReadyCause::unknown);
  // Why direct IP access cannot listen, as the core words it (empty: it can).
  std::shared_ptr<Observable<std::string>> directServerError_ = std::make_shared<Observable<std::string>>();
  std::shared_ptr<Observable<std::string>> rendezvousUnreached_ = std::make_shared<Observable<std::string>>();
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  sigc::connection resizeTimer_;
  std::uint64_t headerGeneration_ = 0;
  Timer statusPoll_;
  // The parts of the slots built anew; last, so it goes first.
  DroppedWidgets dropped_;
};

// The Home tab's page, made with Gtk::manage.
Gtk::Widget* buildDesktopHomePage(HomePageDeps deps);

}  // namespace app::desktop
