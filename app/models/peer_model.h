// The peer record and the list models behind the peer tabs: recent
// sessions, favourites, discovered peers, the address book and the group
// devices. A list is replaced whole by its load event and keeps each peer's
// online flag current from the answers to online queries.
//
// Also here: the filter and sort of a peers view (matchPeer, matchPeers),
// pure functions so that the views and the tests share them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/peer_core.h"

namespace app::models {

struct Peer {
  std::string id, hash, password, username, hostname, platform, alias;
  std::vector<std::string> tags;
  bool forceAlwaysRelay = false;
  std::string rdpPort, rdpUsername, loginName, device_group_name, note;
  std::optional<bool> same_server;
  // Known only to the UI: never in the JSON form, false on every record read.
  bool online = false;

  // Reads the JSON record: absent or null members give empty values; a text
  // member, "tags" or "same_server" of another type throws (the caller's
  // operation fails). "forceAlwaysRelay" is on only for the text "true"; a
  // "note" that is not a text reads as empty.
  static Peer fromJson(const nlohmann::json& j);
  // The full form: the 15 keys in their fixed order, never `online`.
  nlohmann::ordered_json toJson() const;
  // The address-book form: id, username, hostname, platform, alias, tags,
  // and the hash when asked.
  nlohmann::ordered_json toCustomJson(bool includingHash) const;
  // The group cache's form (six keys; the login name as "login_name").
  nlohmann::ordered_json toGroupCacheJson() const;
  static Peer fromGroupCacheJson(const nlohmann::json& j);
  // An independent copy, the online flag included.
  static Peer copy(const Peer& p) { return p; }
  // The alias when set, else the id.
  const std::string& getId() const { return alias.empty() ? id : alias; }
};
using PeerList = std::vector<Peer>;

// Decodes a load event's "peers" text: the empty text and any error give an
// empty list (the error is logged as "peers(): " + error).
PeerList decodePeers(const std::string& text);
// Splits at "," (empty parts kept as the text gives them).
std::vector<std::string> splitIds(const std::string& text);

enum class UpdateEvent { load, online };

// One peer list. The list supplier, when given, is the owner's list: the
// online flags this model sets land on the owner's records.
class Peers : public ChangeNotifier {
 public:
  using InitPeers = std::function<PeerList*()>;

  Peers(EventRegistry& registry, std::string name, std::string loadEvent, InitPeers getInitPeers = {});
  // The handlers stay for the model's life; a model that goes before its
  // registry takes the ones it registered with it.
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const std::string& name() const { return name_; }
  const std::string& loadEvent() const { return loadEvent_; }
  const PeerList& peers() const { return *peers_; }
  const std::vector<std::string>& ids() const { return ids_; }
  UpdateEvent event() const { return event_; }

  // The two handlers (public for the registry; tests post through it).
  // A load event without "peers" for a model without a supplier throws
  // before anything changes.
  void onLoad(const PeerEvent& evt);
  void onOnlines(const PeerEvent& evt);

 private:
  EventRegistry& registry_;
  bool ownsOnlines_ = false, ownsLoad_ = false;
  std::string name_, loadEvent_;
  InitPeers getInitPeers_;
  PeerList own_;
  PeerList* peers_ = &own_;
  std::vector<std::string> ids_;
  UpdateEvent event_ = UpdateEvent::load;
};

// ---- filter and sort of a peers view ------------------------------------------------

inline constexpr const char* kPeerSortTypes[] = {"Remote ID", "Remote Host", "Username", "Status"};
bool isPeerSortType(std::string_view s);

enum class PeerTabIndex { recent = 0, fav = 1, lan = 2, ab = 3, group = 4 };

// The card layouts: big cards, compact tiles, one compact row per line.
enum class PeerUiType { grid = 0, tile = 1, list = 2 };
// The stored "peer-card-ui-type": 0 grid, 1 tile, any other number list;
// an empty or non-numeric text keeps `fallback`.
PeerUiType peerUiTypeFromOption(const std::string& text, PeerUiType fallback = PeerUiType::grid);

// Whether the peer matches the lower-cased search text: id, host name, user
// name or alias contain it; on the address-book and group tabs the note too.
bool matchPeer(const std::string& lowerSearch, const Peer& p, PeerTabIndex tab);
// The peers to show, in display order: filtered by `filter` (when given),
// sorted by `sort` (the recent tab keeps the core's order; an unknown sort
// counts as "Remote ID"), then matched by the trimmed, lower-cased search
// text, and cut to the first `limit` (1000 in the views).
PeerList matchPeers(const PeerList& peers, PeerTabIndex tab, const std::string& search, const std::string& sort,
                    const std::function<bool(const Peer&)>& filter = {}, std::size_t limit = 1000);

std::string toLower(std::string_view s);

// ---- connecting and the card menus ---------------------------------------------------

// What the connect entry is asked to open. The administrator terminal is a
// flag of the request (and of the session's start argument), never a process
// variable: a request that ends in an existing tab must not leave it behind
// for the next plain terminal.
struct ConnectRequest {
  std::string id;
  bool isFileTransfer = false, isViewCamera = false, isTerminal = false, isTcpTunneling = false, isRDP = false;
  bool isTerminalRunAsAdmin = false;
  std::string loginMethod;  // "request-approval" or empty
  std::string password;
  bool isSharedPassword = false;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};
// The ID as typed, without white space.
std::string trimID(std::string_view id);

enum class MenuAction {
  connect, transferFile, viewCamera, terminal, terminalAdmin, tcpTunneling,
  requestApproval,  // a sub-menu of the same session kinds
  forceAlwaysRelay,  // a switch
  rename, forgetPassword, addFav, removeFav, addToAb, wol, remove, divider,
  existIn,  // the address books that hold the peer
  sharedPassword, editTag, editNote  // address-book cards
};
struct MenuEntry {
  MenuAction action;
  std::string label;  // translation key
  std::vector<MenuEntry> submenu;
  std::string loginMethod;
  std::string suffix;  // shown untranslated after the label: " (beta)", " <id>"
};
struct CardMenuContext {
  bool isFavorite = false;     // the peer's id is in the favourites
  bool hasPassword = false;    // the core keeps a password for it
  bool loggedIn = false;
  // The current address book (address-book cards): may it be written, is it
  // the user's own, has it tags, and may another book take the peer.
  bool bookCanWrite = false, bookPersonal = false, bookHasTags = false, otherBookWritable = false;
};
// The connection block: desktop, file transfer, camera, terminal, the
// administrator terminal (Windows peers), TCP tunneling (not Android), a
// divider, "Request approval" and "Always connect via relay".
std::vector<MenuEntry> connectionMenuEntries(const Peer& peer);
// The whole menu of a peer's card. Address-book cards offer the book's edits
// by its write right; group cards the connection block and, signed in,
// "Add to address book".
std::vector<MenuEntry> peerCardMenu(PeerTabIndex tab, const Peer& peer, const CardMenuContext& ctx);
// The request a menu entry makes for the peer.
ConnectRequest requestFor(MenuAction action, const std::string& id, const std::string& loginMethod = "");

}  // namespace app::models
