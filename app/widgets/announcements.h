// The announcements as cards (on the home page's dark sidebar): a level
// stripe and icon, the title, the body, a details link for "https://"
// addresses and a close button that dismisses the card for good. The list
// starts the model's fetching when it is first built and follows its list.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/announcement_model.h"

namespace app::desktop {

class VqAnnouncementList : public Gtk::Box {
 public:
  struct Options {
    bool onDark = true;
    std::function<std::string(const std::string&)> translate{};
    // Opens an address in the desktop's default browser.
    std::function<void(const std::string&)> openUrl{};
  };
  VqAnnouncementList(models::AnnouncementModel& model, Options options);

 private:
  void rebuild();
  std::unique_ptr<Gtk::Widget> card(const models::VqAnnouncement& a);
  std::string tr(const std::string& key) const;

  models::AnnouncementModel& model_;
  Options options_;
  std::vector<std::unique_ptr<Gtk::Widget>> cards_;
  Subscription sub_;
};

}  // namespace app::desktop
