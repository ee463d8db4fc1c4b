// The address-book and group tabs' models on the data this device keeps:
// the books and the group lists the core's caches hold from the last pull.
// The address book gives the current book's peers to its tab, the tag
// panel (with "Untagged" first), the tag filter and the tag colours; the
// group model gives the accessible users, device groups and peers and the
// filter of the user or device group chosen beside them.
//
// Pulling and pushing need the account's API server and are not here: the
// tabs show what the caches restored, and the pulls replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/task.h"
#include "models/ab_cache.h"
#include "models/peer_model.h"

namespace app::models {

using Argb = std::uint32_t;
inline constexpr Argb kUntaggedColor = 0xFF7A1C2C;
inline constexpr const char* kUntagged = "Untagged";

// A text's colour: its hash (x31 over UTF-16 units) in the low 24 bits, the
// top green bit cleared, under `alpha`.
Argb str2color(const std::string& text, std::uint8_t alpha = 0xFF);
// A tag's colour: a named colour for the names "red" ... "yellow", else one
// of twelve by the sum of the name's UTF-16 units, moved to the first one
// not in `used` when taken.
Argb str2color2(const std::string& tag, const std::vector<Argb>& used);

// Whether a peer with `peerTags` is listed under the selected tags.
bool hitTag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection);

class AbModel : public ChangeNotifier {
 public:
  AbModel(PeerCore& core, EventRegistry& registry);

  AbCacheModel cache;
  // The address-book tab's list: the current book's peers.
  Peers peersModel;
  bool filterByIntersection = false;
  bool sortTags = false;

  // The current book: the one named, else the legacy book; none (the
  // placeholder) when neither exists.
  AddressBook* current();
  const AddressBook* current() const;
  std::vector<std::string> bookNames() const;
  void setCurrentName(const std::string& name);
  // May the current book be edited (not the placeholder; legacy, personal,
  // or shared with rule 2 or 3).
  bool currentCanWrite() const;
  bool currentIsPersonal() const;

  // The tag panel: "Untagged" then the book's tags (sorted when asked).
  std::vector<std::string> tagPanel() const;
  const std::vector<std::string>& selectedTags() const;
  void toggleTag(const std::string& tag);
  void unsetSelectedTags();
  bool listed(const Peer& p) const { return hitTag(selectedTags(), p.tags, filterByIntersection); }
  Argb tagColor(const std::string& tag) const;
  // The names of the books that hold the peer.
  std::vector<std::string> booksHolding(const std::string& id) const;

  // A connection from an address-book card: a shared book hands over the
  // entry's shared password (else the book's default one) and marks it
  // shared; the personal and legacy books hand over none.
  void applySharedPassword(const Peer& peer, ConnectRequest& request) const;
  // A shared book's default password: "password" of its profile's info when
  // a non-empty text.
  std::string defaultSharedPassword() const;

  // Reads the core's cache once; posts the tab's load event afterwards.
  Task<void> loadCache();

 private:
  void refreshTab();

  PeerCore& core_;
  EventRegistry& registry_;
  std::map<std::string, std::vector<std::string>> selected_;  // by book
  PeerList empty_;
  bool cacheLoadOnce_ = false;
};

struct GroupUser {
  std::string name, displayName;
  // The display name unless blank, else the login name.
  std::string displayNameOrName() const;
};

class GroupModel : public ChangeNotifier {
 public:
  GroupModel(PeerCore& core, EventRegistry& registry);

  std::vector<std::string> deviceGroups;
  std::vector<GroupUser> users;
  PeerList peers;
  Peers peersModel;
  bool isSelectedDeviceGroup = false;
  std::string selectedAccessibleItemName;
  std::string searchAccessibleItemNameText;

  // A tap on a user or a device group: selects it, or clears a selection of
  // the same name.
  void selectUser(const std::string& name);
  void selectDeviceGroup(const std::string& name);
  void setSearchText(const std::string& text);
  // Whether the group tab lists the peer under the search and selection.
  bool filter(const Peer& p) const;

  // Reads the core's group cache once (the peers' device groups do not come
  // back from it); posts the tab's load event afterwards.
  Task<void> loadCache();

 private:
  PeerCore& core_;
  EventRegistry& registry_;
  bool cacheLoadOnce_ = false;
};

}  // namespace app::models
