// The connection manager's model: the incoming connections of this machine
// as `Client` records with one tab each, kept in step with the core's list
// through the "cm" events and a 500 ms poll; the window's visibility (shown
// while a connection is listed, minimised a while after a login, hidden
// without one, closed after a run of empty polls); the owner's login answer;
// and the click guard that keeps the remote peer's own mouse from pressing
// the window's buttons.
//
// No widgets here: the core is reached through `CoreApi` and the window
// through `CmWindowOps`, which the views implement over the bridge and the
// window host, and tests replace. Everything runs on the window's GLib loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/audio_input.h"
#include "models/tab_controller.h"
#include "vexo_common/permissions.h"

namespace app::models {

// The controlling side's own conversation.
inline constexpr int clientModeID = -1;

// One conversation: equal for the same peer and side whatever the
// connection id, so a reconnecting peer keeps its conversation.
struct MessageKey {
  std::string peerId;
  int connId = -2;
  bool isOut() const { return connId == clientModeID; }
  bool operator==(const MessageKey& o) const { return peerId == o.peerId && isOut() == o.isOut(); }
};
struct MessageKeyHash {
  std::size_t operator()(const MessageKey& k) const;
};

// What the model hands on to its siblings in the same container from the
// "cm" stream (each may be absent): the chat gets the peers' messages and a
// reconnected peer's new connection id, the file log the transfer lines.
class CmChatSide {
 public:
  virtual ~CmChatSide() = default;
  // `size`: the size the peer's text had when `text` is only its start;
  // `dropped`: how many of the peer's messages the host dropped before it
  // (an empty `text` carries that count alone).
  virtual Task<void> receive(int connId, std::string text, std::size_t size, std::uint64_t dropped) = 0;
  virtual void updateConnIdOfKey(const MessageKey& key) = 0;
};
class CmFileLogSide {
 public:
  virtual ~CmFileLogSide() = default;
  virtual void onFileTransferLog(const nlohmann::json& event) = 0;
};

// ---- the local service as both windows read it ----------------------------------------------

// The stored verification method as the windows use it: one of the three
// known methods, any other value (the empty text included)
// "use-both-passwords".
std::string verificationMethod(const std::string& stored);

// This machine's ID and the options of the approval and the password board,
// read one way for the main window's home page and the connection manager.
// Each field notifies only when it changes.
class LocalServiceModel {
 public:
  // `core` must outlive the model. With `showsPassword` (the home page) the
  // one-time password is read and renewed too; without it only the approval
  // mode is read (the connection manager shows no password).
  LocalServiceModel(CoreApi& core, bool showsPassword) : core_(core), showsPassword_(showsPassword) {}
  virtual ~LocalServiceModel() = default;
  LocalServiceModel(const LocalServiceModel&) = delete;
  LocalServiceModel& operator=(const LocalServiceModel&) = delete;

  Observable<std::string> myId{""};  // as the core gives it
  Observable<std::string> id{""};    // in groups of three
  // The temporary password, or "-" while none applies.
  Observable<std::string> password{""};
  Observable<std::string> approveMode{""};
  Observable<std::string> storedVerificationMethod{""};
  std::string verificationMethod() const { return models::verificationMethod(storedVerificationMethod.get()); }

  // Re-reads this machine's ID; true when the core answered.
  Task<bool> fetchID();
  // Re-reads the approval mode and, with a password to show, the temporary
  // password and the options it depends on: "-" while the service is
  // stopped, the method is the permanent password or sessions are accepted
  // by a click; asks the core for a new temporary password when its length
  // option changed from a set value.
  Task<void> updatePasswordModel();

