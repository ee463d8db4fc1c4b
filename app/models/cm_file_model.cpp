#include "models/cm_file_model.h"

#include <exception>

#include "common/debug_print.h"
#include "models/chat_model.h"
#include "models/server_model.h"

namespace app::models {

std::string CmFileLog::display() const {
  if (state == JobState::done && err == "skipped") return "Skipped";
  switch (state) {
    case JobState::none: return "Waiting";
    case JobState::inProgress: return "Transfer file";
    case JobState::done: return "Finished";
    case JobState::error: return "Error";
    case JobState::paused: return "";
  }
  return "";
}

bool isPathInside(const std::string& dir, const std::string& path) {
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  const char next = path[dir.size()];
  return next == '/' || next == '\\';
}

CmFileModel::ConnLog* CmFileModel::log(int connId) {
  auto it = logs_.find(connId);
  return it == logs_.end() ? nullptr : it->second.get();
}

void CmFileModel::updateCurrentClientId(int connId) {
  if (!logs_.count(connId)) logs_.emplace(connId, std::make_unique<ConnLog>());
  current_ = connId;
  currentChanged.set(currentChanged.get() + 1);
}

void CmFileModel::onFileTransferLog(const nlohmann::json& event) {
  if (event.contains("remove") && event["remove"].is_string()) onFileRemove(event["remove"].get<std::string>());
}

void CmFileModel::onFileRemove(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    const int connId = j.value("connId", 0);
    const int id = j.value("id", 0);
    const std::string path = j.value("path", std::string());
    const bool dir = j.value("dir", false);
    auto client = server_.findClient(connId);
    ConnLog* list = log(connId);
    if (!list) {
      debugPrint("jobTable should not be null");
      return;
    }
    std::vector<CmFileLog> lines = list->lines;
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
    list->lines = std::move(lines);
    const int selected = server_.selectedTab();
    const bool inView = chat_ && chat_->isShowCMSidePage() && client &&
                        selected == server_.tabIndexOf(client->tabKey());
    if (!inView && client) {
      // Folder and file lines share the chat's unread badge.
      int count = client->unreadChatCount->get();
      if (count >= removed) count -= removed;
      client->unreadChatCount->set(count + 1);
    }
    list->revision.set(list->revision.get() + 1);
    if (!inView) server_.notifyListeners();
  } catch (const std::exception& e) {
    debugPrint(e.what());
  }
}

}  // namespace app::models
