#include "scrap/wayland/positions.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "enigo/xdo.h"
#include "scrap/wayland/capture.h"
#include "scrap/wayland/portal.h"
#include "scrap/wayland/server_process.h"
#include "scrap/wayland/session_info.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/locked.h"
#include "vexo_common/json_unique_keys.h"
#include "vexo_common/log.h"

namespace scrap::wayland {

namespace {

using display::WaylandDisplayInfo;
using vexo_common::Err;
using vexo_common::Ok;
using vexo_common::config::LocalConfig;
using namespace std::chrono_literals;

constexpr const char* kPositionsTarget = "scrap::wayland::display";
constexpr auto kMoveTimeout = 150ms;

vexo_common::Locked<PositionHooks>& POSITION_HOOKS() {
  static vexo_common::Locked<PositionHooks> s;
  return s;
}

std::shared_ptr<vexo_common::Clock> clock_of(const PositionHooks& h) {
  return h.clock ? h.clock : vexo_common::system_clock();
}

std::string size_text(int64_t w, int64_t h) { return fmt::format("({}, {})", w, h); }

PipewireCapturable* wayland_of(CaptureDisplay& d) {
  auto* w = d.as<WaylandDisplay>();
  return w ? &w->capturable() : nullptr;
}

// A monitor whose mode, possibly turned by a quarter, has the frame size.
bool fits(const WaylandDisplayInfo& d, int64_t w, int64_t h) {
  if (d.width == w && d.height == h) return true;
  return d.width == h && d.height == w && d.transform % 180 != 0;
}

void set_position(PipewireCapturable& c, std::vector<portal::PwStreamInfo>& streams, size_t i, int32_t x, int32_t y) {
  c.x = x;
  c.y = y;
  if (i < streams.size()) streams[i].position = {x, y};
}

// The pointer experiment for the ambiguous displays; an error when the
// second session or a recorder cannot be opened.
vexo_common::Status disambiguate(const MouseMoveSender& sender, const std::vector<size_t>& ambiguous,
                                 const std::vector<WaylandDisplayInfo>& layout, std::vector<CaptureDisplay>& capturables,
                                 std::vector<portal::PwStreamInfo>& streams) {
  auto second = portal::request_portal_session(true);
  if (!second) return second.err();
  const auto& s2 = *second;
  std::vector<size_t> used;
  for (size_t i : ambiguous) {
    if (i >= capturables.size() || i >= streams.size() || i >= s2->streams.size()) continue;
    PipewireCapturable* c = wayland_of(capturables[i]);
    if (!c) continue;
    const std::string size = size_text(c->capture_width, c->capture_height);
    std::vector<size_t> candidates;
    for (size_t d = 0; d < layout.size(); ++d) {
      if (std::find(used.begin(), used.end(), d) != used.end()) continue;
      if (layout[d].width == c->capture_width && layout[d].height == c->capture_height) candidates.push_back(d);
    }
    if (candidates.empty()) {
      NV_ERROR(kPositionsTarget, "No matching display found for capturable with size {}.", size);
      continue;
    }
    if (candidates.size() == 1) {
      const auto& d = layout[candidates[0]];
      set_position(*c, streams, i, d.x, d.y);
      used.push_back(candidates[0]);
      NV_DEBUG(kPositionsTarget, "Disambiguated position for capturable with size {} to ({}, {}).", size, d.x, d.y);
      continue;
    }
    move_mouse_and_wait(sender, 300, 300);
    PipewireCapturable probe;
    probe.session = s2;
    probe.fd = s2->fd >= 0 ? ::fcntl(s2->fd, F_DUPFD_CLOEXEC, 0) : -1;
    probe.path = s2->streams[i].path;
    auto recorder = PipeWireRecorder::create(std::move(probe));
    if (!recorder) return recorder.err();
    auto first = recorder.value()->capture(1000);
    if (!first) {
      NV_ERROR(kPositionsTarget, "Failed to capture screen for position disambiguation: {}", first.error());
      continue;
    }
    const auto* f1 = std::get_if<Frame>(&first.value());
    if (!f1) {
      NV_ERROR(kPositionsTarget, "Unexpected pixel format on first capture.");
      continue;
    }
    const std::vector<uint8_t> first_bytes(f1->data, f1->data + f1->size);
    const PixelLayout first_layout = f1->layout;
    const size_t first_width = f1->width;
    bool chosen = false;
    for (size_t d : candidates) {
      move_mouse_and_wait(sender, layout[d].x + 8, layout[d].y + 8);
      auto next = recorder.value()->capture(1000);
      if (!next) {
        NV_ERROR(kPositionsTarget, "Failed to capture screen for position disambiguation: {}", next.error());
        break;
      }
      // Nothing new (no sample, or the same bytes) cannot be told from a
      // stream that stopped: the experiment ends as for a changed format.
      const auto* f2 = std::get_if<Frame>(&next.value());
      if (!f2 || f2->layout != first_layout) {
        NV_ERROR(kPositionsTarget, "Pixel format changed between captures, cannot disambiguate position.");
        break;
      }
      const std::vector<uint8_t> next_bytes(f2->data, f2->data + f2->size);
      if (frames_differ(first_width, first_bytes, next_bytes)) {
        set_position(*c, streams, i, layout[d].x, layout[d].y);
        used.push_back(d);
        NV_DEBUG(kPositionsTarget, "Disambiguated position for capturable with size {} to ({}, {}).", size, layout[d].x,
                 layout[d].y);
        chosen = true;
        break;
      }
    }
    if (!chosen) NV_ERROR(kPositionsTarget, "Failed to disambiguate position for capturable with size {}.", size);
  }
  return Ok();
}

// Without a way to tell same-size monitors apart, each ambiguous display
// takes a monitor of its size that no earlier one took, in layout order, so
// that none of them is lost to a shared position.
void spread_in_layout_order(const std::vector<size_t>& ambiguous, const std::vector<WaylandDisplayInfo>& layout,
                            std::vector<CaptureDisplay>& capturables, std::vector<portal::PwStreamInfo>& streams) {
  std::vector<bool> taken(layout.size(), false);
  for (size_t i = 0; i < capturables.size(); ++i) {
    if (std::find(ambiguous.begin(), ambiguous.end(), i) != ambiguous.end()) continue;
    const PipewireCapturable* c = wayland_of(capturables[i]);
    if (!c) continue;
    for (size_t d = 0; d < layout.size(); ++d)
      if (layout[d].x == c->x && layout[d].y == c->y) taken[d] = true;
  }
  for (size_t i : ambiguous) {
    PipewireCapturable* c = wayland_of(capturables[i]);
    if (!c) continue;
    for (size_t d = 0; d < layout.size(); ++d) {
      if (taken[d] || layout[d].width != c->capture_width || layout[d].height != c->capture_height) continue;
      taken[d] = true;
      set_position(*c, streams, i, layout[d].x, layout[d].y);
      break;
    }
  }
}

}  // namespace

std::optional<std::pair<int32_t, int32_t>> xdo_pointer_location() {
  int x = 0, y = 0;
  if (!enigo::xdo_pointer_location(x, y)) return std::nullopt;
  return std::make_pair(static_cast<int32_t>(x), static_cast<int32_t>(y));
}

void set_position_hooks(PositionHooks hooks) { POSITION_HOOKS().set(std::move(hooks)); }

std::string layout_display_key(const std::vector<WaylandDisplayInfo>& layout) {
  std::string key;
  for (size_t i = 0; i < layout.size(); ++i) {
    const auto& d = layout[i];
    if (i) key += ";";
    key += fmt::format("{}-{}-{}-{}-{}", d.name, d.x, d.y, d.width, d.height);
  }
  return key;
}

std::string write_offset_cache(const DisplayOffsetCache& cache) {
  auto text = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"display_key\":" + text(cache.display_key) + ",\"restore_token\":" + text(cache.restore_token) +
                    ",\"offsets\":[";
  for (size_t i = 0; i < cache.offsets.size(); ++i) {
    if (i) out += ",";
    out += fmt::format("[{},{}]", cache.offsets[i].first, cache.offsets[i].second);
  }
  return out + "]}";
}

std::optional<DisplayOffsetCache> read_offset_cache(const std::string& text) {
  const auto parsed = vexo_common::parse_json_unique_keys(text);
  if (!parsed) return std::nullopt;
  try {
    const nlohmann::json& doc = *parsed;
    const nlohmann::json *key = nullptr, *token = nullptr, *offsets = nullptr;
    if (doc.is_object()) {
      if (!doc.contains("display_key") || !doc.contains("restore_token") || !doc.contains("offsets")) return std::nullopt;
      key = &doc.at("display_key");
      token = &doc.at("restore_token");
      offsets = &doc.at("offsets");
    } else if (doc.is_array() && doc.size() == 3) {
      key = &doc[0];
      token = &doc[1];
      offsets = &doc[2];
    } else {
      return std::nullopt;
    }
    if (!key->is_string() || !token->is_string() || !offsets->is_array()) return std::nullopt;
    DisplayOffsetCache c;
    c.display_key = key->get<std::string>();
    c.restore_token = token->get<std::string>();
    for (const auto& p : *offsets) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer()) return std::nullopt;
      c.offsets.emplace_back(p[0].get<int64_t>(), p[1].get<int64_t>());
    }
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void move_mouse_and_wait(const MouseMoveSender& sender, int32_t x, int32_t y) {
  const PositionHooks h = POSITION_HOOKS().get();
  const auto clock = clock_of(h);
  const auto start = clock->now();
  while (true) {
    if (clock->now() - start >= kMoveTimeout) {
      NV_WARN(kPositionsTarget, "Failed to move mouse to ({}, {}) within timeout: {}ms.", x, y, kMoveTimeout.count());
      return;
    }
    if (sender) sender(x, y);
    clock->sleep_for(20ms);
    if (h.pointer_location) {
      if (auto at = h.pointer_location(); at && *at == std::make_pair(x, y)) return;
    }
  }
}

bool frames_differ(size_t width, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (width == 0 || a.size() != b.size()) return false;
  const size_t row = width > SIZE_MAX / 4 ? SIZE_MAX : width * 4;
  if (row == 0 || row > a.size()) return false;
  const size_t rows = a.size() / row;
  const size_t bw = std::min<size_t>(width, 36), bh = std::min<size_t>(rows, 36);
  const size_t block = bw * bh;
  const size_t threshold = block / 8 >= 9 ? block / 8 : 8;
  size_t differing = 0;
  for (size_t r = 0; r < bh; ++r) {
    for (size_t p = 0; p < bw; ++p) {
      uint32_t pa, pb;
      std::memcpy(&pa, &a[r * row + p * 4], 4);
      std::memcpy(&pb, &b[r * row + p * 4], 4);
      if (pa != pb && ++differing >= threshold) return true;
    }
  }
  return false;
}

void save_display_offset_cache(const std::vector<WaylandDisplayInfo>& layout,
                               const std::vector<CaptureDisplay>& capturables) {
  const std::string token = LocalConfig::get_option(portal::kRestoreTokenOption);
  if (token.empty()) return;
  DisplayOffsetCache cache{layout_display_key(layout), token, {}};
  for (const auto& d : capturables) {
    if (const auto* w = d.as<WaylandDisplay>()) cache.offsets.emplace_back(w->capturable().x, w->capturable().y);
  }
  LocalConfig::set_option(kDisplayOffsetOption, write_offset_cache(cache));
}

vexo_common::Status fill_displays(const MouseMoveSender& sender, std::vector<CaptureDisplay>& capturables) {
  if (!is_server_process_running()) return Ok();
  auto& slot = RDP_SESSION_INFO();
  std::lock_guard lock(slot.mu);
  if (!slot.info || !slot.info->session) return Err("RDP session info is None when filling display positions.");
  std::vector<portal::PwStreamInfo>& streams = slot.info->session->streams;
  const auto info = display::get_display_info();
  const auto& layout = info->displays;
  auto& seen = portal::STREAM_POSITIONS_SEEN();

  bool place = !seen.load();
  if (place && layout.size() <= 1) {
    seen = true;
    place = false;
  }
  if (place) {
    NV_DEBUG(kPositionsTarget, "Multiple Wayland displays detected, adjusting stream positions accordingly.");
    bool cached = false;
    const std::string text = LocalConfig::get_option(kDisplayOffsetOption);
    if (!text.empty()) {
      auto cache = read_offset_cache(text);
      if (cache && cache->offsets.size() == capturables.size() && cache->display_key == layout_display_key(layout) &&
          cache->restore_token == LocalConfig::get_option(portal::kRestoreTokenOption)) {
        for (size_t i = 0; i < capturables.size() && i < cache->offsets.size(); ++i) {
          if (auto* c = wayland_of(capturables[i])) {
            set_position(*c, streams, i, int32_t(cache->offsets[i].first), int32_t(cache->offsets[i].second));
          }
        }
        seen = true;
        cached = true;
      } else {
        LocalConfig::set_option(kDisplayOffsetOption, "");
      }
    }
    if (!cached) {
      std::vector<size_t> ambiguous;
      for (size_t i = 0; i < capturables.size(); ++i) {
        PipewireCapturable* c = wayland_of(capturables[i]);
        if (!c) continue;
        size_t matches = 0;
        for (const auto& d : layout) {
          if (d.width != c->capture_width || d.height != c->capture_height) continue;
          set_position(*c, streams, i, d.x, d.y);
          ++matches;
        }
        if (matches == 0) {
          NV_WARN(kPositionsTarget, "No matching display found for capturable with size {}.",
                  size_text(c->capture_width, c->capture_height));
        } else if (matches > 1) {
          ambiguous.push_back(i);
        }
      }
      if (!ambiguous.empty()) {
        std::string list;
        for (size_t i : ambiguous) list += (list.empty() ? "" : ", ") + std::to_string(i);
        NV_DEBUG(kPositionsTarget,
                 "Multiple capturables ([{}]) match the same display size, attempting to disambiguate positions.",
                 list);
        auto modes = portal::get_available_cursor_modes();
        const auto* m = std::get_if<uint32_t>(&modes);
        if (m && (*m & 2u)) {
          auto st = disambiguate(sender, ambiguous, layout, capturables, streams);
          if (!st) return st;
        } else {
          spread_in_layout_order(ambiguous, layout, capturables, streams);
        }
      }
      save_display_offset_cache(layout, capturables);
      seen = true;
    }
  }

  if (layout.size() > 1) {
    // Validation: a position must name an output of the frame size.
    for (size_t i = 0; i < capturables.size(); ++i) {
      PipewireCapturable* c = wayland_of(capturables[i]);
      if (!c || !c->size_from_caps) continue;
      bool here = false;
      std::vector<size_t> fitting;
      for (size_t d = 0; d < layout.size(); ++d) {
        if (!fits(layout[d], c->capture_width, c->capture_height)) continue;
        fitting.push_back(d);
        if (layout[d].x == c->x && layout[d].y == c->y) here = true;
      }
      if (here || fitting.size() != 1) continue;
      const auto& d = layout[fitting[0]];
      NV_WARN(kPositionsTarget, "Position ({}, {}) names no output of size {}, using ({}, {}).", c->x, c->y,
              size_text(c->capture_width, c->capture_height), d.x, d.y);
      set_position(*c, streams, i, d.x, d.y);
    }

    // Ordering: the primary's stream first, then the others in layout order;
    // a stream left at a taken monitor position goes with its display.
    if (streams.empty()) {
      NV_ERROR(kPositionsTarget, "No streams available to sort.");
    } else {
      std::vector<std::pair<int32_t, int32_t>> order;
      if (info->primary < layout.size()) order.emplace_back(layout[info->primary].x, layout[info->primary].y);
      for (size_t d = 0; d < layout.size(); ++d)
        if (d != info->primary) order.emplace_back(layout[d].x, layout[d].y);
      std::vector<portal::PwStreamInfo> rest_streams = std::move(streams), new_streams;
      std::vector<CaptureDisplay> rest_caps = std::move(capturables), new_caps;
      for (const auto& p : order) {
        auto it = std::find_if(rest_streams.begin(), rest_streams.end(),
                               [&](const portal::PwStreamInfo& s) { return s.position == p; });
        if (it == rest_streams.end()) continue;
        const size_t idx = size_t(it - rest_streams.begin());
        new_streams.push_back(*it);
        rest_streams.erase(it);
        if (idx < rest_caps.size()) {
          new_caps.push_back(std::move(rest_caps[idx]));
          rest_caps.erase(rest_caps.begin() + std::ptrdiff_t(idx));
        }
      }
      for (size_t i = 0; i < rest_streams.size() && i < rest_caps.size(); ++i) {
        const auto pos = rest_streams[i].position;
        const bool at_display = std::any_of(layout.begin(), layout.end(), [&](const WaylandDisplayInfo& d) {
          return d.x == pos.first && d.y == pos.second;
        });
        if (at_display) continue;
        new_streams.push_back(rest_streams[i]);
        new_caps.push_back(std::move(rest_caps[i]));
      }
      streams = std::move(new_streams);
      capturables = std::move(new_caps);
    }
  }

  if (!capturables.empty()) {
    if (auto* c = wayland_of(capturables.front())) c->primary = true;
  }
  return Ok();
}

void reset_portal_session() {
  {
    auto& slot = RDP_SESSION_INFO();
    std::lock_guard lock(slot.mu);
    slot.info.reset();
  }
  display::clear_display_info_cache();
  portal::STREAM_POSITIONS_SEEN() = false;
}

bool close_restorable_portal_session() {
  std::shared_ptr<portal::PortalSession> dropped;
  {
    auto& slot = RDP_SESSION_INFO();
    std::lock_guard lock(slot.mu);
    if (!slot.info || !slot.info->session) return false;
    if (!is_server_process_running() || !slot.info->session->restore_token_supported) return false;
    dropped = std::move(slot.info->session);
    slot.info.reset();
    display::clear_display_info_cache();
    portal::STREAM_POSITIONS_SEEN() = false;
  }
  // The portal is told to end the session here, outside the record's lock
  // (unless a capturer still holds a share; it ends with the capturer).
  dropped.reset();
  return true;
}

void fix_capturables_logical_size(std::vector<CaptureDisplay>& capturables) {
  if (!is_server_process_running()) return;
  const auto info = display::get_display_info();
  if (info->displays.empty()) return;
  for (auto& d : capturables) {
    PipewireCapturable* c = wayland_of(d);
    if (!c) continue;
    auto rec = std::find_if(info->displays.begin(), info->displays.end(),
                            [&](const WaylandDisplayInfo& r) { return r.x == c->x && r.y == c->y; });
    if (rec == info->displays.end() || !rec->logical_size) continue;
    if (rec->width == c->capture_width && rec->height == c->capture_height) {
      const auto [lw, lh] = *rec->logical_size;
      if (c->stream_width == lw && c->stream_height == lh) continue;
      NV_WARN(kPositionsTarget, "Fixing logical size of capturable from {} to {} based on display info {}.",
              size_text(c->stream_width, c->stream_height), size_text(lw, lh), rec->debug_string());
      c->stream_width = lw;
      c->stream_height = lh;
    } else {
      NV_DEBUG(kPositionsTarget,
               "Physical size of capturable ({}) does not match display info: ({}) - ({}). Skipping logical size fix.",
               fmt::format("{}, {}", c->x, c->y), fmt::format("{}, {}", c->capture_width, c->capture_height),
               fmt::format("{}, {}", rec->width, rec->height));
    }
  }
}

}  // namespace scrap::wayland
