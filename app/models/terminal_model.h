// The remote terminal's model: one remote shell, told apart within its
// connection by a small terminal id. The model opens the shell through the
// core, draws the shell's output into the terminal view (held back until the
// view has its real size, cut to the newest 8192 characters meanwhile), sends
// what the view produces as input (held until the shell is open), reports
// size changes and closes the shell. OSC 52 clipboard writes are cut out of
// the output on the way and go through the clipboard policy.
//
// All the terminals of one peer in a window travel over one connection (one
// client session): `TerminalConnectionManager` keeps it with a count of the
// pages that use it, and the connection routes the session's
// "terminal_response" events to the model registered under their id.
//
// No widgets: the view is reached through `TerminalEmulator`, the core
// through `CoreApi`; time comes from the Scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/model_records.h"
#include "models/terminal_osc52.h"

namespace app::models {

// The terminal view as the model sees it.
class TerminalEmulator {
 public:
  virtual ~TerminalEmulator() = default;
  virtual int columns() const = 0;
  virtual int rows() const = 0;
  // Draws output bytes (OSC 52 already cut out).
  virtual void write(const std::string& bytes) = 0;
  // The bytes just written are replayed output: answers to the queries in
  // them must not reach the peer. A view that parses later than it is
  // written to drops them itself; one that parses in write() needs nothing
  // (the model drops what comes while it writes).
  virtual void suppressRepliesToLastWrite() {}
  // Set by the model: text the view produces for the remote program (keys,
  // pastes, answers to queries), and its size notices (columns, rows, cell
  // width and height in pixels).
  std::function<void(const std::string&)> onInput;
  std::function<void(int, int, int, int)> onResize;
};

class TerminalModel;

// One peer's shared session as the terminal models see it.
class TerminalConnection {
 public:
  TerminalConnection(std::string peerId, std::string sessionId)
      : peerId_(std::move(peerId)), sessionId_(std::move(sessionId)) {}
  virtual ~TerminalConnection() = default;
  TerminalConnection(const TerminalConnection&) = delete;
  TerminalConnection& operator=(const TerminalConnection&) = delete;

  const std::string& peerId() const { return peerId_; }
  const std::string& sessionId() const { return sessionId_; }
  virtual bool closed() const { return closed_; }
  virtual void close() { closed_ = true; }
  // The session's "clipboard" permission (a missing entry allows it).
  virtual bool clipboardAllowed() const { return true; }
  virtual void dismissDialogs() {}

  void registerTerminalModel(int terminalId, TerminalModel* model);
  void unregisterTerminalModel(int terminalId);
  TerminalModel* terminalModel(int terminalId) const;
  std::vector<int> terminalIds() const;

  // A "terminal_response" event: to the model of its id, else dropped.
  void routeTerminalResponse(const Json& evt);
  // The peer's information arrived (a login or a reconnect): every model
  // opens its shell (again).
  void onPeerInfo();
  // The peer has answered a login of this connection.
  bool loggedIn() const { return loggedIn_; }
  // The connection has shown the user something of the peer: its login's
  // answer or a message box (a question about the host's key, say).
  virtual bool answered() const { return loggedIn_; }
  // A call to the window that shows this connection's tabs (method, JSON
  // text); unset outside a window.
  std::function<void(const std::string&, const std::string&)> callOwnWindow;

 protected:
  bool closed_ = false;

 private:
  std::string peerId_, sessionId_;
  std::map<int, TerminalModel*> models_;
  bool loggedIn_ = false;
};

class TerminalModel {
 public:
  static constexpr std::size_t kMaxBufferedChars = 8192;
  static constexpr Millis kOpenTimeout{5000};
  static constexpr Millis kCloseTimeout{3000};

  TerminalModel(std::shared_ptr<TerminalConnection> connection, int terminalId,
                std::shared_ptr<TerminalEmulator> emulator, CoreApi& calls, Scheduler& sched);
  ~TerminalModel();
  TerminalModel(const TerminalModel&) = delete;
  TerminalModel& operator=(const TerminalModel&) = delete;

  Task<void> openTerminal(bool force = false);
  Task<void> closeTerminal();
  void handleTerminalResponse(const Json& evt);
  // Detaches the model (once); the remote shell stays as it is.
  void dispose();

  static int getTerminalIdFromEvt(const Json& evt);
  static bool getSuccessFromEvt(const Json& evt);
  static int getExitCodeFromEvt(const Json& evt);

  const std::string& peerId() const { return peerId_; }
  int terminalId() const { return terminalId_; }
  TerminalConnection& connection() { return *connection_; }
  TerminalEmulator& terminal() { return *emulator_; }
  bool isOpened() const { return isOpened_; }
  bool isDisposed() const { return isDisposed_; }
  bool viewReady() const { return viewReady_; }
  std::size_t bufferedChars() const { return bufferedChars_; }
  const std::vector<std::string>& outputChunks() const { return outputChunks_; }
  const std::vector<std::string>& inputBuffer() const { return inputBuffer_; }

