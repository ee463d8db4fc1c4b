// The address books of the signed-in account: the personal book and the
// books shared with the user on a server with the per-item interface, or the
// one legacy book on a server that keeps the book as a whole document. The
// model pulls them, keeps the current one, caches the personal and current
// books in the core between runs, feeds the address-book tab's list, sends
// every edit of the views to the right book, and (in the main window) brings
// the current book up to date with the peers of recent sessions.
//
// Everything runs on the UI loop; the guards against running twice are plain
// flags. No operation throws to its caller: failures become error texts,
// red toasts and answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/account_context.h"
#include "models/peer_model.h"
#include "models/http_service.h"

namespace app::models {

using Argb = std::uint32_t;
inline constexpr Argb kUntaggedColor = 0xFF7A1C2C;
inline constexpr const char* kUntagged = "Untagged";
inline constexpr const char* kPersonalBook = "My address book";
inline constexpr const char* kLegacyBook = "Legacy address book";
inline constexpr const char* kPlaceholderBook = "dummpy";

// A text's colour: its hash (x31 over UTF-16 units) in the low 24 bits, the
// top green bit cleared, under `alpha`.
Argb str2color(const std::string& text, std::uint8_t alpha = 0xFF);
// A tag's colour: a named colour for the names "red" ... "yellow", else one
// of twelve by the sum of the name's UTF-16 units, moved to the first one
// not in `used` when taken.
Argb str2color2(const std::string& tag, const std::vector<Argb>& used);

// Whether a peer with `peerTags` is listed under the selected tags.
bool hitTag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection);

// ---- replies of the API server ------------------------------------------------------------

// The body (as decode_http_response gives it) as a JSON object (list);
// throws the error text: the body itself
// when shorter than 128 characters, else the decoder's text, prefixed by
// "HTTP <status>, " unless the status is 200.
nlohmann::json jsonDecodeRespMap(const std::string& body, int status);
nlohmann::json jsonDecodeRespList(const std::string& body, int status);
// An integer member of a reply, clamped to int; anything else throws a type error.
int replyInt(const nlohmann::json& v, const char* what);
// The error of an edit's reply, empty on success (status 200, empty body).
std::string jsonDecodeActionResp(const http::Response& r);

// ---- books -------------------------------------------------------------------------------

// The user's permission on a shared book.
enum class ShareRule { read = 1, readWrite = 2, fullControl = 3 };
// "Read-only", "Read/Write", "Full Control" (translated); other values as digits.
std::string shareRuleDesc(int rule, const std::function<std::string(const std::string&)>& translate);

struct AbProfile {
  std::string guid, name, owner;
  nlohmann::json info;  // null when none
  int rule = 1;
  // A profile object of the server: a member of the wrong type throws.
  static AbProfile fromJson(const nlohmann::json& j);
};

enum class ForcePullAb { listAndCurrent, current };

class AbModel;

// What every kind of book has and does. Books live in shared pointers: an
// operation keeps its book alive across its waits even when a pull drops it.
class BaseAb : public std::enable_shared_from_this<BaseAb> {
 public:
  explicit BaseAb(AbModel& model) : model_(model) {}
  virtual ~BaseAb() = default;
  BaseAb(const BaseAb&) = delete;
  BaseAb& operator=(const BaseAb&) = delete;

  PeerList peers;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> tagColors;
  std::vector<std::string> selectedTags;
  std::string pullError, pushError;
  bool loading = false, pulling = false, initialized = false;

  virtual std::string name() const = 0;
  virtual bool canWrite() const = 0;
  virtual bool isPlaceholder() const { return false; }
  virtual bool isLegacy() const { return false; }
  bool isPersonal() const;

