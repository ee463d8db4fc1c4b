// The records of a host connection's file transfer: the removal and rename
// logs for the connection manager's window, the one-way refusals and the
// entries of a transfer's audit record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/data.h"
#include "message.pb.h"
#include "vexo_common/clock.h"

namespace server::features {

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

// True when the parent of `path` is `dir` (both read as Unix paths).
bool is_direct_parent(std::string_view dir, std::string_view path);

// Removals are collected and sent to the connection manager together, once
// no removal came for a whole second. A removed directory absorbs the
// pending removals of its direct children.
struct FileRemoveLog {
  vexo_common::Instant last_change{};
  std::vector<jqb::FileRemoveFile> files;
  std::vector<jqb::FileRemoveDir> dirs;
  std::int32_t conn_id = 0;

  void record_file(const jqb::FileRemoveFile& f, vexo_common::Instant now);
  void record_dir(const jqb::FileRemoveDir& d, vexo_common::Instant now);
  bool empty() const { return files.empty() && dirs.empty(); }
  // Takes every pending entry (files first) as "remove" log items.
  std::vector<ipc::data::FileTransferLog> take();
};

// (name, size) per entry, for the audit record.
std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(
    const google::protobuf::RepeatedPtrField<jqb::FileEntry>& entries);
std::vector<std::pair<std::string, std::int64_t>> file_entries_for_audit(const std::vector<jqb::FileEntry>& entries);

}  // namespace server::features
