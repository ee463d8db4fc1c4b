// The account's address books, users, device groups and peers on the test
// API server: a small store that answers the routes the UI's account models
// use, so tests drive them with the real HTTP service over loopback.
//
// A server of the per-item interface (the default) keeps a personal book and
// shared books with their peers and tags and applies the edits it gets; a
// legacy server answers 404 to "/api/ab/personal" and keeps one whole-book
// document, sent gzip-compressed when asked. Every route answers 401
// {"error": "Invalid token"} to a bearer token other than `token`.
//
//   testsupport::TestApiServer api;
//   testsupport::BookApiRoutes books(api, "tok");
//   books.addShared({"g2", "Team", "bob", 2});
//   books.addPeer("gp", {{"id", "123456789"}});
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_api_server.h"

namespace testsupport {

class BookApiRoutes {
 public:
  struct SharedBook {
    std::string guid, name, owner;
    int rule = 1;
    nlohmann::json info = nullptr;
  };

  BookApiRoutes(TestApiServer& api, std::string token, bool legacy = false);

  void setToken(const std::string& token);
  // Takes the tokens this check accepts in place of the one token (the
  // account routes' issued ones, say).
  void setTokenCheck(std::function<bool(const std::string&)> valid);
  // A slow server: while held, every request of these routes waits (on the
  // server's one thread, so the other routes wait too) until released.
  void holdReplies();
  void releaseReplies();
  void setMaxPeersPerBook(int n);
  void addShared(const SharedBook& book);
  void addPeer(const std::string& guid, const nlohmann::json& peer);
  void addTag(const std::string& guid, const std::string& name, std::int64_t color);
  // The book's peers and tags as the server holds them now.
  nlohmann::json peers(const std::string& guid) const;
  nlohmann::json tags(const std::string& guid) const;
  // The legacy document (decoded from its "data" text); null when none.
  nlohmann::json legacyDocument() const;
  void setLegacyDocument(const nlohmann::json& doc);

  // The group tab's lists ("/api/users", "/api/peers", "/api/device-group/accessible").
  void addUser(const nlohmann::json& user);
  void addGroupPeer(const nlohmann::json& peer);
  void addDeviceGroup(const std::string& name);
  // Answers "/api/users" with this error instead.
  void setUsersError(const std::string& error);

  static constexpr const char* kPersonalGuid = "gp";

 private:
  struct Book {
    SharedBook profile;
    std::vector<nlohmann::json> peers, tags;
  };
  using Reply = TestApiServer::Reply;
  using Request = TestApiServer::Request;

  void routeBook(const std::string& guid);
  bool authorized(const Request& r) const;  // with mu_ held
  // The store's lock, once the replies are no longer held.
  std::unique_lock<std::mutex> admit();
  Reply page(const std::vector<nlohmann::json>& all, const Request& r) const;
  Book* find(const std::string& guid);

  TestApiServer& api_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::string token_;
  std::function<bool(const std::string&)> tokenCheck_;
  bool legacy_;
  int maxPeers_ = 0;
  std::vector<std::string> order_;  // shared books in server order
  std::map<std::string, Book> books_;
  std::string legacyData_;  // the "data" text; empty when none
  std::vector<nlohmann::json> users_, groupPeers_, deviceGroups_;
  std::string usersError_;
};

// The query member of a request path ("/p?current=2&ab=g" → "2" for "current"), decoded.
std::string queryValue(const std::string& pathWithQuery, const std::string& key);
// A gzip stream of `text`.
std::string gzipText(const std::string& text);

}  // namespace testsupport
