#include "server/connection_files.h"

#include <nlohmann/json.hpp>

namespace server::connection {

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
  jqb::Message msg;
  auto* err = msg.mutable_file_response()->mutable_error();
  err->set_id(id);
  err->set_error("one-way-file-transfer-tip");
  err->set_file_num(0);
  return msg;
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

}  // namespace server::connection
