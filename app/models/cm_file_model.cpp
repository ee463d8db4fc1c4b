#include "models/cm_file_model.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "models/common/debug_print.h"
#include "models/common/scheduler.h"
#include "models/chat_model.h"
#include "models/server_model.h"

namespace app::models {

std::string CmFileLog::display() const {
  if (state == JobState::done && err == "skipped") return "Skipped";
  return jobStateDisplay(state);
}

bool isPathInside(const std::string& dir, const std::string& path) {
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  const char next = path[dir.size()];
  return next == '/' || next == '\\';
}

namespace {

// A report key with the type the record asks for, or its default; a value
// of another type fails the whole report.
template <class T>
T field(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" is not a boolean");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  } else {
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
  }
  return it->get<T>();
}

// A job id of any JSON type: its text form as an integer, 0 when it is not one.
int anyId(const nlohmann::json& j) {
  auto it = j.find("id");
  if (it == j.end()) return 0;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    return used == text.size() ? static_cast<int>(v) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

CmFileModel::ConnLog* CmFileModel::log(int connId) {
  auto it = logs_.find(connId);
  return it == logs_.end() ? nullptr : it->second.get();
}

CmFileModel::ConnLog& CmFileModel::logFor(int connId) {
  auto& slot = logs_[connId];
  if (!slot) slot = std::make_unique<ConnLog>();
  return *slot;
}

CmFileModel::ConnLog* CmFileModel::reportLog(int connId) {
  if (auto* list = log(connId)) return list;
  if (server_.findClient(connId)) return &logFor(connId);
  debugPrint("jobTable should not be null");
  return nullptr;
}

void CmFileModel::updateCurrentClientId(int connId) {
  logFor(connId);
  current_ = connId;
  currentChanged.set(currentChanged.get() + 1);
}

bool CmFileModel::inView(int connId) const {
  auto client = server_.findClient(connId);
  return chat_ && chat_->isShowCMSidePage() && client && server_.selectedTab() == server_.tabIndexOf(client->tabKey());
}

void CmFileModel::addUnread(int connId) {
  if (inView(connId)) return;
  if (auto client = server_.findClient(connId)) client->unreadChatCount->set(client->unreadChatCount->get() + 1);
}

void CmFileModel::redraw(ConnLog& list) {
  if (list.lines.size() > kCmFileLogMaxLines)
    list.lines.erase(list.lines.begin(), list.lines.end() - static_cast<std::ptrdiff_t>(kCmFileLogMaxLines));
  list.revision.set(list.revision.get() + 1);
  server_.notifyListeners();
}

void CmFileModel::onFileTransferLog(const nlohmann::json& event) {
  using Step = void (CmFileModel::*)(const nlohmann::json&);
  static constexpr std::pair<const char*, Step> kSteps[] = {
      {"transfer", &CmFileModel::onFileTransfer},
      {"remove", &CmFileModel::onFileRemove},
      {"create_dir", &CmFileModel::onDirCreate},
      {"rename", &CmFileModel::onRename},
  };
  for (const auto& [key, step] : kSteps) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) continue;
    // A damaged report changes no line; the current list is redrawn anyway.
    try {
      (this->*step)(nlohmann::json::parse(it->get<std::string>()));
    } catch (const std::exception& e) {
      debugPrint(std::string("onFileTransferLog:") + e.what());
    }
    currentChanged.set(currentChanged.get() + 1);
    return;
  }
}

void CmFileModel::onFileTransfer(const nlohmann::json& j) {
  const std::int64_t now = nowMs ? nowMs() : glib_scheduler().monotonic_ms();
  if (!stopwatchStart_) stopwatchStart_ = now;
  const std::int64_t elapsed = now - *stopwatchStart_;
  const bool sample = elapsed - lastSampleMs_ > 999;
  if (sample) lastSampleMs_ = elapsed;
  if (j.is_array()) {
    for (const auto& job : j) dealOneJob(job, sample);
  } else {
    dealOneJob(j, sample);
  }
}

