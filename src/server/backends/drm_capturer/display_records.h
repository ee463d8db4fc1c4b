// The displays peers see when the host captures from DRM: one record per
// connector of the producer's list, matched to the compositor's outputs
// (whose names, positions, rotation and scale the connectors do not know),
// with demoted connectors reported offline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message.pb.h"
#include "scrap/wayland/display.h"
#include "server/backends/drm_capturer/availability.h"

namespace server::drm_capturer {

using Outputs = std::vector<scrap::wayland::display::WaylandDisplayInfo>;
// For each DRM display, the index of its output, if any.
using OutputMapping = std::vector<std::optional<std::size_t>>;

// "HDMI-A-1" -> "HDMI-1", "DVI-D-2" -> "DVI-2"; other names unchanged.
std::string normalize_connector_name(std::string_view name);
// By normalised name, then by a size only one output and one connector have.
OutputMapping match_outputs_by_identity(const DisplayList& drm, const Outputs& outputs);
// The identity matches, then the rest in layout order (same size first).
OutputMapping map_outputs(const DisplayList& drm, const Outputs& outputs);
std::vector<jqb::DisplayInfo> to_display_infos(const DisplayList& drm, const Outputs& outputs,
                                               const OutputMapping& mapping);
void mark_demoted_offline(Availability& availability, const DisplayList& drm, std::vector<jqb::DisplayInfo>& infos);

// The records for these lists, with the index of the display on the
// compositor's primary output (0 when none is).
std::pair<std::vector<jqb::DisplayInfo>, std::size_t> drm_records(Availability& availability, const DisplayList& drm,
                                                                  const scrap::wayland::display::DisplayInfoList& outputs);
// The records while the verdict is available, from the compositor's current outputs.
std::optional<std::vector<jqb::DisplayInfo>> drm_display_infos(Availability& availability);
std::optional<std::pair<std::vector<jqb::DisplayInfo>, std::size_t>> drm_display_infos_with_primary(
    Availability& availability);

}  // namespace server::drm_capturer
