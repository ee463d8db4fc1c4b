// The one form of every failure between the desktop portal and the first
// PipeWire frame: "wl-stage:<stage>:<reason>:<detail>". The stage names the
// step that failed ("create-session", "start", "gst-plugin", ...), the reason
// says how ("declined", "unsupported", "dbus", ...), and the detail is a
// cleaned-up free text, so logs and peers can tell a missing portal from a
// refused dialog without parsing library messages.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "vexo_common/result.h"

namespace scrap::wayland {

inline constexpr const char* kStagePrefix = "wl-stage:";

// Builds the failure text. Control characters in the detail become spaces,
// braces are dropped, at most 200 characters are kept and white space is
// trimmed from both ends; stage and reason are copied unchanged.
std::string wl_stage_text(const std::string& stage, const std::string& reason, const std::string& detail);

// The failure text of a D-Bus error at `stage`: reason "unsupported" for a
// portal that lacks the interface or method, else "dbus"; the detail is
// "name: message" (or whichever of the two is present).
std::string dbus_error_stage_text(const std::string& stage, const std::optional<std::string>& name,
                                  const std::optional<std::string>& message);

// A staged failure text as an error of its own kind, which callers tell
// from the other failures by that kind.
inline vexo_common::Err stage_error(std::string staged) {
  return vexo_common::Err(vexo_common::ErrorKind::PortalStage, std::move(staged));
}

// Keeps the first failure recorded while several responses may fail at once.
struct FirstFailure {
  std::mutex mu;
  std::optional<vexo_common::Err> err;
};
void keep_first_failure(FirstFailure& slot, vexo_common::Err err);

}  // namespace scrap::wayland
