// The address books as the cache restores them before the first pull: the
// books by name (the personal book "My address book", shared books with
// their profile, the legacy book), the current book and the legacy-mode
// flag. Reading the cache empties only these in-memory books: the stored
// copy stays, so a start without the server keeps the address book.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/peer_model.h"

namespace app::models {

// Profile rules of a shared book: 1 read-only, 2 read/write, 3 full control.
struct AbProfile {
  std::string guid, name, owner;
  int rule = 1;
  nlohmann::json info = nlohmann::json::object();  // from the pull; the cache keeps none
};

struct AddressBook {
  bool legacy = false;
  bool personal = false;
  AbProfile profile;
  std::vector<std::string> tags;
  PeerList peers;
  std::map<std::string, std::int64_t> tagColors;
};

class AbCacheModel {
 public:
  static constexpr const char* kPersonal = "My address book";
  static constexpr const char* kLegacy = "Legacy address book";

  // `clearStoredCache` asks the core to drop its stored copy (a log-out).
  explicit AbCacheModel(std::function<void()> clearStoredCache = {}) : clearStoredCache_(std::move(clearStoredCache)) {}

  std::map<std::string, AddressBook> books;
  std::string currentName;
  bool legacyMode = false;

  // The account is gone: the books and the stored copy.
  void reset();
  // Only the books in memory.
  void resetInMemory();
  // Fills the books from a decoded cache object. A peer element that is not
  // an object, or a "same_server" that is not a bool, throws; the books read
  // so far stay.
  void deserializeCache(const nlohmann::json& cache);
  // Reads the cache text when its "access_token" is the current one; sets
  // the legacy mode when a legacy book was read. An error is logged as
  // "load ab cache: " + error. Answers whether books were read.
  bool loadCache(const std::string& text, const std::string& accessToken);

  // Peer-update listeners, by name (called after a cache load with entries).
  void addPeerUpdateListener(const std::string& name, std::function<void()> fn) { listeners_[name] = std::move(fn); }
  void removePeerUpdateListener(const std::string& name) { listeners_.erase(name); }

  // Copies of the peers of every book, in the order of the books.
  PeerList allPeers() const;
  // The books peers may be added to: not read-only shared ones.
  std::vector<std::string> addressBooksCanWrite() const;

 private:
  std::function<void()> clearStoredCache_;
  std::map<std::string, std::function<void()>> listeners_;
};

}  // namespace app::models
