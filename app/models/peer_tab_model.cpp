#include "models/peer_tab_model.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"

namespace app::models {

PeerTabModel::PeerTabModel(CoreApi& core, Scheduler& sched) : core_(core), sched_(sched) {
  const bool noAccount = readFlag("isDisableAccount", core_.isDisableAccount());
  tabEnabled_ = {true, true, readLocalOption(core_, "disable-discovery-panel") != "Y",
                 !readFlag("isDisableAb", core_.isDisableAb()) && !noAccount, !readFlag("isDisableGroupPanel", core_.isDisableGroupPanel()) && !noAccount};

  if (const auto v = readUiOption(core_, "peer-tab-visible"); !v.empty()) {
    try {
      const auto j = nlohmann::json::parse(v);
      if (!j.is_array()) throw std::runtime_error("not a list");
      if (j.size() == kTabCount) {
        for (int i = 0; i < kTabCount; ++i) {
          if (j[i].is_boolean()) tabVisible_[i] = j[i].get<bool>();
        }
      }
    } catch (const std::exception& e) {
      debugPrint(std::string("failed to get peer tab visible list:") + e.what());
    }
  }
  if (const auto v = readUiOption(core_, "peer-tab-order"); !v.empty()) {
    try {
      const auto j = nlohmann::json::parse(v);
      if (!j.is_array()) throw std::runtime_error("not a list");
      if (j.size() == kTabCount && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_number_integer(); })) {
        std::array<int, kTabCount> order{};
        for (int i = 0; i < kTabCount; ++i) order[i] = j[i].get<int>();
        auto sorted = order;
        std::sort(sorted.begin(), sorted.end());
        if (sorted == std::array<int, kTabCount>{0, 1, 2, 3, 4}) tabOrder_ = order;
      }
    } catch (const std::exception& e) {
      debugPrint(std::string("failed to get peer tab order list: ") + e.what());
    }
  }
  const auto idx = readUiOption(core_, "peer-tab-index");
  int n = 0;
  auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), n);
  currentTab_ = (ec == std::errc() && ptr == idx.data() + idx.size() && n >= 0 && n < kTabCount) ? n : 0;
  ensureCurrentTabShown();
}

std::string PeerTabModel::tabTooltip(int index) {
  static const char* names[] = {"Recent sessions", "Favorites", "Discovered", "Address book", "Accessible devices"};
  if (index < 0 || index >= kTabCount) return std::to_string(index);
  return names[index];
}

std::array<bool, PeerTabModel::kTabCount> PeerTabModel::isVisibleEnabled() const {
  std::array<bool, kTabCount> out{};
  for (int i = 0; i < kTabCount; ++i) out[i] = tabVisible_[i] && tabEnabled_[i];
  return out;
}

std::vector<int> PeerTabModel::visibleEnabledOrderedIndexs() const {
  const auto ve = isVisibleEnabled();
  std::vector<int> out;
  for (int i : tabOrder_) {
    if (ve[i]) out.push_back(i);
  }
  return out;
}

void PeerTabModel::ensureCurrentTabShown() {
  const auto shown = visibleEnabledOrderedIndexs();
  if (!shown.empty() && std::find(shown.begin(), shown.end(), currentTab_) == shown.end()) currentTab_ = shown.front();
}

void PeerTabModel::setCurrentTab(int index) {
  if (index == currentTab_) return;
  currentTab_ = index;
  notifyListeners();
}

void PeerTabModel::setTabVisible(int index, bool visible) {
  if (index < 0 || index >= kTabCount || tabVisible_[index] == visible) return;
  tabVisible_[index] = visible;
  if (index == currentTab_ && !visible) {
    ensureCurrentTabShown();
  } else if (visible && visibleEnabledOrderedIndexs().size() == 1) {
    currentTab_ = index;
  }
  core_.setLocalUiOption("peer-tab-visible", nlohmann::json(tabVisible_).dump()).detachLogged();
  notifyListeners();
}

void PeerTabModel::reorder(int oldPos, int newPos) {
  const auto shown = visibleEnabledOrderedIndexs();
  const int n = static_cast<int>(shown.size());
  if (oldPos < 0 || oldPos >= n) return;
  if (oldPos < newPos) --newPos;
  if (newPos < 0 || newPos >= n) return;
  const int moved = shown[oldPos];
  const int target = shown[newPos];
  std::vector<int> order(tabOrder_.begin(), tabOrder_.end());
  const auto targetPlace = std::find(order.begin(), order.end(), target) - order.begin();
  order.erase(std::find(order.begin(), order.end(), moved));
  order.insert(order.begin() + targetPlace, moved);
  std::copy(order.begin(), order.end(), tabOrder_.begin());
  core_.setLocalUiOption("peer-tab-order", nlohmann::json(tabOrder_).dump()).detachLogged();
  notifyListeners();
}

void PeerTabModel::setCurrentTabCachedPeers(PeerList peers) {
  auto shared = std::make_shared<PeerList>(std::move(peers));
  std::weak_ptr<bool> alive = alive_;
  sched_.schedule(Millis(0), [this, shared, alive] {
    if (alive.expired()) return;
    const bool wasEmpty = cached_.empty();
    cached_ = std::move(*shared);
    if (wasEmpty != cached_.empty()) notifyListeners();
  });
}

void PeerTabModel::setMultiSelectionMode(bool on) {
  multiSelectionMode_ = on;
  if (!on) {
    selected_.clear();
    lastId_.clear();
  }
  notifyListeners();
}

bool PeerTabModel::isPeerSelected(const std::string& id) const {
  return std::any_of(selected_.begin(), selected_.end(), [&](const Peer& p) { return p.id == id; });
}

void PeerTabModel::select(const Peer& peer) {
  if (!multiSelectionMode_) return;
  auto posOf = [&](const std::string& id) -> int {
    for (std::size_t i = 0; i < cached_.size(); ++i) {
      if (cached_[i].id == id) return static_cast<int>(i);
    }
    return -1;
  };
  const int clicked = posOf(peer.id);
  const int last = lastId_.empty() ? -1 : posOf(lastId_);
  if (!isShiftDown_ || clicked < 0 || last < 0) {
    if (isPeerSelected(peer.id)) {
      std::erase_if(selected_, [&](const Peer& p) { return p.id == peer.id; });
    } else {
      selected_.push_back(peer);
    }
  } else {
    const int lo = std::min(clicked, last), hi = std::max(clicked, last);
    const bool wasSelected = isPeerSelected(peer.id);
    for (int i = lo; i <= hi; ++i) {
      const auto& p = cached_[i];
      if (wasSelected) {
        std::erase_if(selected_, [&](const Peer& s) { return s.id == p.id; });
      } else if (!isPeerSelected(p.id)) {
        selected_.push_back(p);
      }
    }
  }
  lastId_ = peer.id;
  notifyListeners();
}

void PeerTabModel::selectAll() {
  selected_ = cached_;
  notifyListeners();
}

void PeerTabModel::setShiftDown(bool down) {
  if (down == isShiftDown_) return;
  isShiftDown_ = down;
  if (multiSelectionMode_) notifyListeners();
}

}  // namespace app::models
