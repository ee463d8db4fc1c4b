// File-action helpers of a host connection: the record the connection
// manager's transfer log gets for a rename, and the answer to a file action
// that one-way file transfer forbids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "message.pb.h"

namespace server::connection {

// A rename the peer had performed on this host.
struct FileRenameLog {
  std::int32_t conn_id = 0;
  std::string path;
  std::string new_name;
  // {"connId":..,"path":..,"newName":..} in that order, without spaces; an
  // empty text when it cannot be written.
  std::string to_json() const;
};

// The file error the peer gets instead of a refused action: the action's id,
// the text "one-way-file-transfer-tip" (the peer's UI translates it) and no
// file number.
jqb::Message one_way_file_transfer_refusal(std::int32_t id);

// The id to refuse when one-way file transfer is on and `action` would move
// or change files on this host (send, create, remove_dir, remove_file,
// rename); none for the actions that pass.
std::optional<std::int32_t> one_way_refused_action_id(const jqb::FileAction& action);

}  // namespace server::connection