  virtual Task<void> syncFromRecent(PeerList recent) = 0;
  virtual Task<bool> deleteTag(std::string tag) = 0;
  virtual Task<bool> setTagColor(std::string tag, Argb color) = 0;
  virtual Task<bool> renameTag(std::string oldName, std::string newName) = 0;
  virtual Task<bool> addTags(std::vector<std::string> tags, std::map<std::string, Argb> colors) = 0;
  virtual Task<bool> deletePeers(std::vector<std::string> ids) = 0;
  virtual Task<bool> changeSharedPassword(std::string id, std::string password) = 0;
  virtual Task<bool> changeNote(std::string id, std::string note) = 0;
  virtual Task<bool> changeAlias(std::string alias, std::string id) = 0;
  virtual Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tags) = 0;
  // The error text, or none when every peer was added.
  virtual Task<std::optional<std::string>> addPeers(std::vector<nlohmann::json> peerMaps) = 0;
  virtual Task<bool> changePersonalHashPassword(std::string id, std::string hash) = 0;

  // One pull at a time (a second one is dropped); `initialized` tells
  // whether the last one read the book.
  Task<void> pullAb(bool quiet);
  // Keeps only the map's tags that this book has ("tags" dropped when it is
  // not a list).
  void removeNonExistentTags(nlohmann::json& peerMap) const;
  bool tagContainBy(const std::string& tag) const;
  std::vector<Argb> colorValues() const;
  // Gives every tag without a colour one, in tag order.
  void fillTagColors();

 protected:
  virtual Task<bool> pullAbImpl(bool quiet) = 0;
  AbModel& model_;
};

// A book of the per-item interface (personal or shared).
class Ab : public BaseAb {
 public:
  Ab(AbModel& model, AbProfile profile, bool personal)
      : BaseAb(model), profile(std::move(profile)), personal(personal) {}

  AbProfile profile;
  const bool personal;
  void setSharedProfile(AbProfile p) { profile = std::move(p); }

  std::string name() const override { return personal ? kPersonalBook : profile.name; }
  bool canWrite() const override { return personal || profile.rule == 2 || profile.rule == 3; }
  Task<void> syncFromRecent(PeerList recent) override;
  Task<bool> deleteTag(std::string tag) override;
  Task<bool> setTagColor(std::string tag, Argb color) override;
  Task<bool> renameTag(std::string oldName, std::string newName) override;
  Task<bool> addTags(std::vector<std::string> tags, std::map<std::string, Argb> colors) override;
  Task<bool> deletePeers(std::vector<std::string> ids) override;
  Task<bool> changeSharedPassword(std::string id, std::string password) override;
  Task<bool> changeNote(std::string id, std::string note) override;
  Task<bool> changeAlias(std::string alias, std::string id) override;
  Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tags) override;
  Task<std::optional<std::string>> addPeers(std::vector<nlohmann::json> peerMaps) override;
  Task<bool> changePersonalHashPassword(std::string id, std::string hash) override;

 protected:
  Task<bool> pullAbImpl(bool quiet) override;

 private:
  Task<bool> fetchPeers(PeerList& out, bool quiet);
  Task<bool> fetchTags(std::vector<std::pair<std::string, std::int64_t>>& out, bool quiet);
  void setFetchError(const std::string& error, int status, bool quiet);
  // One edit request; false (after a red toast or a log line) on failure.
  Task<bool> edit(http::HttpMethod method, std::string path, nlohmann::json body, std::string logPrefix);
  std::string url(const std::string& path) const;
};

// The whole-book document of an older server.
class LegacyAb : public BaseAb {
 public:
  explicit LegacyAb(AbModel& model) : BaseAb(model) {}
  std::string name() const override { return kLegacyBook; }
  bool canWrite() const override { return true; }
  bool isLegacy() const override { return true; }