 private:
  CoreApi& core_;
  bool showsPassword_;
  std::optional<std::string> lastLength_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- the core and the window ------------------------------------------------------------

// A synchronous read of the core whose failure counts as the empty text
// (logged).
std::string coreText(Result<std::string> read);

// The connection-manager window as the models move it. Opacity records the
// window's visibility (1 shown, 0 hidden); a minimised window counts as shown.
class CmWindowOps {
 public:
  virtual ~CmWindowOps() = default;
  virtual double opacity() = 0;
  virtual void setOpacity(double value) = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual bool isMinimized() = 0;
  // Gives the window that size at the top-right corner of its screen's work
  // area; finishes when the window manager has applied it.
  virtual Task<void> setSizeAlignment(int width, int height) = 0;
  // Restores a minimised window, shows it, focuses it and raises it.
  virtual void windowOnTop() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Closes the window through its close hook (which ends the process).
  virtual void close() = 0;
};

inline constexpr int kCmWindowWidth = 300;
inline constexpr int kCmWindowWidthWithSidePage = 700;
inline constexpr int kCmWindowHeight = 490;

// Shows and hides the connection-manager window as a whole. The first call
// (isStartup) sets the window up; later calls act only after it, and only
// when they change the visibility.
class CmWindowVisibility {
 public:
  explicit CmWindowVisibility(CmWindowOps& window) : window_(window) {}
  Task<void> showCmWindow(bool isStartup = false);
  Task<void> hideCmWindow(bool isStartup = false);
  bool cmWindowReady() const { return ready_; }

 private:
  CmWindowOps& window_;
  bool ready_ = false;
};

// ---- the client record ----------------------------------------------------------------------

enum class ClientType { remote, file, camera, terminal, portForward };

struct Client {
  int id = 0;
  bool authorized = false;
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isTerminal = false;
  std::string portForward;
  std::string name;
  std::string avatar;
  std::string peerId;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool blockInput = false;
  bool privacyMode = false;
  bool disconnected = false;
  bool fromSwitch = false;
  bool inVoiceCall = false;
  bool incomingVoiceCall = false;
  // Chat messages (and file-log lines) that arrived while out of view.
  std::shared_ptr<Observable<int>> unreadChatCount = std::make_shared<Observable<int>>(0);

  // Reads the core's JSON object; an error names the first missing or
  // mistyped key that rejects the record. "is_terminal" and "avatar" may be
  // missing; a missing "privacy_mode" keeps `previous`'s (false without one).
  static Result<Client> fromJson(const nlohmann::json& j, const Client* previous = nullptr);
  // The 21 keys in the core's order.
  nlohmann::ordered_json toJson() const;
  ClientType type() const;
  std::string tabKey() const { return std::to_string(id); }
};

// The record's field of each right (the names are the host's, "keyboard", ...).
bool Client::*clientPermissionField(vexo_common::Permission p);

// The permission keys of a record by name ("keyboard", ...); none for others.
bool* clientPermission(Client& c, const std::string& name);

// ---- small rules of the window ------------------------------------------------------------

// Connected seconds as HH:MM:SS (hours not wrapped).
std::string formatDurationToTime(std::int64_t seconds);

// The page area at a laid-out width: the card panel's and the side page's
// widths; the side page shows only when the window is wider than 300.
struct CmLayout {
  int cardWidth = 0;
  int sideWidth = 0;
  bool showSide = false;
};
int cmWindowWidthAllowance(int width);
CmLayout cmLayout(int width);

// ---- the card's permission board and control panel ------------------------------------

// One permission tile: the icon's meaning, the label key, the name sent to
// the core (also the record's key).
struct CmPermissionItem {
  std::string icon;
  std::string label;
  std::string name;
};
// The tiles for a client, in order; privacy mode only when the core's list of
// privacy-mode implementations is not "[]". The board shows only for
// connected remote and camera clients (`cmShowsPermissionBoard`).
std::vector<CmPermissionItem> cmPermissionItems(const Client& client, const std::string& privacyModeImpls);
bool cmShowsPermissionBoard(const Client& client);

// The control panel's buttons for the record's state.
enum class CmButton {
  acceptAndElevate,
  accept,
  cancel,
  audioInput,
  stopVoiceCall,
  acceptVoiceCall,
  dismissVoiceCall,
  switchSides,
  elevate,
  disconnect,
  close,
};
class ServerModel;
std::vector<CmButton> cmPanelButtons(const Client& client, ServerModel& server);

// ---- the model ----------------------------------------------------------------------------------

class ServerModel {
 public:
  struct Options {
    // The connection-manager window runs the client steps of the poll.
    bool connectionManager = false;
    // Start the poll (the 500 ms timer and the first synced poll).
    bool poll = true;
    std::function<std::string(const std::string&)> translate{};
  };
  // `window` may be null outside the connection manager.
  ServerModel(CoreApi& core, Scheduler& sched, CmWindowOps* window, Options options);
  ~ServerModel();
  ServerModel(const ServerModel&) = delete;
  ServerModel& operator=(const ServerModel&) = delete;

