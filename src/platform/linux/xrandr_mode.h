// Display modes through the xrandr program: read an output's current mode
// and set another one. xrandr runs directly (never through a shell), so an
// output name from a peer cannot change what is run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/result.h"

namespace platform::linux {

inline constexpr const char* XRANDR_LOG_TARGET = "libnorvalis::platform";

// The current (width, height) of `name` as given on its "connected" line of
// `query_output` (xrandr --query), not from the mode list below it; none
// when the output is not listed as connected.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_mode_of(const std::string& query_output,
                                                                        const std::string& name);

// A screen mode as (width, height).
using ScreenMode = std::pair<std::int32_t, std::int32_t>;

// The modes listed under output `output` in `listing` (the output of
// "xrandr --query" with runs of spaces squeezed to one), in the order of
// their first appearance, each once. Only a line that begins with the output
// name, white space and "connected" counts (never "disconnected"), and only
// mode lines whose size (with any suffix of the mode's name, as in
// "1024x768_60" or "1920x1080i") is followed by white space and a refresh
// rate with a decimal point. The name is
// used as a regular expression, as the X server names its outputs; one that
// does not compile gives no modes.
std::vector<ScreenMode> parse_xrandr_resolutions(const std::string& listing, const std::string& output);
// The same on this display's listing ("xrandr --query | tr -s ' '"); no
// modes (and a logged error) when the shell cannot be run.
std::vector<ScreenMode> xrandr_resolutions(const std::string& output);

// The name of the first mode of that size listed under output `name` in
// `query_output` (xrandr --query); none when the output lists none.
std::optional<std::string> mode_name_of(const std::string& query_output, const std::string& name, std::uint32_t width,
                                        std::uint32_t height);

// Sets output `name` to width x height unless it already has that mode.
// Errors: xrandr cannot be run, "Failed to find current resolution for
// <name>", or xrandr refusing the mode (its own error text).
vexo_common::Status change_resolution_xrandr(const std::string& name, std::uint32_t width, std::uint32_t height);

}  // namespace platform::linux
