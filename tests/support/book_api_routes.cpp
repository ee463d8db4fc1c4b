#include "book_api_routes.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

using nlohmann::json;

namespace {

const TestApiServer::Reply kUnauthorized{401, R"({"error":"Invalid token"})"};

std::string idOf(const json& j) { return j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : ""; }

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

json bodyOf(const TestApiServer::Request& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string queryValue(const std::string& path, const std::string& key) {
  const auto q = path.find('?');
  if (q == std::string::npos) return "";
  const std::string query = path.substr(q + 1), k = key + "=";
  for (std::size_t at = 0; at <= query.size();) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, k.size(), k) == 0) return percentDecode(query.substr(at + k.size(), end - at - k.size()));
    at = end + 1;
  }
  return "";
}

std::string gzipText(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

BookApiRoutes::BookApiRoutes(TestApiServer& api, std::string token, bool legacy)
    : api_(api), token_(std::move(token)), legacy_(legacy) {
  books_[kPersonalGuid].profile = {kPersonalGuid, "My address book", "", 1};
  api_.handle("POST", "/api/ab/personal", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    if (legacy_) return {404, "404 page not found"};
    return {200, json{{"guid", kPersonalGuid}}.dump()};
  });
  api_.handle("POST", "/api/ab/settings", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    return {200, json{{"max_peer_one_ab", maxPeers_}}.dump()};
  });
  api_.handle("POST", "/api/ab/shared/profiles", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    std::vector<json> profiles;
    for (const auto& guid : order_) {
      const auto& p = books_[guid].profile;
      profiles.push_back({{"guid", p.guid}, {"name", p.name}, {"owner", p.owner}, {"rule", p.rule}, {"info", p.info}});
    }
    return page(profiles, r);
  });
  api_.handle("POST", "/api/ab/peers", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    Book* b = find(queryValue(r.path, "ab"));
    if (!b) return {200, R"({"error":"no such address book"})"};
    return page(b->peers, r);
  });
  routeBook(kPersonalGuid);
  // The whole-book interface: gzip when asked, as the servers that have it do.
  api_.handle("GET", "/api/ab", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    const std::string body = legacyData_.empty() ? "null" : json{{"data", legacyData_}}.dump();
    const auto enc = r.headers.find("accept-encoding");
    if (enc != r.headers.end() && enc->second.find("gzip") != std::string::npos) {
      return {200, gzipText(body), {{"Content-Encoding", "gzip"}}};
    }
    return {200, body};
  });
  api_.handle("POST", "/api/ab", [this](const Request& r) -> Reply {
    auto lock = admit();
    if (!authorized(r)) return kUnauthorized;
    const json j = bodyOf(r);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_string()) return {400, R"({"error":"bad request"})"};
    legacyData_ = j["data"].get<std::string>();
    return {200, ""};
  });
  auto groupList = [this](std::vector<json> BookApiRoutes::*list, bool usersRoute) {
    return [this, list, usersRoute](const Request& r) -> Reply {
      auto lock = admit();
      if (!authorized(r)) return kUnauthorized;
      if (usersRoute && !usersError_.empty()) return {200, json{{"error", usersError_}}.dump()};
      return page(this->*list, r);
    };
  };
  api_.handle("GET", "/api/users", groupList(&BookApiRoutes::users_, true));
  api_.handle("GET", "/api/peers", groupList(&BookApiRoutes::groupPeers_, false));
  api_.handle("GET", "/api/device-group/accessible", groupList(&BookApiRoutes::deviceGroups_, false));
}

bool BookApiRoutes::authorized(const Request& r) const {
  const auto it = r.headers.find("authorization");
  if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return false;
  const std::string token = it->second.substr(7);
  return tokenCheck_ ? tokenCheck_(token) : token == token_;
}

std::unique_lock<std::mutex> BookApiRoutes::admit() {
  std::unique_lock lock(mu_);
  // A held server answers once released; the deadline only keeps a failing
  // test from hanging the server's thread for good.
  released_.wait_for(lock, std::chrono::seconds(120), [this] { return !held_; });
  return lock;
}

void BookApiRoutes::setTokenCheck(std::function<bool(const std::string&)> valid) {
  std::lock_guard lock(mu_);
  tokenCheck_ = std::move(valid);
}

void BookApiRoutes::holdReplies() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void BookApiRoutes::releaseReplies() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

TestApiServer::Reply BookApiRoutes::page(const std::vector<json>& all, const Request& r) const {
  const std::string current = queryValue(r.path, "current"), size = queryValue(r.path, "pageSize");
  const std::size_t n = current.empty() ? 1 : std::stoul(current), per = size.empty() ? 100 : std::stoul(size);
  json data = json::array();
  for (std::size_t i = (n - 1) * per; i < all.size() && i < n * per; ++i) data.push_back(all[i]);
  return {200, json{{"total", all.size()}, {"data", data}}.dump()};
}

BookApiRoutes::Book* BookApiRoutes::find(const std::string& guid) {
  auto it = books_.find(guid);
  return it == books_.end() ? nullptr : &it->second;
}

