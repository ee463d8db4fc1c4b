// The API server operator's announcements (maintenance, warnings, news) as
// the home page's sidebar shows them: fetched when the first list is shown
// and every 30 minutes after, for the rest of the process. A dismissal is
// kept for good in the local option "vq-dismissed-announcements" (the 100
// largest ids), so a dismissed card stays away after a restart.
//
// Failures (no API server, a non-200 reply, a network error, an unreadable
// body) leave the shown list as it was; only the debug log hears of them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/account_context.h"
#include "models/peer_core.h"
#include "models/http_service.h"

namespace app::models {

struct VqAnnouncement {
  std::int64_t id = 0;
  std::string level = "info";  // "critical", "warning"; anything else shows as "info"
  std::string title, body, link;

  // Every field but the id takes its JSON value as text whatever its type;
  // an id that is not an integer is read from its text (0 when that fails).
  static VqAnnouncement fromJson(const nlohmann::json& j);
  // The details link is offered only for "https://" addresses.
  bool hasDetailsLink() const;
  bool operator==(const VqAnnouncement&) const = default;
};

inline constexpr const char* kDismissedAnnouncementsOption = "vq-dismissed-announcements";
inline constexpr std::size_t kMaxDismissedAnnouncements = 100;
inline constexpr Millis kAnnouncementRefreshPeriod{1800 * 1000};

class AnnouncementModel : public ChangeNotifier {
 public:
  // All must outlive the model; `account` gives the text lookup.
  AnnouncementModel(CoreApi& core, http::HttpService& http, Scheduler& sched, AccountContext& account);
  ~AnnouncementModel() override;

  const std::vector<VqAnnouncement>& announcements() const { return announcements_; }
  // Fetches at once and then every 30 minutes; a second call does nothing.
  void start();
  bool started() const { return timer_ != 0; }
  // One fetch; the list changes only on a 200 reply that reads.
  Task<void> refresh();
  // Stores the id among the dismissed ones, then drops every card with it.
  Task<void> dismiss(VqAnnouncement a);
  // The dismissed ids stored now (a damaged option counts as none).
  std::set<std::int64_t> dismissed();

 private:
  void replace(std::vector<VqAnnouncement> list);

  CoreApi& core_;
  http::HttpService& http_;
  Scheduler& sched_;
  AccountContext& account_;
  std::vector<VqAnnouncement> announcements_;
  Scheduler::TimerId timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
