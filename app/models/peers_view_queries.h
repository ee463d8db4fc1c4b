// When a peers view asks the core for the online state of the peers on
// screen: at once after a load, one second after the visible set stopped
// changing, and then periodically while the window has focus (at most three
// times after each reset on the public server, every 6 s without limit on
// the user's own server).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "models/common/scheduler.h"
#include "models/peer_core.h"

namespace app::models {

class PeersViewQueries {
 public:
  using Ids = std::set<std::string>;

  // Starts the 300 ms check loop; asks whether the public server is in use.
  PeersViewQueries(CoreApi& core, Scheduler& sched);
  ~PeersViewQueries();
  PeersViewQueries(const PeersViewQueries&) = delete;
  PeersViewQueries& operator=(const PeersViewQueries&) = delete;

  // The list was (re)loaded and shows `ids`: asked about at once.
  void onLoad(Ids ids);
  // The set of cards on screen changed (scrolling, resizing).
  void setVisible(Ids ids);
  void onWindowFocus();
  void onWindowBlur();

  const Ids& curPeers() const { return cur_; }
  int queryCount() const { return queryCount_; }
  std::int64_t queryIntervalMs() const { return intervalMs_; }

 private:
  void tick();
  void send();
  void loadOrChangeQuery(bool load);

  CoreApi& core_;
  Scheduler& sched_;
  Ids cur_, lastQuery_;
  std::int64_t lastChange_, lastQueryTime_;
  int queryCount_ = 0;
  bool isActive_ = true;
  bool publicServer_ = true;
  std::int64_t intervalMs_ = 20000;
  Timer loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