void BookApiRoutes::routeBook(const std::string& guid) {
  // Each handler finds its book again: the test may add books meanwhile.
  auto on = [this, guid](const char* method, const std::string& prefix, std::function<Reply(Book&, const json&)> fn) {
    api_.handle(method, prefix + guid, [this, guid, fn](const Request& r) -> Reply {
      auto lock = admit();
      if (!authorized(r)) return kUnauthorized;
      Book* b = find(guid);
      if (!b) return {200, R"({"error":"no such address book"})"};
      return fn(*b, bodyOf(r));
    });
  };
  auto writable = [](const Book& b) { return b.profile.guid == kPersonalGuid || b.profile.rule >= 2; };
  const Reply denied{200, R"({"error":"No permission"})"};
  on("POST", "/api/ab/tags/", [](Book& b, const json&) -> Reply { return {200, json(b.tags).dump()}; });
  on("POST", "/api/ab/peer/add/", [this, writable, denied](Book& b, const json& p) -> Reply {
    if (!writable(b)) return denied;
    if (maxPeers_ > 0 && static_cast<int>(b.peers.size()) >= maxPeers_) return {200, R"({"error":"exceed_max_devices"})"};
    if (std::any_of(b.peers.begin(), b.peers.end(), [&](const json& q) { return idOf(q) == idOf(p); })) {
      return {200, R"({"error":"Peer already exists"})"};
    }
    b.peers.push_back(p);
    return {200, ""};
  });
  on("PUT", "/api/ab/peer/update/", [writable, denied](Book& b, const json& change) -> Reply {
    if (!writable(b)) return denied;
    for (auto& q : b.peers) {
      if (idOf(q) != idOf(change)) continue;
      for (const auto& [k, v] : change.items()) q[k] = v;
      return {200, ""};
    }
    return {200, R"({"error":"Peer not found"})"};
  });
  on("DELETE", "/api/ab/peer/", [writable, denied](Book& b, const json& ids) -> Reply {
    if (!writable(b)) return denied;
    std::erase_if(b.peers, [&](const json& q) { return std::find(ids.begin(), ids.end(), json(idOf(q))) != ids.end(); });
    return {200, ""};
  });
  on("POST", "/api/ab/tag/add/", [writable, denied](Book& b, const json& t) -> Reply {
    if (!writable(b)) return denied;
    b.tags.push_back(t);
    return {200, ""};
  });
  on("PUT", "/api/ab/tag/rename/", [writable, denied](Book& b, const json& t) -> Reply {
    if (!writable(b)) return denied;
    for (auto& tag : b.tags) {
      if (tag["name"] == t["old"]) tag["name"] = t["new"];
    }
    for (auto& q : b.peers) {
      if (!q.contains("tags")) continue;
      for (auto& name : q["tags"]) {
        if (name == t["old"]) name = t["new"];
      }
    }
    return {200, ""};
  });
  on("PUT", "/api/ab/tag/update/", [writable, denied](Book& b, const json& t) -> Reply {
    if (!writable(b)) return denied;
    for (auto& tag : b.tags) {
      if (tag["name"] == t["name"]) tag["color"] = t["color"];
    }
    return {200, ""};
  });
  on("DELETE", "/api/ab/tag/", [writable, denied](Book& b, const json& names) -> Reply {
    if (!writable(b)) return denied;
    std::erase_if(b.tags, [&](const json& tag) { return std::find(names.begin(), names.end(), tag["name"]) != names.end(); });
    return {200, ""};
  });
}

void BookApiRoutes::setToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

void BookApiRoutes::setMaxPeersPerBook(int n) {
  std::lock_guard lock(mu_);
  maxPeers_ = n;
}

void BookApiRoutes::addShared(const SharedBook& book) {
  {
    std::lock_guard lock(mu_);
    books_[book.guid].profile = book;
    order_.push_back(book.guid);
  }
  routeBook(book.guid);
}

void BookApiRoutes::addPeer(const std::string& guid, const json& peer) {
  std::lock_guard lock(mu_);
  books_[guid].peers.push_back(peer);
}

void BookApiRoutes::addTag(const std::string& guid, const std::string& name, std::int64_t color) {
  std::lock_guard lock(mu_);
  books_[guid].tags.push_back({{"name", name}, {"color", color}});
}

json BookApiRoutes::peers(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(guid);
  return it == books_.end() ? json::array() : json(it->second.peers);
}

json BookApiRoutes::tags(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto it = books_.find(guid);
  return it == books_.end() ? json::array() : json(it->second.tags);
}

json BookApiRoutes::legacyDocument() const {
  std::lock_guard lock(mu_);
  return legacyData_.empty() ? json() : json::parse(legacyData_);
}

void BookApiRoutes::setLegacyDocument(const json& doc) {
  std::lock_guard lock(mu_);
  legacyData_ = doc.dump();
}

void BookApiRoutes::addUser(const json& user) {
  std::lock_guard lock(mu_);
  users_.push_back(user);
}

void BookApiRoutes::addGroupPeer(const json& peer) {
  std::lock_guard lock(mu_);
  groupPeers_.push_back(peer);
}

void BookApiRoutes::addDeviceGroup(const std::string& name) {
  std::lock_guard lock(mu_);
  deviceGroups_.push_back({{"name", name}});
}

void BookApiRoutes::setUsersError(const std::string& error) {
  std::lock_guard lock(mu_);
  usersError_ = error;
}

}  // namespace testsupport
