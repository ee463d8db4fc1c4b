// The group tab's model: the users, device groups and peers the signed-in
// account may see, the selection and search beside them, and the server's
// peer record as the group pull reads it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/task.h"
#include "models/account_context.h"
#include "models/peer_model.h"
#include "models/http_service.h"

namespace app::models {

// One peer of the server's "/api/peers" reply.
struct PeerPayload {
  std::string id;
  nlohmann::json info = nlohmann::json::object();
  std::optional<int> status;
  std::string user, userName, deviceGroupName, note;
  // A member of the wrong type throws.
  static PeerPayload fromJson(const nlohmann::json& j);
  // The platform named by an "os" text ("Linux / Ubuntu 22.04" → "Linux");
  // none when it names none of the known ones.
  static std::optional<std::string> platform(const nlohmann::json& os);
  Peer toPeer() const;
};

struct GroupUser {
  std::string name, displayName;
  // The display name unless blank, else the login name.
  std::string displayNameOrName() const;
};

// The server's answer to the users step when it cannot list accessible
// users (an old server): the tip shown asks for an upgrade.
inline constexpr const char* kUpgradeServerTip =
    "Please ask your administrator to upgrade the API server: this one cannot list the users and devices you may "
    "access.";

class GroupModel : public ChangeNotifier {
 public:
  GroupModel(CoreApi& core, EventRegistry& registry, http::HttpService& http, AccountContext& account);

  bool groupLoading = false;
  std::string groupLoadError;
  std::vector<std::string> deviceGroups;  // sorted by name
  std::vector<GroupUser> users;           // the signed-in user first
  PeerList peers;
  Peers peersModel;
  bool initialized = false;
  int statusCode = 200;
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

  // The list beside the peers, under the search text: the device groups,
  // then the users, each user with its label (the display name, else the
  // login name; "Ann (@ann1)" when the label is shared) and whether it is
  // the signed-in one.
  struct ListedUser {
    std::string name, label;
    bool me = false;
  };
  std::vector<std::string> listedDeviceGroups() const;
  std::vector<ListedUser> listedUsers(const std::string& signedIn) const;

  // Pulls the device groups, users and peers the account may see; the lists
  // change only when the users and the peers were both read. Without force
  // only the first pull does anything.
  Task<void> pull(bool force = true);
  // Reads the core's group cache once, unless a pull has begun (the peers'
  // device groups do not come back from it).
  Task<void> loadCache();
  // Signed out: empties the lists and the core's copy.
  Task<void> reset();
  void addPeerUpdateListener(std::function<void()> fn) { peerUpdateListeners_["AllPeersLoader"] = std::move(fn); }
  void removePeerUpdateListener() { peerUpdateListeners_.erase("AllPeersLoader"); }

 private:
  enum class Kind { deviceGroups, users, peers };
  Task<void> pullInner();
  Task<bool> fetch(Kind kind, std::vector<std::string>* groups, std::vector<GroupUser>* us, PeerList* ps);
  void saveCache();
  void callbackPeerUpdate();

  CoreApi& core_;
  EventRegistry& registry_;
  http::HttpService& http_;
  AccountContext& account_;
  std::map<std::string, std::function<void()>> peerUpdateListeners_;
  bool cacheLoadOnce_ = false;
};

}  // namespace app::models