void CmFileModel::dealOneJob(const nlohmann::json& job, bool sample) {
  if (!job.is_object()) throw std::invalid_argument("a transfer report is not an object");
  const int connId = field<int>(job, "connId", 0);
  const int id = anyId(job);
  const auto source = field<std::string>(job, "dataSource", "");
  const bool isRemote = field<bool>(job, "isRemote", false);
  const auto total = field<std::int64_t>(job, "totalSize", 0);
  const auto finished = field<std::int64_t>(job, "finishedSize", 0);
  const auto transferred = field<std::int64_t>(job, "transferred", 0);
  const bool done = field<bool>(job, "done", false);
  const bool cancel = field<bool>(job, "cancel", false);
  const auto error = field<std::string>(job, "error", "");
  auto* table = reportLog(connId);
  if (!table) return;
  auto& list = *table;
  CmFileLog* line = nullptr;
  for (auto& l : list.lines) {
    if (l.id == id) {
      line = &l;
      break;
    }
  }
  if (!line) {
    list.lines.emplace_back();
    line = &list.lines.back();
    addUnread(connId);
  }
  line->id = id;
  line->action = isRemote ? CmFileAction::remoteToLocal : CmFileAction::localToRemote;
  line->fileName = source;
  line->totalSize = total;
  line->finishedSize = finished > total ? total : finished;
  if (line->finishedSize > 0) line->state = line->finishedSize < total ? JobState::inProgress : JobState::done;
  if (done) {
    line->state = JobState::done;
  } else if (cancel || error == "skipped") {
    line->state = JobState::done;
    line->err = "skipped";
  } else if (!error.empty()) {
    line->state = JobState::error;
    line->err = error;
  }
  if (sample) {
    line->speed = static_cast<double>(transferred - line->lastTransferredSize);
    line->lastTransferredSize = transferred;
  }
  redraw(list);
}

void CmFileModel::onFileRemove(const nlohmann::json& j) {
  const int connId = field<int>(j, "connId", 0);
  const int id = field<int>(j, "id", 0);
  const std::string path = field<std::string>(j, "path", "");
  const bool dir = field<bool>(j, "dir", false);
  auto client = server_.findClient(connId);
  auto* table = reportLog(connId);
  if (!table) return;
  ConnLog& list = *table;
  std::vector<CmFileLog> lines = list.lines;
  int removed = 0;
  if (dir) {
    std::erase_if(lines, [&](const CmFileLog& l) {
      const bool inside = l.action == CmFileAction::remove && isPathInside(path, l.fileName);
      if (inside) ++removed;
      return inside;
    });
  }
  CmFileLog line;
  line.action = CmFileAction::remove;
  line.state = JobState::done;
  line.id = id;
  line.fileName = path;
  lines.push_back(std::move(line));
  list.lines = std::move(lines);
  if (!inView(connId) && client) {
    // Folder and file lines share the chat's unread badge.
    int count = client->unreadChatCount->get();
    if (count >= removed) count -= removed;
    client->unreadChatCount->set(count + 1);
  }
  redraw(list);
}

void CmFileModel::onDirCreate(const nlohmann::json& j) {
  (void)field<bool>(j, "dir", false);
  appendDone(field<int>(j, "connId", 0), CmFileAction::createDir, field<int>(j, "id", 0),
             field<std::string>(j, "path", ""));
}

void CmFileModel::onRename(const nlohmann::json& j) {
  appendDone(field<int>(j, "connId", 0), CmFileAction::rename, 0,
             field<std::string>(j, "path", "") + " -> " + field<std::string>(j, "newName", ""));
}

void CmFileModel::appendDone(int connId, CmFileAction action, int id, std::string fileName) {
  CmFileLog line;
  line.state = JobState::done;
  line.action = action;
  line.id = id;
  line.fileName = std::move(fileName);
  auto* table = reportLog(connId);
  if (!table) return;
  auto& list = *table;
  list.lines.push_back(std::move(line));
  addUnread(connId);
  redraw(list);
}

}  // namespace app::models
