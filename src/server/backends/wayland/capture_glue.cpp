#include "server/backends/wayland/capture_glue.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux.h"
#include "scrap/wayland/positions.h"
#include "scrap/wayland/stage_text.h"
#include "server/backends/display_list.h"
#include "server/backends/host_facts.h"
#include "server/backends/drm_capturer/display_records.h"
#include "server/backends/drm_capturer/cursor.h"
#include "server/backends/drm_capturer/drm_capturer.h"
#include "server/backends/drm_capturer/process.h"
#include "server/backends/drm_capturer/stream.h"
#include "server/backends/host_input.h"
#include "server/backends/uinput/apply.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/clock.h"

namespace server::wayland {

namespace {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Ok;

constexpr const char* kCaptureGlueTarget = "libnorvalis::server::wayland";

struct HandshakeLog {
  std::string text;
  std::chrono::steady_clock::time_point at;
};
// The last handshake failure logged: the same text is logged again only
// after 600 s.
vexo_common::Locked<std::optional<HandshakeLog>>& WAYLAND_ERROR_LOG_THROTTLE() {
  static vexo_common::Locked<std::optional<HandshakeLog>> s;
  return s;
}
// Capture errors so far: one in 10,000 is logged, none after 1,000,000.
vexo_common::Locked<std::uint32_t>& WAYLAND_CAPTURE_ERROR_COUNT() {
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

}  // namespace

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
  const auto now = vexo_common::system_clock()->now();
  const bool log = WAYLAND_ERROR_LOG_THROTTLE().with([&](std::optional<HandshakeLog>& last) {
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
  if (log) NV_ERROR(kCaptureGlueTarget, "Wayland portal handshake failed: {}", text);
}

void log_capture_error(const std::string& text) {
  WAYLAND_CAPTURE_ERROR_COUNT().with([&](std::uint32_t& n) {
    if (n > 999999) return;
    if (n % 10000 == 0) NV_ERROR(kCaptureGlueTarget, "Failed scrap {}", text);
    ++n;
  });
}

vexo_common::Err map_capture_error(const vexo_common::Err& error) {
  const std::string& text = error.text;
  if (text.rfind("Did not receive a reply", 0) == 0) {
    NV_ERROR(kCaptureGlueTarget, "Fatal pipewire error, {}", text);
    std::exit(-1);
  }
  if (error.kind == ErrorKind::PortalStage) {
    log_handshake_failure(text);
    const std::string_view prefix = scrap::wayland::kStagePrefix;
    return Err(ErrorKind::Other,
               portal_failure_text(text.starts_with(prefix) ? text.substr(prefix.size()) : text, is_old_ubuntu()));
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

namespace {

class HostDisplayTable final : public scrap::wayland::DisplayTableHost {
 public:
  std::unique_ptr<PointerMover> pointer_mover() override { return std::make_unique<Mover>(); }
  std::vector<jqb::DisplayInfo> display_infos(const std::vector<scrap::CaptureDisplay>& displays) override {
    return display_list::check_update_displays(displays);
  }
  vexo_common::Err portal_failure(const std::string& staged) override {
    log_handshake_failure(staged);
    return Err(portal_failure_text(staged.substr(9), is_old_ubuntu()));
  }

 private:
  struct Mover final : PointerMover {
    input::TemporaryMouseMoveHandle handle;
    void move_to(std::int32_t x, std::int32_t y) override { handle.move_to(x, y); }
  };
};

}  // namespace

// The table's host keeps nothing between calls: each caller may have its own.
std::shared_ptr<scrap::wayland::DisplayTableHost> display_table_host() { return std::make_shared<HostDisplayTable>(); }

vexo_common::Status fill_displays() {
  HostDisplayTable host;
  return scrap::wayland::fill_display_table(host);
}

vexo_common::Status update_mouse_resolution() {
  if (IS_X11()) return Ok();
  HostDisplayTable host;
  return scrap::wayland::update_mouse_resolution(host);
}

vexo_common::Status refresh_uinput_mouse_rect(uinput::UinputApply& apply) {
  if (IS_X11()) return Ok();
  return apply.refresh_uinput_mouse_rect([] { return update_mouse_resolution(); });
}

vexo_common::Result<DisplayListInfo> login_displays(drm_capturer::Availability& verdict, uinput::UinputApply& apply) {
  if (auto drm = drm_capturer::drm_display_infos_with_primary(verdict))
    return DisplayListInfo{std::move(drm->first), drm->second};
  if (!IS_X11()) {
    if (auto st = apply.fill_portal_table([] { return update_mouse_resolution(); }); !st) return st.err();
  }
  return get_capturer_display_info();
}

void clear_capturers() {
  if (IS_X11()) return;
  scrap::wayland::clear_capturers();
}

namespace {

// The DRM selection's host in this process: the producer's channel, the
// render nodes, the compositor's outputs, and the portal's table this glue
// fills.
class HostCapture : public drm_capturer::CaptureHost {
 public:
  vexo_common::Task<vexo_common::Result<ipc::drm::DrmIpcConnection>> connect(std::uint64_t timeout_ms) override {
    co_return co_await ipc::drm::connect(timeout_ms, {}, vexo_common::system_clock());
  }
  std::optional<scrap::drm::DrmRenderContext> open_render(const std::optional<std::string>& node) override {
    return scrap::drm::DrmRenderContext::open(node);
  }
  std::uint32_t render_nodes() override { return drm_capturer::count_render_nodes(); }
  std::shared_ptr<const scrap::wayland::display::DisplayInfoList> display_info() override {
    return scrap::wayland::display::get_display_info();
  }
  vexo_common::Status fill_portal_table() override { return update_mouse_resolution(); }
};

// The selection's collaborators for this process.
// The selection's collaborators for this process: the host's verdict, the
// named records and the system's producer and clock (nothing of their own
// to keep between calls).
drm_capturer::CaptureDeps drm_capture_deps(std::shared_ptr<drm_capturer::Availability> verdict) {
  namespace drm = drm_capturer;
  return drm::CaptureDeps{std::move(verdict), std::make_shared<HostCapture>(), drm::DRM_CURSOR_IMAGES(),
                          drm::DRM_DISPLAY_MEMO(), vexo_common::system_clock()};
}

}  // namespace

vexo_common::Result<CapturerSetup> create_capturer(std::size_t index,
                                                   std::shared_ptr<drm_capturer::Availability> drm) {
  return drm_capturer::create_capturer(index, IS_X11(), drm_capture_deps(std::move(drm)));
}

namespace {

// Captures through DRM, joining the portal's table only for a display that
// fell back to it, so that a DRM-captured session opens no screen-cast.
class DrmFirstHold final : public scrap::SharedCapture {
 public:
  explicit DrmFirstHold(std::shared_ptr<drm_capturer::Availability> drm) : drm_(std::move(drm)) {}
  std::optional<vexo_common::Result<scrap::DisplayCapture>> display(std::size_t index) override {
    auto setup = create_capturer(index, drm_);
    if (setup && !table_ && setup->capturer->reads_shared_table()) {
      // The fallback filled the table: hold it like a portal capture does.
      auto joined = scrap::wayland::join_display_table();
      if (!joined) return vexo_common::Result<scrap::DisplayCapture>(joined.err());
      table_ = std::move(*joined);
    }
    return std::optional<vexo_common::Result<scrap::DisplayCapture>>(std::move(setup));
  }

 private:
  std::shared_ptr<drm_capturer::Availability> drm_;
  std::unique_ptr<scrap::SharedCapture> table_;
};

}  // namespace

vexo_common::Result<std::unique_ptr<scrap::SharedCapture>> join_capture(
    std::shared_ptr<drm_capturer::Availability> drm) {
  if (IS_X11()) return scrap::SharedCapture::join();
  if (drm->check_availability() != drm_capturer::Verdict::UseDrm) return scrap::SharedCapture::join();
  return std::unique_ptr<scrap::SharedCapture>(std::make_unique<DrmFirstHold>(std::move(drm)));
}

}  // namespace server::wayland
