// The state of the main window's peer tabs: which of the five tabs this
// build offers, which the user hid, their order, the current one, the peers
// the current tab shows and the multi-selection. Visibility and order are
// kept in the local UI options "peer-tab-visible" and "peer-tab-order", so
// they survive a restart; "peer-tab-index" is read here and written by the
// tab page.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "models/peer_core.h"
#include "models/peer_model.h"

namespace app::models {

class PeerTabModel : public ChangeNotifier {
 public:
  static constexpr int kTabCount = 5;

  PeerTabModel(CoreApi& core, Scheduler& sched);

  // The translation key of a tab's tooltip; an index outside 0..4 gives the
  // number itself.
  static std::string tabTooltip(int index);

  int currentTab() const { return currentTab_; }
  const std::array<bool, kTabCount>& tabEnabled() const { return tabEnabled_; }
  const std::array<bool, kTabCount>& tabVisible() const { return tabVisible_; }
  const std::array<int, kTabCount>& tabOrder() const { return tabOrder_; }
  std::array<bool, kTabCount> isVisibleEnabled() const;
  std::vector<int> visibleEnabledOrderedIndexs() const;

  const PeerList& currentTabCachedPeers() const { return cached_; }
  const PeerList& selectedPeers() const { return selected_; }
  bool multiSelectionMode() const { return multiSelectionMode_; }
  bool isShiftDown() const { return isShiftDown_; }
  const std::string& lastId() const { return lastId_; }

  void setCurrentTab(int index);
  void setTabVisible(int index, bool visible);
  // Positions in the shown tab bar; `newPos` counts the slots before the
  // moved tab is taken out (as a reorderable list reports it).
  void reorder(int oldPos, int newPos);
  // Applied on a zero-delay timer; notifies only when the list goes from
  // empty to non-empty or back.
  void setCurrentTabCachedPeers(PeerList peers);
  void setMultiSelectionMode(bool on);
  void select(const Peer& peer);
  bool isPeerSelected(const std::string& id) const;
  void selectAll();
  void setShiftDown(bool down);

 private:
  void ensureCurrentTabShown();

  CoreApi& core_;
  Scheduler& sched_;
  int currentTab_ = 0;
  std::array<bool, kTabCount> tabEnabled_{};
  std::array<bool, kTabCount> tabVisible_{true, true, true, true, true};
  std::array<int, kTabCount> tabOrder_{0, 1, 2, 3, 4};
  PeerList cached_, selected_;
  bool multiSelectionMode_ = false;
  bool isShiftDown_ = false;
  std::string lastId_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // queued updates check it
};

}  // namespace app::models
