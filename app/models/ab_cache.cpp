#include "models/ab_cache.h"

#include <stdexcept>

#include "common/debug_print.h"

namespace app::models {

void AbCacheModel::reset() {
  resetInMemory();
  if (clearStoredCache_) clearStoredCache_();
}

void AbCacheModel::resetInMemory() {
  books.clear();
  currentName.clear();
}

void AbCacheModel::deserializeCache(const nlohmann::json& cache) {
  // Only the memory: the stored copy is what is being read (clearing it here
  // would lose the address book of an offline start).
  resetInMemory();
  auto entries = cache.find("ab_entries");
  if (entries == cache.end() || !entries->is_array()) return;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    const auto name = e.find("name");
    const auto guid = e.find("guid");
    const std::string nameText = name != e.end() && name->is_string() ? name->get<std::string>() : "";
    AddressBook book;
    if (nameText == kLegacy) {
      book.legacy = true;
    } else {
      if (name == e.end() || guid == e.end()) continue;
      book.profile.guid = guid->is_string() ? guid->get<std::string>() : guid->dump();
      book.profile.name = nameText;
      book.profile.rule = 1;  // provisional until the next pull
      book.personal = nameText == kPersonal;
    }
    auto& stored = books[nameText] = std::move(book);
    if (auto t = e.find("tags"); t != e.end() && t->is_array()) {
      for (const auto& tag : *t) stored.tags.push_back(tag.is_string() ? tag.get<std::string>() : tag.dump());
    }
    if (auto ps = e.find("peers"); ps != e.end() && ps->is_array()) {
      for (const auto& p : *ps) {
        if (!p.is_object()) throw std::runtime_error("address book peer is not an object");
        stored.peers.push_back(Peer::fromJson(p));
      }
    }
    if (auto tc = e.find("tag_colors"); tc != e.end() && tc->is_string()) {
      const auto colors = nlohmann::json::parse(tc->get<std::string>());
      if (colors.is_object()) {
        for (const auto& [tag, value] : colors.items()) {
          if (value.is_number_integer()) stored.tagColors[tag] = value.get<std::int64_t>();
        }
      }
    }
  }
  if (!entries->empty()) {
    const auto ls = listeners_;
    for (const auto& [_, fn] : ls) fn();
  }
}

bool AbCacheModel::loadCache(const std::string& text, const std::string& accessToken) {
  try {
    const auto cache = nlohmann::json::parse(text);
    if (!cache.is_object()) throw std::runtime_error("not an object");
    auto token = cache.find("access_token");
    if (token == cache.end() || !token->is_string() || token->get<std::string>() != accessToken) return false;
    deserializeCache(cache);
    for (const auto& [_, b] : books) {
      if (b.legacy) legacyMode = true;
    }
    return !books.empty();
  } catch (const std::exception& e) {
    debugPrint(std::string("load ab cache: ") + e.what());
    return false;
  }
}

PeerList AbCacheModel::allPeers() const {
  PeerList out;
  for (const auto& [_, b] : books) {
    for (const auto& p : b.peers) out.push_back(Peer::copy(p));
  }
  return out;
}

std::vector<std::string> AbCacheModel::addressBooksCanWrite() const {
  std::vector<std::string> out;
  for (const auto& [name, b] : books) {
    if (b.legacy || b.personal || b.profile.rule == 2 || b.profile.rule == 3) out.push_back(name);
  }
  return out;
}

}  // namespace app::models
