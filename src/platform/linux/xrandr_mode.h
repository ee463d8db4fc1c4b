// Display modes through the xrandr program: read an output's current mode
// and set another one. xrandr runs directly (never through a shell), so an
// output name from a peer cannot change what is run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vexo_common/result.h"

namespace platform::linux {

inline constexpr const char* XRANDR_LOG_TARGET = "libnorvalis::platform";

// The current (width, height) of `name` as given on its "connected" line of
// `query_output` (xrandr --query), not from the mode list below it; none
// when the output is not listed as connected.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_mode_of(const std::string& query_output,
                                                                        const std::string& name);

// Sets output `name` to width x height unless it already has that mode.
// Errors: xrandr cannot be run, "Failed to find current resolution for
// <name>", or xrandr refusing the mode (its own error text).
vexo_common::Status change_resolution_xrandr(const std::string& name, std::uint32_t width, std::uint32_t height);

}  // namespace platform::linux