  // Siblings in the same container (may stay null).
  CmChatSide* chat = nullptr;
  CmFileLogSide* files = nullptr;

  // Fields the views read.
  bool serviceOn = false;
  bool showElevation = false;
  bool cmHidden = false;
  int connectStatus = 0;
  std::string approveMode;
  int emptyClientTicks = 0;
  std::string serverId;
  std::vector<std::shared_ptr<Client>> clients;
  // One tab per client, keyed by the connection id's decimal text.
  DesktopTabController tabController;
  // The index of the tab of that key, -1 when none.
  int tabIndexOf(const std::string& key) const;
  int selectedTab() const;

  // Listeners run after every change the views show.
  Subscription listen(std::function<void()> l) const {
    return revision_.listen([l = std::move(l)](const std::uint64_t&) { l(); });
  }
  void notifyListeners() { revision_.set(revision_.get() + 1); }

  // One round of the poll (the timer runs it every 500 ms).
  Task<void> poll();
  Task<void> startService();
  Task<void> updateClientState();
  Task<void> updatePasswordModel();
  Task<void> fetchID();

  // Event handlers of the "cm" stream; they never throw.
  void addConnection(const nlohmann::json& event);
  void onClientRemove(const nlohmann::json& event);
  void updateVoiceCallState(const nlohmann::json& event);
  void setShowElevation(bool show);
  // Routes one event of the "cm" stream to this model or its siblings by
  // its "name"; false for names it does not know.
  bool handleEvent(const nlohmann::json& event);

  Task<void> sendLoginResponse(std::shared_ptr<Client> client, bool res);
  Task<void> closeAll(bool byOperator = true);
  void jumpTo(int connId);
  std::shared_ptr<Client> findClient(int connId) const;
  int indexOfClient(int connId) const;

  bool hasHiddenTimer() const { return hiddenTimer_.has_value(); }
  // A pointer press or move over the tab view: the window stays up.
  void cancelHiddenTimer();

  // Runs `action` only when the click was the local user's: not within
  // 120 ms after a remote click of any connected peer (or always, with the
  // local option "allow-remote-cm-modification").
  Task<void> checkClickTime(int connId, std::function<void()> action);
  bool allowRemoteCMModification();

  // Window calls the views and siblings use.
  void showWindow();
  void hideWindow();
  void closeWindow();
  void windowToFront();
  void minimizeWindow();
  CmWindowVisibility* visibility() { return visibility_.get(); }
  CmWindowOps* window() { return window_; }
  CoreApi& core() { return core_; }
  Scheduler& scheduler() { return sched_; }
  bool isConnectionManager() const { return options_.connectionManager; }
  std::string tr(const std::string& key) const { return options_.translate ? options_.translate(key) : key; }

 private:
  void addTab(const std::shared_ptr<Client>& client);
  void removeClientAt(int index, bool runHook);
  CoreApi& core_;
  Scheduler& sched_;
  CmWindowOps* window_;
  Options options_;
  LocalServiceModel service_;
  std::unique_ptr<CmWindowVisibility> visibility_;
  Observable<std::uint64_t> revision_;
  std::optional<Timer> hiddenTimer_;
  Timer pollTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