  // Listeners (the page's header) are told on every change of state.
  Observable<std::uint64_t> changes{0};

  // Set by the page.
  std::function<void(int, int, int, int)> onViewResized;
  std::function<void()> onTerminalClosed;
  std::function<void(const std::string&)> onClipboardWriteBlocked;
  std::function<void(const std::string&)> onClipboardWriteSucceeded;
  // Puts text on the system clipboard (true on success); unset: fails.
  std::function<bool(const std::string&)> clipboardWriter;

 private:
  void notify();
  void writeToTerminal(const std::string& text, bool suppress = false);
  void writeChunk(const std::string& text, bool suppress);
  void scheduleViewReadyCheck();
  void flush();
  void onInput(const std::string& text);
  void onResize(int cols, int rows, int cellWidth, int cellHeight);
  void handleOpened(const Json& evt);
  void handleData(const Json& evt);
  Task<void> sendBufferedInput(std::vector<std::string> inputs);
  TerminalClipboardWritePermission clipboardPermission();

  std::shared_ptr<TerminalConnection> connection_;
  std::string peerId_;
  int terminalId_;
  std::shared_ptr<TerminalEmulator> emulator_;
  CoreApi& calls_;
  Scheduler& sched_;
  Osc52Filter osc52_;
  bool isOpened_ = false, isDisposed_ = false;
  std::vector<std::string> inputBuffer_;
  std::vector<std::string> outputChunks_;
  std::vector<bool> outputChunkSuppress_;
  std::size_t bufferedChars_ = 0;
  bool viewReady_ = false, viewReadyScheduled_ = false;
  bool suppressOutput_ = false, suppressNextOutput_ = false;
  Timer viewReadyTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The connections of one window's terminals, one per peer, counted by the
// pages that use them.
class TerminalConnectionManager {
 public:
  struct ConnectArgs {
    std::optional<std::string> password;
    std::optional<bool> isSharedPassword;
    std::optional<bool> forceRelay;
    std::optional<std::string> connToken;
    std::optional<std::string> loginMethod;
    // The peer's shell runs with administrator rights (the core asks for
    // the peer's system credentials first).
    bool isTerminalAdmin = false;
  };
  // Makes and starts a terminal session for the peer.
  using Factory = std::function<std::shared_ptr<TerminalConnection>(const std::string& peerId, const ConnectArgs&)>;
  explicit TerminalConnectionManager(Factory factory) : factory_(std::move(factory)) {}

  std::shared_ptr<TerminalConnection> getConnection(const std::string& peerId, const ConnectArgs& args);
  std::shared_ptr<TerminalConnection> getExistingConnection(const std::string& peerId) const;
  bool hasConnection(const std::string& peerId) const;
  int getTerminalCount(const std::string& peerId) const;
  void releaseConnection(const std::string& peerId);
  std::size_t size() const { return connections_.size(); }

 private:
  Factory factory_;
  std::map<std::string, std::shared_ptr<TerminalConnection>> connections_;
  std::map<std::string, int> counts_;
};

// Fails with a Timeout error and `message` when `task` is not done within
// `limit`.
Task<void> terminalWithTimeout(Scheduler& sched, Task<void> task, Millis limit, std::string message);

// Splits a tab key ("peer_3") at its last "_": none when the "_" is missing
// or first, or the tail is not a decimal int.
struct TerminalTabKey {
  std::string peerId;
  int terminalId = 0;
};
std::optional<TerminalTabKey> parseTerminalTabKey(const std::string& key);
inline std::string terminalTabKey(const std::string& peerId, int terminalId) {
  return peerId + "_" + std::to_string(terminalId);
}

// The shells a restore request adds, in the order they are added: the
// requested ids not yet shown (`shown`), ascending, each once.
std::vector<int> terminalIdsToRestore(const std::vector<int>& shown, std::vector<int> requested);
// The id a new terminal gets and the next free one after it: the given id
// (raising the counter past it), else the counter.
std::pair<int, int> takeTerminalId(std::optional<int> given, int nextTerminalId);
// Whether closing a tab ends its remote shell: always without persistence;
// with it, never at window close (`persistAll`) and never for a peer's
// last tab.
bool closesRemoteTerminal(bool persistent, bool persistAll, int peerTabCount);

// The rows of the terminal area: the default padding (12 left and right, 2
// above and below) unless whole rows of `cellHeight` fit `height`; then the
// rest is shared above and below.
struct TerminalPadding {
  double left = 12, top = 2, right = 12, bottom = 2;
  bool operator==(const TerminalPadding&) const = default;
};
TerminalPadding terminalPadding(double height, std::optional<double> cellHeight);

}  // namespace app::models
