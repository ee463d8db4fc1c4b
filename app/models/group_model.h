// The group tab's model: the users, device groups and peers the signed-in
// account may see, the selection and search beside them, and the server's
// peer record as the group pull reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/task.h"
#include "models/peer_model.h"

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
