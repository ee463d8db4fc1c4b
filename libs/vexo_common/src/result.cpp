/*
 * Maps each error kind to a fixed text for logs by a plain switch, with no lookup table and no
 * allocation.
 */
#include "vexo_common/result.h"

namespace vexo_common {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "Other";
    case ErrorKind::NeedSwitch: return "NeedSwitch";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::NoValidFrame: return "NoValidFrame";
    // The one text that differs from its enumerator: Timeout is reported as "TimedOut", so a log
    // search has to use that word.
    case ErrorKind::Timeout: return "TimedOut";
    case ErrorKind::Closed: return "Closed";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionAborted: return "ConnectionAborted";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Unreachable: return "Unreachable";
    case ErrorKind::PortalStage: return "PortalStage";
    case ErrorKind::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default label
  // in the switch, a compiler can warn when a new kind lacks a case.
  return "Other";
}

}  // namespace vexo_common