  Task<bool> pushAb(bool toastIfFail = true, bool toastIfSucc = true);
  Task<void> syncFromRecent(PeerList recent) override;
  Task<bool> deleteTag(std::string tag) override;
  Task<bool> setTagColor(std::string tag, Argb color) override;
  Task<bool> renameTag(std::string oldName, std::string newName) override;
  Task<bool> addTags(std::vector<std::string> tags, std::map<std::string, Argb> colors) override;
  Task<bool> deletePeers(std::vector<std::string> ids) override;
  // The document has no notes nor shared passwords: nothing changes.
  Task<bool> changeSharedPassword(std::string, std::string) override { return Task<bool>::ready(false); }
  Task<bool> changeNote(std::string, std::string) override { return Task<bool>::ready(false); }
  Task<bool> changeAlias(std::string alias, std::string id) override;
  Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tags) override;
  Task<std::optional<std::string>> addPeers(std::vector<nlohmann::json> peerMaps) override;
  Task<bool> changePersonalHashPassword(std::string id, std::string hash) override;

  // The document's rebuild and its form for the upload.
  void deserialize(const nlohmann::json& doc);
  nlohmann::ordered_json serialize();

 protected:
  Task<bool> pullAbImpl(bool quiet) override;
};

// The current book while no book has the current name: holds and does nothing.
class DummyAb : public BaseAb {
 public:
  explicit DummyAb(AbModel& model) : BaseAb(model) {}
  std::string name() const override { return kPlaceholderBook; }
  bool canWrite() const override { return false; }
  bool isPlaceholder() const override { return true; }
  Task<void> syncFromRecent(PeerList) override { return Task<void>::ready({}); }
  Task<bool> deleteTag(std::string) override { return no(); }
  Task<bool> setTagColor(std::string, Argb) override { return no(); }
  Task<bool> renameTag(std::string, std::string) override { return no(); }
  Task<bool> addTags(std::vector<std::string>, std::map<std::string, Argb>) override { return no(); }
  Task<bool> deletePeers(std::vector<std::string>) override { return no(); }
  Task<bool> changeSharedPassword(std::string, std::string) override { return no(); }
  Task<bool> changeNote(std::string, std::string) override { return no(); }
  Task<bool> changeAlias(std::string, std::string) override { return no(); }
  Task<bool> changeTagForPeers(std::vector<std::string>, std::vector<std::string>) override { return no(); }
  Task<std::optional<std::string>> addPeers(std::vector<nlohmann::json>) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>(kPlaceholderBook));
  }
  Task<bool> changePersonalHashPassword(std::string, std::string) override { return no(); }

 protected:
  Task<bool> pullAbImpl(bool) override { return no(); }

 private:
  static Task<bool> no() { return Task<bool>::ready(false); }
};

// ---- the model ---------------------------------------------------------------------------

class AbModel : public ChangeNotifier {
 public:
  using Books = std::vector<std::pair<std::string, std::shared_ptr<BaseAb>>>;

  // `mainWindow`: only the main window runs the 500 ms sync with recent
  // sessions. `groupPeers`: the group model's accessible peers (the legacy
  // book completes added peers from them).
  AbModel(CoreApi& core, EventRegistry& registry, http::HttpService& http, AccountContext& account, Scheduler& sched,
          const PeerList& groupPeers, bool mainWindow);
  ~AbModel();
  AbModel(const AbModel&) = delete;
  AbModel& operator=(const AbModel&) = delete;

  Books books;  // in insertion order
  std::string currentName;
  std::string listPullError;
  std::optional<std::string> personalGuid;
  bool legacyMode = false;
  bool sortTags = false;
  bool filterByIntersection = false;
  bool syncAllFromRecent = true;
  bool syncRunning = false;
  std::int64_t syncTick = 0;
  bool listReady = false;
  bool pulledOnce = false;
  int maxPeersPerBook = 0;
  // The current book while no book has the current name.
  const std::shared_ptr<DummyAb> placeholderBook;

 private:
  // The books whose peer lists the tab's list points at now and pointed at
  // before (it reads the old one's online marks when it reloads): kept alive
  // though a pull or a reset drops them.
  std::shared_ptr<BaseAb> shownBook_, shownBefore_;

 public:
  // The address-book tab's list: the current book's peers.
  Peers peersModel;

