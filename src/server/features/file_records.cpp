#include "server/features/file_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs/path_parts.h"
#include "base/fs/transfer_job.h"

namespace server::features {

namespace bfs = base::fs;

std::string FileRenameLog::to_json() const {
  try {
    nlohmann::ordered_json j;
    j["connId"] = conn_id;
    j["path"] = path;
    j["newName"] = new_name;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a path that is not valid UTF-8
  }
}

jqb::Message one_way_file_transfer_refusal(std::int32_t id) {
  return bfs::new_error(id, "one-way-file-transfer-tip", 0);
}

std::optional<std::int32_t> one_way_refused_action_id(const jqb::FileAction& action) {
  switch (action.union_case()) {
    case jqb::FileAction::kSend: return action.send().id();
    case jqb::FileAction::kCreate: return action.create().id();
    case jqb::FileAction::kRemoveDir: return action.remove_dir().id();
    case jqb::FileAction::kRemoveFile: return action.remove_file().id();
    case jqb::FileAction::kRename: return action.rename().id();
    default: return std::nullopt;
  }
}

// ---- removal log ------------------------------------------------------------

bool is_direct_parent(std::string_view dir, std::string_view path) {
  auto parent = bfs::split_path(path);
  if (parent.empty() || parent.back().kind == bfs::PathPart::Kind::Root) return false;
  parent.pop_back();
  const auto d = bfs::split_path(dir);
  if (d.size() != parent.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i].kind != parent[i].kind || d[i].text != parent[i].text) return false;
  return true;
}

void FileRemoveLog::record_file(const jqb::FileRemoveFile& f, vexo_common::Instant now) {
  last_change = now;
  files.push_back(f);
}

void FileRemoveLog::record_dir(const jqb::FileRemoveDir& d, vexo_common::Instant now) {
  last_change = now;
  std::erase_if(files, [&](const jqb::FileRemoveFile& f) { return is_direct_parent(d.path(), f.path()); });
  std::erase_if(dirs, [&](const jqb::FileRemoveDir& e) { return is_direct_parent(d.path(), e.path()); });
  const bool covered =
      std::any_of(dirs.begin(), dirs.end(), [&](const jqb::FileRemoveDir& e) { return is_direct_parent(e.path(), d.path()); });
  if (!covered) dirs.push_back(d);
}

std::vector<ipc::data::FileTransferLog> FileRemoveLog::take() {
  std::vector<ipc::data::FileTransferLog> out;
  auto item = [&](std::int32_t id, const std::string& path, bool dir) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["connId"] = conn_id;
    j["path"] = path;
    j["dir"] = dir;
    try {
      out.push_back({"remove", j.dump()});
    } catch (const nlohmann::json::exception&) {
      // a path that is not valid UTF-8 has no record
    }
  };
  for (const auto& f : std::exchange(files, {})) item(f.id(), f.path(), false);
  for (const auto& d : std::exchange(dirs, {})) item(d.id(), d.path(), true);
  return out;
}

// ---- audit ------------------------------------------------------------------

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(
    const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(const std::vector<jqb::FileEntry>& entries) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.name(), static_cast<std::int64_t>(e.size()));
  return out;
}

}  // namespace server::features
