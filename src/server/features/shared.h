// What the features and the connection above them share: the kind of the
// authorized session, the log target of the connection's work and the log
// of a failure that is not acted upon.
#pragma once

#include <cstdint>
#include <string_view>

#include "vexo_common/ignored_failure.h"
#include "vexo_common/permissions.h"

namespace server::features {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::connection";

// Logs a failure that is not acted upon, with its call site.
inline void log_ignored(std::string_view error, const char* target = LOG_TARGET,
                        vexo_common::CallSite loc = NV_CALL_SITE) {
  vexo_common::log::ignored_failure(target, error, loc);
}

using vexo_common::Permission;
using vexo_common::Permissions;

// Session kind of an authorized connection (`conn_type`); the values are the
// numbers the registry, the audit records and the logs carry.
enum class ConnType : std::uint8_t {
  Remote = 0,
  FileTransfer = 1,
  PortForward = 2,
  ViewCamera = 3,
  Terminal = 4,
  Unknown = 5,  // not authorized yet
};

// The number a record or a log carries for the kind.
constexpr std::uint8_t conn_type_number(ConnType kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace server::features