  // ---- pulls, the current book and the cache
  Task<void> pullAb(std::optional<ForcePullAb> force = std::nullopt);
  Task<void> reset();
  Task<void> loadCache();
  Task<void> setCurrentName(std::string name);
  void trySetCurrentToLast();
  BaseAb& current();
  const BaseAb& current() const;
  std::shared_ptr<BaseAb> book(const std::string& name) const;
  std::string abPullError() const;
  bool currentAbEmpty() const;
  bool currentCanWrite() const { return current().canWrite(); }
  bool currentIsPersonal() const { return current().isPersonal(); }
  void addPeerUpdateListener(std::function<void()> fn) { peerUpdateListeners_["AllPeersLoader"] = std::move(fn); }
  void removePeerUpdateListener() { peerUpdateListeners_.erase("AllPeersLoader"); }

  // ---- edits
  Task<std::optional<std::string>> addIdToCurrent(std::string id, std::string alias, std::string password,
                                                  std::vector<std::string> tags, std::string note);
  Task<std::optional<std::string>> addPeersTo(std::vector<nlohmann::json> peerMaps, std::string name);
  Task<bool> addTags(std::vector<std::string> tags);
  Task<bool> deleteTag(std::string tag);
  Task<bool> setTagColor(std::string tag, Argb color);
  Task<bool> renameTag(std::string oldName, std::string newName);
  Task<bool> changeNote(std::string id, std::string note);
  Task<bool> changeSharedPassword(std::string bookName, std::string id, std::string password);
  Task<bool> changePersonalHashPassword(std::string id, std::string hash);
  Task<bool> deletePeers(std::vector<std::string> ids);
  Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tags);
  Task<bool> changeAlias(std::string alias, std::string id);
  Task<void> pullNonLegacyAfterChange(std::optional<std::string> name = std::nullopt);
  // A red "exceed_max_devices" toast and true when the current book is full.
  bool isCurrentAbFull();
  void setShouldAsync(bool on);

  // ---- queries on what is in memory
  const Peer* find(const std::string& id) const;
  bool idContainByCurrent(const std::string& id) const { return find(id) != nullptr; }
  std::vector<std::string> idExistIn(const std::string& id) const;
  std::vector<std::string> getPeerTags(const std::string& id) const;
  std::optional<std::string> getdefaultSharedPassword() const;
  std::string translatedName(const std::string& name) const;
  std::vector<std::string> addressBookNames() const;
  PeerList allPeers() const;
  std::vector<std::string> addressBooksCanWrite() const;
  std::string getPeerNote(const std::string& id) const;
  void clearPullErrors();
  void unsetSelectedTags();

  // ---- the tag panel and the cards
  // "Untagged" then the current book's tags (sorted when asked).
  std::vector<std::string> tagPanel() const;
  const std::vector<std::string>& selectedTags() const { return current().selectedTags; }
  void toggleTag(const std::string& tag);
  bool listed(const Peer& p) const { return hitTag(selectedTags(), p.tags, filterByIntersection); }
  Argb getCurrentAbTagColor(const std::string& tag) const;
  // The dots of a tagged peer: the colours of its first 25 tags.
  std::vector<Argb> tagDotColors(const std::vector<std::string>& tags) const;
  // A connection from an address-book card: a shared book hands over the
  // entry's shared password (else the book's default one) and marks it
  // shared; the personal and legacy books hand over none.
  void applySharedPassword(const Peer& peer, ConnectRequest& request) const;

  // ---- what the books use
  CoreApi& core() { return core_; }
  http::HttpService& http() { return http_; }
  AccountContext& account() { return account_; }
  const PeerList& groupPeers() const { return groupPeers_; }
  Task<std::string> apiServer() { return core_.mainGetApiServer(); }
  http::Headers headers(bool emptyBody) const;
  std::string tr(const std::string& text) const { return account_.translate(text); }
  void refreshTab();
  void saveCache();
  void callbackPeerUpdate();
  void setListPullError(const std::string& error, bool quiet, int statusCode);
  bool isCurrent(const BaseAb& b) const { return &current() == &b; }
  // The document the cache keeps.
  nlohmann::ordered_json cacheDocument() const;

 private:
  Task<void> pullAbInner(std::optional<ForcePullAb> force, bool quiet);
  // One POST of the book list's requests: the decoded reply, or none on a
  // 404 (logged as `on404`: the server lacks that interface). Fails with the
  // server's error or "HTTP <status>"; `status` is the reply's.
  Task<std::optional<nlohmann::json>> postForList(std::string path, std::string on404, int* status);
  // An edit of the current book, then what every edit does after it: the
  // book pulled again from a per-item server, the tab refreshed and the
  // cache stored when asked.
  Task<bool> editCurrent(std::function<Task<bool>(BaseAb&)> edit, bool refresh, bool save);
  Task<bool> getPersonalAbGuid(bool quiet);
  Task<bool> getAbSettings(bool quiet);
  Task<bool> getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet);
  void deserializeCache(const nlohmann::json& doc);
  void resetInMemory();
  void onSyncTick();
  Task<void> syncFromRecentLocked();
  Task<PeerList> getRecentPeers();
  std::shared_ptr<BaseAb> currentPtr() const;

  CoreApi& core_;
  EventRegistry& registry_;
  http::HttpService& http_;
  AccountContext& account_;
  Scheduler& sched_;
  const PeerList& groupPeers_;
  std::map<std::string, std::function<void()>> peerUpdateListeners_;
  bool cacheLoadOnce_ = false;
  bool listPulling_ = false;
  Scheduler::TimerId syncTimer_ = 0;
  // The core's offer of a remembered password hash, taken in the main window.
  static constexpr const char* kHashEvent = "sync_peer_hash_password_to_personal_ab";
  bool hashHandler_ = false;
};

