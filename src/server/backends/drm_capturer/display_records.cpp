#include "server/backends/drm_capturer/display_records.h"

#include "server/backends/display_list.h"
#include "vexo_common/log.h"

namespace server::drm_capturer {

using server::display_list::get_original_resolution;

namespace {

std::pair<std::int32_t, std::int32_t> size_of(const DrmDisplayInfo& d) {
  return {static_cast<std::int32_t>(d.width), static_cast<std::int32_t>(d.height)};
}

bool same_size(const DrmDisplayInfo& d, const scrap::wayland::display::WaylandDisplayInfo& o) {
  return size_of(d) == std::pair(o.width, o.height);
}

}  // namespace

std::string normalize_connector_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const auto letter = [](std::string_view p) {
    return p.size() == 1 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  };
  if (parts.size() == 3 && letter(parts[1])) return std::string(parts[0]) + "-" + std::string(parts[2]);
  return std::string(name);
}

OutputMapping match_outputs_by_identity(const DisplayList& drm, const Outputs& outputs) {
  OutputMapping mapping(drm.size());
  std::vector<bool> taken(outputs.size(), false);
  for (std::size_t i = 0; i < drm.size(); ++i) {
    const auto name = normalize_connector_name(drm[i].name);
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (!taken[j] && normalize_connector_name(outputs[j].name) == name) {
        mapping[i] = j;
        taken[j] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < drm.size(); ++i) {
    if (mapping[i]) continue;
    std::optional<std::size_t> candidate;
    int candidates = 0;
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (!taken[j] && same_size(drm[i], outputs[j])) {
        candidate = j;
        ++candidates;
      }
    }
    int connectors = 0;
    for (std::size_t k = 0; k < drm.size(); ++k)
      if (!mapping[k] && size_of(drm[k]) == size_of(drm[i])) ++connectors;
    if (candidates == 1 && connectors == 1) {
      mapping[i] = candidate;
      taken[*candidate] = true;
    }
  }
  return mapping;
}

OutputMapping map_outputs(const DisplayList& drm, const Outputs& outputs) {
  OutputMapping mapping = match_outputs_by_identity(drm, outputs);
  std::vector<bool> taken(outputs.size(), false);
  for (const auto& m : mapping)
    if (m) taken[*m] = true;
  for (std::size_t i = 0; i < drm.size(); ++i) {
    if (mapping[i]) continue;
    std::optional<std::size_t> pick;
    for (std::size_t j = 0; j < outputs.size() && !pick; ++j)
      if (!taken[j] && same_size(drm[i], outputs[j])) pick = j;
    for (std::size_t j = 0; j < outputs.size() && !pick; ++j)
      if (!taken[j]) pick = j;
    if (!pick) continue;
    mapping[i] = pick;
    taken[*pick] = true;
    const auto& o = outputs[*pick];
    NV_WARN(kLogTarget,
            "drm: connector {} matched no compositor output by name or by a unique resolution; falling back to layout "
            "order and taking {} at ({}, {})",
            drm[i].name, o.name, o.x, o.y);
  }
  return mapping;
}

std::vector<jqb::DisplayInfo> to_display_infos(const DisplayList& drm, const Outputs& outputs,
                                               const OutputMapping& mapping) {
  std::vector<jqb::DisplayInfo> infos;
  infos.reserve(drm.size());
  for (const auto& d : drm) {
    jqb::DisplayInfo r;
    r.set_name(d.name);
    r.set_x(d.x);
    r.set_y(d.y);
    auto [w, h] = size_of(d);
    if (d.plane_transposed) std::swap(w, h);
    r.set_width(w);
    r.set_height(h);
    r.set_online(d.active);
    r.set_cursor_embedded(false);
    *r.mutable_original_resolution() = get_original_resolution(d.name, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    r.set_scale(1.0);
    infos.push_back(std::move(r));
  }
  if (outputs.empty() || (drm.size() >= 2 && outputs.size() == 1)) return infos;
  const OutputMapping identity = match_outputs_by_identity(drm, outputs);
  for (std::size_t i = 0; i < drm.size(); ++i) {
    if (i >= mapping.size() || !mapping[i]) continue;
    const std::size_t j = *mapping[i];
    const auto& o = outputs[j];
    auto& r = infos[i];
    r.set_x(o.x);
    r.set_y(o.y);
    if (identity[i] == j && !drm[i].plane_transposed && (o.transform == 90 || o.transform == 270)) {
      const auto w = r.width();
      r.set_width(r.height());
      r.set_height(w);
      *r.mutable_original_resolution() = get_original_resolution(
          drm[i].name, static_cast<std::uint32_t>(r.width()), static_cast<std::uint32_t>(r.height()));
    }
    if (outputs.size() != 1 && o.logical_size && o.logical_size->first > 0 && o.logical_size->second > 0) {
      r.set_scale(static_cast<double>(r.width()) / static_cast<double>(o.logical_size->first));
      *r.mutable_original_resolution() =
          get_original_resolution(drm[i].name, static_cast<std::uint32_t>(o.logical_size->first),
                                  static_cast<std::uint32_t>(o.logical_size->second));
    }
  }
  return infos;
}

void mark_demoted_offline(Availability& availability, const DisplayList& drm, std::vector<jqb::DisplayInfo>& infos) {
  availability.with_health([&](const HealthRecords& records, Instant now) {
    const auto record = [&](const DrmDisplayInfo& d) -> const DisplayHealth* {
      auto it = records.find(connector_identity(d));
      return it == records.end() ? nullptr : &it->second;
    };
    if (drm.size() >= 2) {
      for (std::size_t i = 0; i < drm.size() && i < infos.size(); ++i) {
        const auto* h = record(drm[i]);
        if (h && demoted(*h, now)) infos[i].set_online(false);
      }
    } else if (drm.size() == 1 && !infos.empty()) {
      // A single screen stays shown while only its frames fail: going
      // offline would leave the peer with nothing.
      const auto* h = record(drm[0]);
      if (h && demoted(*h, now) && h->geometry_demoted) infos[0].set_online(false);
    }
  });
}

std::pair<std::vector<jqb::DisplayInfo>, std::size_t> drm_records(Availability& availability, const DisplayList& drm,
                                                                  const scrap::wayland::display::DisplayInfoList& outputs) {
  const auto mapping = map_outputs(drm, outputs.displays);
  auto infos = to_display_infos(drm, outputs.displays, mapping);
  mark_demoted_offline(availability, drm, infos);
  std::size_t primary = 0;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (mapping[i] == outputs.primary) {
      primary = i;
      break;
    }
  }
  return {std::move(infos), primary};
}

std::optional<std::pair<std::vector<jqb::DisplayInfo>, std::size_t>> drm_display_infos_with_primary(
    Availability& availability) {
  auto drm = availability.displays();
  if (!drm) return std::nullopt;
  // The compositor may be probed here: never under the verdict's lock.
  const auto outputs = scrap::wayland::display::get_display_info();
  if (!outputs) return drm_records(availability, *drm, scrap::wayland::display::DisplayInfoList{});
  return drm_records(availability, *drm, *outputs);
}

std::optional<std::vector<jqb::DisplayInfo>> drm_display_infos(Availability& availability) {
  auto r = drm_display_infos_with_primary(availability);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

}  // namespace server::drm_capturer
