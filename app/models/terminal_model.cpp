#include "models/terminal_model.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "models/common/debug_print.h"

namespace app::models {

namespace {

using vexo_common::ErrorKind;

void terminalModelLog(const std::string& line) { debugPrint("[TerminalModel] " + line); }

// Characters are code points of the UTF-8 text.
std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The last `n` characters of `s`.
std::string lastChars(const std::string& s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++seen == n) return s.substr(i - 1);
  }
  return s;
}

std::string makeValidUtf8(const char* data, std::size_t size) {
  gchar* valid = g_utf8_make_valid(data, static_cast<gssize>(size));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<std::vector<unsigned char>> strictBase64(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (text.empty()) return std::vector<unsigned char>{};
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(n);
  return bytes;
}

int intField(const Json& evt, const char* key, const char* missing) {
  if (!evt.is_object() || !evt.contains(key)) {
    if (missing) terminalModelLog(missing);
    return 0;
  }
  const Json& v = evt[key];
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    int out = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size()) return out;
    terminalModelLog(std::string("Invalid ") + key + ": " + s);
    return 0;
  }
  terminalModelLog(std::string("Invalid type of ") + key + ": " + v.type_name());
  return 0;
}

std::string terminalModelTextForm(const Json& evt, const char* key) {
  if (!evt.is_object() || !evt.contains(key) || evt[key].is_null()) return "";
  const Json& v = evt[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// ---- the connection ----------------------------------------------------------------------------

void TerminalConnection::registerTerminalModel(int terminalId, TerminalModel* model) {
  debugPrint("[FFI] Registering terminal model for terminal " + std::to_string(terminalId));
  models_[terminalId] = model;
}

void TerminalConnection::unregisterTerminalModel(int terminalId) {
  debugPrint("[FFI] Unregistering terminal model for terminal " + std::to_string(terminalId));
  models_.erase(terminalId);
}

TerminalModel* TerminalConnection::terminalModel(int terminalId) const {
  auto it = models_.find(terminalId);
  return it == models_.end() ? nullptr : it->second;
}

std::vector<int> TerminalConnection::terminalIds() const {
  std::vector<int> ids;
  for (const auto& [id, m] : models_) ids.push_back(id);
  return ids;
}

void TerminalConnection::routeTerminalResponse(const Json& evt) {
  const int id = TerminalModel::getTerminalIdFromEvt(evt);
  if (auto* m = terminalModel(id)) m->handleTerminalResponse(evt);
}

void TerminalConnection::onPeerInfo() {
  loggedIn_ = true;
  dismissDialogs();
  // A model may go while another one opens: walk a copy of the ids.
  for (int id : terminalIds()) {
    if (auto* m = terminalModel(id)) {
      m->openTerminal(m->isOpened()).then([](const Result<void>& r) {
        if (!r) terminalModelLog("Error opening terminal: " + r.error());
      });
    }
  }
}

// ---- the model ---------------------------------------------------------------------------------

TerminalModel::TerminalModel(std::shared_ptr<TerminalConnection> connection, int terminalId,
                             std::shared_ptr<TerminalEmulator> emulator, CoreApi& calls, Scheduler& sched)
    : connection_(std::move(connection)),
      peerId_(connection_->peerId()),
      terminalId_(terminalId),
      emulator_(std::move(emulator)),
      calls_(calls),
      sched_(sched),
      osc52_([this](const std::string& body, bool oversized) {
        Osc52Policy policy;
        policy.permission = [this] { return clipboardPermission(); };
        policy.write = [this](const std::string& text) { return clipboardWriter ? clipboardWriter(text) : false; };
        policy.blocked = [this](const std::string& text) {
          if (onClipboardWriteBlocked) onClipboardWriteBlocked(text);
        };
        policy.succeeded = [this](const std::string& text) {
          if (onClipboardWriteSucceeded) onClipboardWriteSucceeded(text);
        };
        handleOsc52Command(body, oversized, policy);
      }) {
  emulator_->onInput = [this](const std::string& text) { onInput(text); };
  emulator_->onResize = [this](int c, int r, int w, int h) { onResize(c, r, w, h); };
}

TerminalModel::~TerminalModel() {
  dispose();
  *alive_ = false;
}

void TerminalModel::notify() {
  if (!isDisposed_) changes.set(changes.get() + 1);
}

TerminalClipboardWritePermission TerminalModel::clipboardPermission() {
  return terminalClipboardWritePermission(coreAnswer({"Terminal", "mainGetLocalOption"}, calls_.mainGetLocalOption("allow-terminal-clipboard-write")),
                                          static_cast<bool>(onClipboardWriteBlocked), connection_->clipboardAllowed());
}

int TerminalModel::getTerminalIdFromEvt(const Json& evt) {
  return intField(evt, "terminal_id", "Event does not contain terminal_id");
}

int TerminalModel::getExitCodeFromEvt(const Json& evt) { return intField(evt, "exit_code", nullptr); }

bool TerminalModel::getSuccessFromEvt(const Json& evt) {
  if (!evt.is_object() || !evt.contains("success")) return false;
  const Json& v = evt["success"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    gchar* lower = g_ascii_strdown(v.get<std::string>().c_str(), -1);
    const bool yes = std::string(lower) == "true";
    g_free(lower);
    return yes;
  }
  terminalModelLog(std::string("Invalid type of success: ") + v.type_name());
  return false;
}

Task<void> TerminalModel::openTerminal(bool force) {
  if (isOpened_ && !force) co_return;
  const int rows = emulator_->rows() < 1 ? 24 : emulator_->rows();
  const int cols = emulator_->columns() < 1 ? 80 : emulator_->columns();
  auto alive = alive_;
  auto r = co_await terminalWithTimeout(sched_,
                                        calls_.sessionOpenTerminal(connection_->sessionId(), terminalId_, std::max(rows, 0), std::max(cols, 0)),
                                        kOpenTimeout, "sessionOpenTerminal timed out after 5 seconds");
  if (!*alive || r) co_return;
  if (r.is(ErrorKind::Timeout)) {
    terminalModelLog("Error calling sessionOpenTerminal: " + r.error());
    writeToTerminal("Failed to open terminal: Connection timeout\r\n");
  } else {
    terminalModelLog("Error calling sessionOpenTerminal: " + r.error());
  }
}

Task<void> TerminalModel::closeTerminal() {
  if (!isOpened_) co_return;
  auto alive = alive_;
  auto r = co_await terminalWithTimeout(sched_, calls_.sessionCloseTerminal(connection_->sessionId(), terminalId_),
                                        kCloseTimeout, "sessionCloseTerminal timed out after 3 seconds");
  if (!*alive) co_return;
  if (!r) terminalModelLog("Error calling sessionCloseTerminal: " + r.error());
  isOpened_ = false;
  notify();
}

void TerminalModel::handleTerminalResponse(const Json& evt) {
  if (isDisposed_) return;
  const std::optional<std::string> type = jsonText(evt, "type");
  const int id = getTerminalIdFromEvt(evt);
  if (id != terminalId_) {
    terminalModelLog("Ignoring event for terminal " + std::to_string(id) + " (not mine)");
    return;
  }
  if (!type) return;
  if (*type == "opened") {
    handleOpened(evt);
  } else if (*type == "data") {
    handleData(evt);
  } else if (*type == "closed") {
    writeToTerminal("\r\nTerminal closed with exit code: " + std::to_string(getExitCodeFromEvt(evt)) + "\r\n");
    isOpened_ = false;
    notify();
    if (onTerminalClosed) onTerminalClosed();
  } else if (*type == "error") {
    const std::string message = evt.contains("message") ? terminalModelTextForm(evt, "message") : "Unknown error";
    writeToTerminal("\r\nTerminal error: " + message + "\r\n");
  }
}

void TerminalModel::handleOpened(const Json& evt) {
  const bool success = getSuccessFromEvt(evt);
  const std::string message = terminalModelTextForm(evt, "message");
  terminalModelLog("Terminal " + std::to_string(terminalId_) + " opened: " + (success ? "true" : "false") + ", service " +
      terminalModelTextForm(evt, "service_id"));
  if (!success) {
    writeToTerminal("Failed to open terminal: " + message + "\r\n");
    return;
  }
  isOpened_ = true;
  const auto replay = evt.find("replay_terminal_output");
  suppressNextOutput_ = (replay != evt.end() && replay->is_boolean() && replay->get<bool>()) ||
                        message == "Reconnected to existing terminal with pending output";
  if (!viewReady_ && emulator_->columns() >= 1 && emulator_->rows() >= 1) scheduleViewReadyCheck();

  std::vector<std::string> inputs;
  inputs.swap(inputBuffer_);
  sendBufferedInput(std::move(inputs)).detachLogged();

  // Shells of this peer that live on and that no tab shows yet.
  std::vector<int> restore;
  const auto ps = evt.find("persistent_sessions");
  if (ps != evt.end() && ps->is_array()) {
    for (const auto& v : *ps) {
      if (!v.is_number_integer()) continue;
      const int id = v.get<int>();
      if (!connection_->terminalModel(id) && std::find(restore.begin(), restore.end(), id) == restore.end())
        restore.push_back(id);
    }
  }
  if (!restore.empty() && connection_->callOwnWindow) {
    const Json arg = {{"peer_id", peerId_}, {"persistent_sessions", restore}};
    connection_->callOwnWindow("restore_terminal_sessions", arg.dump());
  }
}

Task<void> TerminalModel::sendBufferedInput(std::vector<std::string> inputs) {
  auto alive = alive_;
  for (const auto& input : inputs) {
    auto r = co_await calls_.sessionSendTerminalInput(connection_->sessionId(), terminalId_, input);
    if (!*alive) co_return;
    if (!r) terminalModelLog("Error sending buffered input: " + r.error());
  }
  notify();
}

void TerminalModel::handleData(const Json& evt) {
  const auto it = evt.find("data");
  if (it == evt.end()) return;
  const bool suppress = suppressNextOutput_;
  suppressNextOutput_ = false;
  std::string text;
  if (it->is_string()) {
    const std::string raw = it->get<std::string>();
    if (auto bytes = strictBase64(raw)) {
      text = makeValidUtf8(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else {
      text = raw;
    }
  } else if (it->is_array()) {
    std::string bytes;
    for (const auto& b : *it) {
      if (!b.is_number_integer()) {
        terminalModelLog("Failed to process terminal data: not a byte list");
        return;
      }
      bytes.push_back(static_cast<char>(b.get<int>() & 0xFF));
    }
    text = makeValidUtf8(bytes.data(), bytes.size());
  } else {
    terminalModelLog(std::string("Unknown data type: ") + it->type_name());
    return;
  }
  writeToTerminal(text, suppress);
}

void TerminalModel::writeToTerminal(const std::string& text, bool suppress) {
  if (isDisposed_) return;
  if (viewReady_) {
    writeChunk(text, suppress);
    return;
  }
  const std::size_t n = charCount(text);
  if (n >= kMaxBufferedChars) {
    outputChunks_.assign(1, lastChars(text, kMaxBufferedChars));
    outputChunkSuppress_.assign(1, suppress);
    bufferedChars_ = kMaxBufferedChars;
    return;
  }
  outputChunks_.push_back(text);
  outputChunkSuppress_.push_back(suppress);
  bufferedChars_ += n;
  while (bufferedChars_ > kMaxBufferedChars && outputChunks_.size() >= 2) {
    bufferedChars_ -= charCount(outputChunks_.front());
    outputChunks_.erase(outputChunks_.begin());
    outputChunkSuppress_.erase(outputChunkSuppress_.begin());
  }
}

void TerminalModel::writeChunk(const std::string& text, bool suppress) {
  const bool previous = suppressOutput_;
  if (suppress) suppressOutput_ = true;
  try {
    const std::string drawn = osc52_.feed(text);
    if (!drawn.empty()) {
      emulator_->write(drawn);
      if (suppress) emulator_->suppressRepliesToLastWrite();
    }
  } catch (const std::exception& e) {
    terminalModelLog(std::string("Failed to process terminal data: ") + e.what());
  }
  suppressOutput_ = previous;
}

void TerminalModel::scheduleViewReadyCheck() {
  if (isDisposed_ || viewReady_ || viewReadyScheduled_) return;
  viewReadyScheduled_ = true;
  // After the current frame: the view has then laid out at its real size.
  viewReadyTimer_ = Timer(sched_, sched_.schedule(Millis(0), [this] {
                            viewReadyScheduled_ = false;
                            if (isDisposed_ || viewReady_) return;
                            if (emulator_->columns() < 1 || emulator_->rows() < 1) return;
                            viewReady_ = true;
                            flush();
                          }));
}

void TerminalModel::flush() {
  if (outputChunks_.empty()) return;
  terminalModelLog("Flushing " + std::to_string(bufferedChars_) + " buffered chars (" + std::to_string(outputChunks_.size()) +
      " chunks)");
  auto chunks = std::move(outputChunks_);
  auto flags = std::move(outputChunkSuppress_);
  outputChunks_.clear();
  outputChunkSuppress_.clear();
  bufferedChars_ = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) writeChunk(chunks[i], flags[i]);
}

void TerminalModel::onInput(const std::string& text) {
  if (suppressOutput_ || isDisposed_) return;
  if (isOpened_) {
    calls_.sessionSendTerminalInput(connection_->sessionId(), terminalId_, text).then([](const Result<void>& r) {
      if (!r) terminalModelLog("Error sending terminal input: " + r.error());
    });
  } else {
    terminalModelLog("Terminal not opened yet, buffering input");
    inputBuffer_.push_back(text);
  }
}

void TerminalModel::onResize(int cols, int rows, int cellWidth, int cellHeight) {
  if (isDisposed_) return;
  if (cols < 1 || rows < 1 || cellWidth < 1 || cellHeight < 1) {
    terminalModelLog("Invalid terminal dimensions: " + std::to_string(cols) + "x" + std::to_string(rows) + " (pixel: " +
        std::to_string(cellWidth) + "x" + std::to_string(cellHeight) + ")");
    return;
  }
  terminalModelLog("Terminal resized to " + std::to_string(cols) + "x" + std::to_string(rows) + " (pixel: " +
      std::to_string(cellWidth) + "x" + std::to_string(cellHeight) + ")");
  if (onViewResized) onViewResized(cols, rows, cellWidth, cellHeight);
  if (!viewReady_) scheduleViewReadyCheck();
  if (isOpened_) {
    calls_.sessionResizeTerminal(connection_->sessionId(), terminalId_, rows, cols).then([](const Result<void>& r) {
      if (!r) terminalModelLog("Error resizing terminal: " + r.error());
    });
  }
  notify();
}

void TerminalModel::dispose() {
  if (isDisposed_) return;
  isDisposed_ = true;
  emulator_->onInput = nullptr;
  emulator_->onResize = nullptr;
  onViewResized = nullptr;
  onTerminalClosed = nullptr;
  onClipboardWriteBlocked = nullptr;
  onClipboardWriteSucceeded = nullptr;
  inputBuffer_.clear();
  outputChunks_.clear();
  outputChunkSuppress_.clear();
  bufferedChars_ = 0;
  viewReadyScheduled_ = false;
  suppressNextOutput_ = false;
  viewReadyTimer_.cancel();
}

// ---- connections -------------------------------------------------------------------------------

std::shared_ptr<TerminalConnection> TerminalConnectionManager::getConnection(const std::string& peerId,
                                                                             const ConnectArgs& args) {
  auto it = connections_.find(peerId);
  if (it == connections_.end() || !it->second || it->second->closed()) {
    debugPrint("[TerminalConnectionManager] Creating new terminal connection for peer " + peerId);
    auto conn = factory_(peerId, args);
    connections_[peerId] = conn;
    counts_[peerId] = 1;
    debugPrint("[TerminalConnectionManager] New connection created. Total connections: " +
               std::to_string(connections_.size()));
    return conn;
  }
  const int count = ++counts_[peerId];
  debugPrint("[TerminalConnectionManager] Reusing existing connection for peer " + peerId +
             ". Reference count: " + std::to_string(count));
  return it->second;
}

std::shared_ptr<TerminalConnection> TerminalConnectionManager::getExistingConnection(const std::string& peerId) const {
  auto it = connections_.find(peerId);
  return it == connections_.end() ? nullptr : it->second;
}

bool TerminalConnectionManager::hasConnection(const std::string& peerId) const {
  auto c = getExistingConnection(peerId);
  return c && !c->closed();
}

int TerminalConnectionManager::getTerminalCount(const std::string& peerId) const {
  auto it = counts_.find(peerId);
  return it == counts_.end() ? 0 : it->second;
}

void TerminalConnectionManager::releaseConnection(const std::string& peerId) {
  const int count = getTerminalCount(peerId);
  debugPrint("[TerminalConnectionManager] Releasing connection for peer " + peerId +
             ". Reference count: " + std::to_string(count));
  if (count > 1) {
    counts_[peerId] = count - 1;
    return;
  }
  auto it = connections_.find(peerId);
  if (it == connections_.end()) return;
  debugPrint("[TerminalConnectionManager] Closing connection for peer " + peerId + " (last reference)");
  auto conn = it->second;
  connections_.erase(it);
  counts_.erase(peerId);
  if (conn) conn->close();
}

// ---- small helpers -----------------------------------------------------------------------------

Task<void> terminalWithTimeout(Scheduler& sched, Task<void> task, Millis limit, std::string message) {
  Completer<void> done;
  // The timer is left to fire (it finds the result given): cancelling it from
  // the reply could reach a scheduler that went with its window meanwhile.
  sched.schedule(limit, [done, message] {
    if (!done.completed()) done.complete(Err(ErrorKind::Timeout, message));
  });
  task.then([done](const Result<void>& r) {
    if (!done.completed()) done.complete(r);
  });
  return done.task();
}

std::optional<TerminalTabKey> parseTerminalTabKey(const std::string& key) {
  const auto at = key.rfind('_');
  if (at == std::string::npos || at == 0) {
    debugPrint("[TerminalTabPage] Invalid tabKey format: " + key);
    return std::nullopt;
  }
  const std::string tail = key.substr(at + 1);
  int id = 0;
  const auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), id);
  if (tail.empty() || ec != std::errc() || p != tail.data() + tail.size()) {
    debugPrint("[TerminalTabPage] Invalid terminalId in tabKey: " + key);
    return std::nullopt;
  }
  return TerminalTabKey{key.substr(0, at), id};
}

std::vector<int> terminalIdsToRestore(const std::vector<int>& shown, std::vector<int> requested) {
  std::sort(requested.begin(), requested.end());
  std::vector<int> seen = shown, out;
  for (int id : requested) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    out.push_back(id);
  }
  return out;
}

std::pair<int, int> takeTerminalId(std::optional<int> given, int nextTerminalId) {
  if (!given) return {nextTerminalId, nextTerminalId + 1};
  return {*given, *given >= nextTerminalId ? *given + 1 : nextTerminalId};
}

bool closesRemoteTerminal(bool persistent, bool persistAll, int peerTabCount) {
  if (!persistent) return true;
  return !persistAll && peerTabCount > 1;
}

TerminalPadding terminalPadding(double height, std::optional<double> cellHeight) {
  const TerminalPadding fallback;
  if (!std::isfinite(height) || height <= 0 || !cellHeight || !std::isfinite(*cellHeight) || *cellHeight <= 0)
    return fallback;
  const double rows = std::floor(height / *cellHeight);
  if (rows <= 0) return fallback;
  const double rest = height - rows * *cellHeight;
  if (rest < 0 || !std::isfinite(rest)) return fallback;
  return TerminalPadding{12, rest / 2, 12, rest / 2};
}

}  // namespace app::models
