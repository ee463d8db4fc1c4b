// The audit records of the host connection's file transfers. The transfer
// itself and its other records are the files feature's (server/features/
// files.h, server/features/file_records.h); the host's audit queue delivers
// every audit record (server/services/audit_post.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/data.h"
#include "message.pb.h"
#include "vexo_common/clock.h"

namespace server::connection {

// The file record of one transfer (type 0: host to peer, 1: peer to host):
// the 10 largest files, their count, and whether the path is the file.
nlohmann::json file_audit_record(std::int32_t conn_id, const std::string& peer_id, const std::string& peer_name,
                                 const std::string& ip, std::uint8_t type, const std::string& path,
                                 std::vector<std::pair<std::string, std::int64_t>> files, nlohmann::json info);

}  // namespace server::connection
