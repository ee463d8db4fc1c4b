// The ID field's autocomplete: one merged list of every known peer (address
// books, group devices, discovered peers, recent sessions; not favourites),
// kept current from those sources, and online dots kept fresh by debounced
// queries of at most 20 ids.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/common/scheduler.h"
#include "models/peer_core.h"
#include "models/peer_model.h"

namespace app::models {

// The merged list: address-book peers, then group, discovered and recent
// peers; the first source naming an id decides its texts, an online flag is
// raised by any source and never lowered; recent ids with no record become
// id-only entries.
PeerList mergeAutocompletePeers(const PeerList& ab, const PeerList& group, const PeerList& lan,
                                const PeerList& recent, const std::vector<std::string>& recentIds);
// The ids to ask about: in order, no empty ids, no repeats, at most 20.
std::vector<std::string> autocompleteOnlineQueryIds(const PeerList& peers);
// Applies an online answer; true when a flag changed.
bool updateAutocompletePeerOnlineStates(PeerList& peers, const std::set<std::string>& offline,
                                        const std::set<std::string>& online);
// The options for the field's text: none for the empty text; the peers whose
// lower-cased id, user name, host name or alias contain the search text (the
// text without spaces when that is a number, else the text as typed,
// lower-cased).
PeerList autocompleteOptions(const PeerList& peers, const std::string& fieldText);
// The drop-down's height for `count` options: tall enough for up to four
// rows, 50 a row beyond that, never above 200.
int autocompleteDropdownHeight(std::size_t count);
// A suggestion's tooltip: `tagsWord` (the translated "Tags"), ": " and the
// peer's tags joined by ", "; empty for a peer without tags.
std::string autocompleteTooltip(const Peer& peer, const std::string& tagsWord);

// The account lists the loader also merges: the copies of every address
// book's peers and the group devices, and their peer-update listener (the
// one named "AllPeersLoader", told after each pull and cache load).
class AccountPeerSources {
 public:
  virtual ~AccountPeerSources() = default;
  virtual PeerList abAllPeers() const = 0;
  virtual PeerList groupPeers() const = 0;
  // The Subscription removes the listener.
  virtual Subscription onAbUpdate(std::function<void()> listener) = 0;
  virtual Subscription onGroupUpdate(std::function<void()> listener) = 0;
};

class AbModel;
class GroupModel;

// The account lists of a window: its address-book and group models. It
// goes with them (their owner keeps it beside them); a listener removed
// after that is left alone.
class AccountListsPeerSources final : public AccountPeerSources {
 public:
  AccountListsPeerSources(AbModel& ab, GroupModel& group) : ab_(ab), group_(group) {}
  PeerList abAllPeers() const override;
  PeerList groupPeers() const override;
  Subscription onAbUpdate(std::function<void()> listener) override;
  Subscription onGroupUpdate(std::function<void()> listener) override;

 private:
  AbModel& ab_;
  GroupModel& group_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AllPeersLoader {
 public:
  using Rebuild = std::function<void(std::function<void()> change)>;
  using QueryFunction = std::function<Task<void>(std::vector<std::string>)>;

  AllPeersLoader(CoreApi& core, Scheduler& sched, EventRegistry& registry, Peers& recent, Peers& lan,
                 AccountPeerSources& account);
  ~AllPeersLoader();

  void init(Rebuild rebuild);
  void getAllPeers();
  // Records the options just shown and schedules an online query.
  void queryOnlines(const PeerList& options);
  void clear();
  // Stops for good without touching the sources or the registry (they are
  // gone already).
  void abandon();

  const PeerList& peers() const { return peers_; }
  const PeerList& lastOptions() const { return lastOptions_; }
  bool isPeersLoading() const { return isPeersLoading_; }
  bool isPeersLoaded() const { return isPeersLoaded_; }
  bool cleared() const { return cleared_; }

  QueryFunction queryFunction;  // defaults to CoreApi::queryOnlines
  Millis queryDelay{300};

 private:
  void merge();
  void onOnlines(const PeerEvent& evt);
  void scheduleRebuild(std::function<void()> change);

  CoreApi& core_;
  Scheduler& sched_;
  EventRegistry& registry_;
  Peers& recent_;
  Peers& lan_;
  AccountPeerSources& account_;

  PeerList peers_, lastOptions_;
  bool isPeersLoading_ = false, isPeersLoaded_ = false, cleared_ = false;
  std::set<std::string> lastQueriedIds_, onlineIds_, offlineIds_;
  std::int64_t lastQueryTime_ = INT64_MIN / 2;  // "the epoch": long ago
  Timer queryTimer_;
  Rebuild rebuild_;
  Subscription recentSub_, lanSub_, abSub_, groupSub_;
  bool registered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