// ---- what the address-book tab offers ----------------------------------------------------

// The book selector's items: the personal book first, then (when others
// follow) an empty name standing for the divider, then the others sorted
// without regard to case.
std::vector<std::string> bookSelectorItems(std::vector<std::string> names);
// Whether the open book list keeps a book while `typed` is in its search
// field: its name, or the name it is shown by, holds the text without regard
// to case (every book for an empty text).
bool bookMatchesSearch(const std::string& name, const std::string& shown, const std::string& typed);
// The add-tag dialog's text split at white space, commas and semicolons
// (empty pieces dropped; empty for a blank text).
std::vector<std::string> splitTagInput(const std::string& text);
// The toast that refuses a piece naming the pseudo tag (as typed or as
// translated), or none when every piece may be a tag.
std::optional<std::string> refusedTagName(const std::vector<std::string>& pieces, const std::string& translatedUntagged);

// The rename check of a tag chip: the typed text trimmed, and the error
// "Can not be empty" for a blank text or "Already exists" for another tag
// of the book.
struct TagRename {
  std::string name;
  std::optional<std::string> error;
};
TagRename checkTagRename(const std::vector<std::string>& tags, const std::string& oldName, const std::string& text);
// Whether a chip has its rename, colour and delete menu: a real tag of a
// book the user may change.
bool tagChipHasMenu(const AbModel& ab, const std::string& tag);

enum class AbMenuItem { addId, addTag, unselectAllTags, sortTags, syncWithRecent, filterByIntersection, divider, webConsole };
// The tag menu of the current book: editing entries only with the write
// right; "Sort tags" only for the legacy book; the web console only on a
// server of the per-item interface.
std::vector<AbMenuItem> abTagMenu(const AbModel& ab);
// The menu text of an entry (a translation key).
const char* abMenuText(AbMenuItem item);

// "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection" are "Y".
bool shouldSyncAb(CoreApi& core);
bool shouldSortTags(CoreApi& core);
bool filterAbTagByIntersection(CoreApi& core);

}  // namespace app::models
