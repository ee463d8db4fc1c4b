// What the address books and their model share in reading the API server's
// replies and their peer lists.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/peer_model.h"
#include "models/common/task.h"

namespace app::models {

// Throws the reply's "error" member as the error text, when it has one.
void throwIfError(const nlohmann::json& j);

template <class T>
T take(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

bool isTrue(const Result<bool>& r);

// The query of one page of a paged list.
std::string pagedQuery(int page);

// The "id" member of a peer's map, or "" when it has no text there.
std::string abModelIdOf(const nlohmann::json& map);

Peer* findPeer(PeerList& peers, const std::string& id);
const Peer* findPeer(const PeerList& peers, const std::string& id);

// The members of a JSON list as texts (a non-text one as its JSON).
std::vector<std::string> textList(const nlohmann::json& list);

}  // namespace app::models
