#include "server/wayland/capture_glue.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux.h"
#include "scrap/wayland/positions.h"
#include "server/display_service.h"
#include "server/input_service.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"

namespace server::wayland {

namespace {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Ok;

constexpr const char* kTarget = "libnorvalis::server::wayland";

std::shared_mutex& READY_LOCK() {
  static std::shared_mutex m;
  return m;
}
bool PIPEWIRE_DISPLAYS_READY = false;  // under READY_LOCK

vexo_common::Locked<std::size_t>& WAYLAND_CAPTURE_USERS() {
  static vexo_common::Locked<std::size_t> n{0};
  return n;
}

struct HandshakeLog {
  std::string text;
  std::chrono::steady_clock::time_point at;
};
vexo_common::Locked<std::optional<HandshakeLog>>& LAST_HANDSHAKE_FAILURE() {
  static vexo_common::Locked<std::optional<HandshakeLog>> s;
  return s;
}
vexo_common::Locked<std::uint32_t>& CAPTURE_ERROR_COUNT() {
  static vexo_common::Locked<std::uint32_t> n{0};
  return n;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct OsRelease {
  std::string name;
  std::string version_id;
};
// NAME and VERSION_ID of /etc/os-release, quotes removed.
const OsRelease& os_release() {
  static const OsRelease r = [] {
    OsRelease o;
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (key == "NAME") o.name = value;
      else if (key == "VERSION_ID") o.version_id = value;
    }
    return o;
  }();
  return r;
}

bool is_ubuntu(const std::string& name) { return ascii_lower(name) == "ubuntu"; }

void set_ready(bool ready) {
  std::unique_lock l(READY_LOCK());
  PIPEWIRE_DISPLAYS_READY = ready;
}

}  // namespace

CapturerTable& CAPTURER_DISPLAY_INFO() {
  static CapturerTable t;
  return t;
}

bool pipewire_displays_ready() {
  std::shared_lock l(READY_LOCK());
  return PIPEWIRE_DISPLAYS_READY;
}

void add_capture_user() {
  WAYLAND_CAPTURE_USERS().with([](std::size_t& n) { ++n; });
}

// ---- texts -----------------------------------------------------------------------

bool is_old_ubuntu_release(const std::string& name, const std::string& version_id) {
  return is_ubuntu(name) && version_id < std::string("21");
}

bool is_old_ubuntu() { return is_old_ubuntu_release(os_release().name, os_release().version_id); }

std::string portal_failure_text(const std::string& staged, bool old_ubuntu) {
  std::string stage = staged, reason, detail;
  if (auto c1 = staged.find(':'); c1 != std::string::npos) {
    stage = staged.substr(0, c1);
    const std::string rest = staged.substr(c1 + 1);
    const auto c2 = rest.find(':');
    reason = rest.substr(0, c2);
    if (c2 != std::string::npos) {
      detail = rest.substr(c2 + 1);
      const char* ws = " \t\r\n\f\v";
      const auto b = detail.find_first_not_of(ws);
      detail = b == std::string::npos ? std::string() : detail.substr(b, detail.find_last_not_of(ws) - b + 1);
    }
  }
  if (reason == "ended") return "The screen sharing request ended without completing on the remote device";
  if (reason == "no-response") return "The screen sharing request timed out on the remote device";
  if (reason == "declined") return "The screen sharing request was declined on the remote device";
  if (old_ubuntu) return "ubuntu-21-04-required";
  if (stage == "streams") {
    return "NorValis could not obtain a usable screen from the XDG Desktop Portal, the PipeWire library may be too old";
  }
  if (stage == "gst-plugin") {
    return "NorValis could not load a GStreamer component needed for screen capture ({" + detail + "})";
  }
  if (stage == "session-bus") {
    return "NorValis cannot reach the desktop session on the remote device, check that a desktop session is running "
           "and that NorValis can use it";
  }
  if (stage == "open-pipewire-remote") {
    return "Screen sharing was approved on the remote device, but the PipeWire connection could not be opened";
  }
  if (reason == "unsupported") {
    return "The desktop portal on the remote device is missing a capability needed for screen sharing or remote "
           "control, its backend may not be installed";
  }
  return "xdp-portal-unavailable";
}

void log_handshake_failure(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  const bool log = LAST_HANDSHAKE_FAILURE().with([&](std::optional<HandshakeLog>& last) {
    if (last && last->text == text) {
      const auto age = now - last->at;
      if (age < std::chrono::steady_clock::duration::zero() ||
          std::chrono::duration_cast<std::chrono::seconds>(age).count() < 600) {
        return false;
      }
    }
    last = HandshakeLog{text, now};
    return true;
  });
  if (log) NV_ERROR(kTarget, "Wayland portal handshake failed: {}", text);
}

void log_capture_error(const std::string& text) {
  CAPTURE_ERROR_COUNT().with([&](std::uint32_t& n) {
    if (n > 999999) return;
    if (n % 10000 == 0) NV_ERROR(kTarget, "Failed scrap {}", text);
    ++n;
  });
}

vexo_common::Err map_capture_error(const std::string& text) {
  if (text.rfind("Did not receive a reply", 0) == 0) {
    NV_ERROR(kTarget, "Fatal pipewire error, {}", text);
    std::exit(-1);
  }
  if (text.rfind("wl-stage:", 0) == 0) {
    log_handshake_failure(text);
    return Err(ErrorKind::Other, portal_failure_text(text.substr(9), is_old_ubuntu()));
  }
  if (is_ubuntu(os_release().name)) {
    if (os_release().version_id < std::string("21")) return Err(ErrorKind::Other, "ubuntu-21-04-required");
    log_capture_error(text);
    return Err(ErrorKind::Other, text);
  }
  log_capture_error(text);
  const std::string lower = ascii_lower(text);
  if (lower.find("org.freedesktop.portal") != std::string::npos || lower.find("dbus") != std::string::npos ||
      lower.find("d-bus") != std::string::npos) {
    return Err(ErrorKind::Other, "xdp-portal-unavailable");
  }
  if (lower.find("pipewire") != std::string::npos) return Err(ErrorKind::Other, "wayland-requires-higher-linux-version");
  return Err(ErrorKind::Other, text);
}

// ---- the table ----------------------------------------------------------------

vexo_common::Status fill_displays() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::unique_lock lock(table.lock);
  if (!table.records.empty()) return Ok();
  if (pipewire_displays_ready()) {
    NV_WARN(kTarget, "wayland_diag: Preventing duplicate PipeWire initialization");
    return Ok();
  }
  auto all = scrap::CaptureDisplay::all();
  if (!all) return all.err();
  std::vector<scrap::CaptureDisplay> displays = std::move(all.value());
  NV_DEBUG(kTarget, "Initializing displays with fill_displays()");
  {
    input_service::TemporaryMouseMoveHandle mover;
    auto st = scrap::wayland::fill_displays([&mover](std::int32_t x, std::int32_t y) { mover.move_to(x, y); },
                                            displays);
    if (!st) {
      if (st.error().rfind("wl-stage:", 0) == 0) {
        log_handshake_failure(st.error());
        return Err(portal_failure_text(st.error().substr(9), is_old_ubuntu()));
      }
      return st.err();
    }
  }
  NV_DEBUG(kTarget, "Attempting to fix logical size with try_fix_logical_size()");
  scrap::wayland::fix_capturables_logical_size(displays);

  // A fill that fails from here on leaves the table empty and the flag clear,
  // so the next fill lists the streams again instead of reporting an empty
  // table as filled.
  set_ready(true);
  std::size_t primary = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].is_primary()) {
      primary = i;
      break;
    }
  }
  std::vector<CapturerDisplayInfo::Rect> rects;
  std::string rect_text;
  for (const auto& d : displays) {
    rects.push_back({d.x(), d.y(), d.width(), d.height()});
    rect_text += fmt::format("{}({}, {}, {}, {})", rect_text.empty() ? "" : ", ", d.x(), d.y(), d.width(), d.height());
  }
  const auto infos = display_service::check_update_displays(displays);
  NV_DEBUG(kTarget, "#displays={}, primary={}, rects: [{}], cpus={}/{}", displays.size(), primary, rect_text,
           std::thread::hardware_concurrency(), std::thread::hardware_concurrency());
  const std::size_t count = displays.size();
  std::map<std::size_t, CapturerDisplayInfo> records;
  for (std::size_t i = 0; i < count; ++i) {
    auto capturer = scrap::Capturer::create(std::move(displays[i]));
    if (!capturer) {
      set_ready(false);
      return capturer.err();
    }
    records[i] = CapturerDisplayInfo{rects, infos, count, primary, i, std::shared_ptr<scrap::Capturer>(std::move(*capturer))};
  }
  table.records = std::move(records);
  return Ok();
}

bool capturer_display_info_is_empty() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  return table.records.empty();
}

vexo_common::Status update_mouse_resolution() {
  if (IS_X11()) return Ok();
  if (!capturer_display_info_is_empty()) return Ok();
  return fill_displays();
}

vexo_common::Result<DisplayListInfo> get_capturer_display_info() {
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  if (table.records.empty()) return Err("Failed to get capturer display info");
  const auto& r = table.records.begin()->second;
  return DisplayListInfo{r.displays, r.primary};
}

void release_capturers() {
  const bool last = WAYLAND_CAPTURE_USERS().with([](std::size_t& n) {
    if (n > 0) --n;
    return n == 0;
  });
  if (last) clear_capturers();
}

void clear_capturers() {
  if (IS_X11()) return;
  {
    auto& table = CAPTURER_DISPLAY_INFO();
    std::unique_lock lock(table.lock);
    table.records.clear();
    set_ready(false);
  }
}

// ---- a video service's capturer ------------------------------------------------

vexo_common::Result<CapturerSetup> create_capturer(std::size_t index) {
  if (IS_X11()) return Err("Do not call this function if not wayland");
  // DRM capture is not built into this host: the portal's streams serve.
  auto& table = CAPTURER_DISPLAY_INFO();
  std::shared_lock lock(table.lock);
  auto it = table.records.find(index);
  if (it == table.records.end()) return Err(fmt::format("Failed to get capturer display info for display {}", index));
  const auto& r = it->second;
  CapturerSetup s;
  const auto& rect = r.rects.at(r.current);
  s.capturer = std::make_unique<WaylandCapturer>(r.capturer);
  s.x = rect.x;
  s.y = rect.y;
  s.width = rect.width;
  s.height = rect.height;
  s.display_count = r.count;
  s.current = r.current;
  return s;
}

}  // namespace server::wayland
