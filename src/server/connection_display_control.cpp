#include "server/connection_display_control.h"

#include <limits>
#include <mutex>

#include "platform/linux/xrandr_mode.h"
#include "platform/system_power.h"
#include "server/connection.h"
#include "server/connection_clipboard.h"
#include "server/connection_policy.h"
#include "server/connection_registry.h"
#include "server/display_service.h"
#include "server/input_service.h"
#include "server/privacy_mode.h"
#include "server/switch_sides.h"
#include "server/video_service.h"
#include "server/video_service_connection.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace server::connection {

namespace cfg = vexo_common::config;
using vexo_common::Task;

const char* const PRIVACY_MODE_UNSUPPORTED_TEXT =
    "Privacy mode is not supported on this host. Possible reasons: 1. Setups with several screens are not "
    "supported. 2. This desktop offers no way to hide the screen from local onlookers.";

namespace {

constexpr const char* kLogTarget = "libnorvalis::server::connection";

std::int32_t saturate_i32(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(v);
}

jqb::Message block_input_refusal(bool on) {
  jqb::Message msg;
  auto* back = msg.mutable_misc()->mutable_back_notification();
  back->set_block_input_state(on ? jqb::BackNotification::BlkOnFailed : jqb::BackNotification::BlkOffFailed);
  back->set_details("No permission");
  return msg;
}

}  // namespace

void set_last_changed_resolution(const std::string& name, std::int32_t original_width, std::int32_t original_height,
                                 std::int32_t width, std::int32_t height) {
  auto& changed = CHANGED_RESOLUTIONS();
  std::unique_lock lk(changed.lock);
  if (auto it = changed.value.find(name); it != changed.value.end()) {
    it->second.second = {width, height};
  } else {
    changed.value.emplace(name, std::make_pair(ResolutionSize{original_width, original_height},
                                               ResolutionSize{width, height}));
  }
}

void restore_changed_resolutions() {
  std::map<std::string, std::pair<ResolutionSize, ResolutionSize>> changed;
  {
    auto& all = CHANGED_RESOLUTIONS();
    std::unique_lock lk(all.lock);
    changed = std::exchange(all.value, {});
  }
  for (const auto& [name, sizes] : changed) {
    const auto [w, h] = sizes.first;
    if (w <= 0 || h <= 0) continue;
    if (auto st = platform::linux::change_resolution_xrandr(name, static_cast<std::uint32_t>(w),
                                                            static_cast<std::uint32_t>(h));
        !st) {
      NV_ERROR(kLogTarget, "Failed to restore resolution of '{}' to ({},{}): {}", name, w, h, st.error());
    }
  }
}

// ---- resolution ---------------------------------------------------------------------

void DisplayControl::change_resolution(Connection& c, std::size_t current, bool keyboard,
                                       std::optional<std::size_t> display, const jqb::Resolution& resolution) {
  if (!keyboard) return;
  auto displays = c.deps_.desktop_displays();
  if (!displays) return;
  const std::size_t index = display.value_or(current);
  if (index >= displays->displays.size()) return;
  const jqb::DisplayInfo& d = displays->displays[index];
  const std::string& name = d.name();
  const std::int32_t width = resolution.width(), height = resolution.height();
  static std::once_flag hooked;
  std::call_once(hooked, [] { add_last_remote_session_hook([](ConnType) { restore_changed_resolutions(); }); });
  set_last_changed_resolution(name, saturate_i32(static_cast<std::uint64_t>(std::max(0, d.width()))),
                              saturate_i32(static_cast<std::uint64_t>(std::max(0, d.height()))), width, height);
  if (width <= 0 || height <= 0) {
    NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), kLogTarget, "Failed to change resolution '{}' to ({},{}): invalid size", name, width, height);
    return;
  }
  if (auto st = platform::linux::change_resolution_xrandr(name, static_cast<std::uint32_t>(width),
                                                          static_cast<std::uint32_t>(height));
      !st) {
    NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), kLogTarget, "Failed to change resolution '{}' to ({},{}): {}", name,
                       width, height, st.error());
  }
}

// ---- privacy mode -------------------------------------------------------------------

jqb::Message DisplayControl::privacy_off_result_message(const std::optional<vexo_common::Status>& result,
                                                        const std::string& impl_key) {
  if (!result) {
    auto msg = privacy_notice(jqb::BackNotification::PrvOffFailed, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details("Not supported");
    return msg;
  }
  if (!*result) {
    NV_ERROR(kLogTarget, "Failed to turn off privacy mode {}", result->error());
    auto msg = privacy_notice(jqb::BackNotification::PrvOffFailed, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details(result->error());
    return msg;
  }
  return privacy_notice(jqb::BackNotification::PrvOffSucceeded, impl_key);
}

Task<void> DisplayControl::turn_on_privacy(Connection& c, std::string impl_key) {
  auto answer = [&](jqb::BackNotification::PrivacyModeState state, const std::string& details) {
    auto msg = privacy_notice(state, impl_key);
    if (!details.empty()) msg.mutable_misc()->mutable_back_notification()->set_details(details);
    return msg;
  };
  if (c.authed_conn_.kind() != ConnType::Remote || !c.may(Permission::PrivacyMode)) {
    co_await c.send(answer(jqb::BackNotification::PrvOnFailedDenied, ""));
    co_return;
  }
  if (privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty()) {
    co_await c.send(answer(jqb::BackNotification::PrvNotSupported, PRIVACY_MODE_UNSUPPORTED_TEXT));
    co_return;
  }
  const bool was_on = privacy_mode::is_in_privacy_mode();
  const auto previous = privacy_mode::get_privacy_mode_impl_key();
  if (was_on && previous && !privacy_mode::is_current_privacy_mode_impl(*previous)) {
    co_await c.send(privacy_notice(jqb::BackNotification::PrvOffSucceeded, *previous));
  }
  // No implementation that needs its own thread exists on this platform, so
  // the call runs here.
  auto on = privacy_mode::turn_on_privacy(c.id_);
  if (!on) {
    NV_ERROR(kLogTarget, "Failed to turn on privacy mode. {}", on.error());
    if (privacy_mode::is_in_privacy_mode()) (void)privacy_mode::turn_off_privacy(c.id_, std::nullopt);
    co_await c.send(answer(jqb::BackNotification::PrvOnFailed, on.error()));
  } else if (!on->has_value()) {
    co_await c.send(answer(jqb::BackNotification::PrvOffFailed, "Not supported"));
  } else if (!**on) {
    co_await c.send(answer(jqb::BackNotification::PrvOnFailed, ""));
  } else {
    privacy_mode::close_other_connections(c.id_);
    co_await c.send(answer(jqb::BackNotification::PrvOnSucceeded, ""));
  }
}

Task<void> DisplayControl::turn_off_privacy(Connection& c, std::string impl_key) {
  if (privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty()) {
    auto msg = privacy_notice(jqb::BackNotification::PrvNotSupported, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details(PRIVACY_MODE_UNSUPPORTED_TEXT);
    co_await c.send(msg);
    co_return;
  }
  co_await c.send(privacy_off_result_message(privacy_mode::turn_off_privacy(c.id_, std::nullopt), impl_key));
}

// ---- option updates -----------------------------------------------------------------

Task<void> DisplayControl::update_options(Connection& c, const jqb::OptionMessage& o) {
  NV_INFO(kLogTarget, "Option update: {}", o.ShortDebugString());
  using O = jqb::OptionMessage;
  // A field that is neither No nor Yes leaves its flag and services alone.
  auto set_flag = [](int field, bool& flag) {
    if (field != O::No && field != O::Yes) return false;
    flag = field == O::Yes;
    return true;
  };
  auto subscribe = [&](const char* service, bool on) { c.subscribe_service(service, on); };
  auto keyboard_in_use = [&] { return c.may(Permission::Keyboard) && !c.disable_keyboard_; };
  auto audio_wanted = [&] { return c.may(Permission::Audio) && !c.disable_audio_; };
  auto clipboard_wanted = [&] { return c.clipboard_wanted(); };
  auto file_clipboard_wanted = [&] { return c.file_clipboard_wanted(); };
  auto cursor_shapes_wanted = [&] { return keyboard_in_use() || c.show_remote_cursor_; };

  // Image quality, frame rate and codecs.
  apply_video_options(c, o);
  set_flag(o.lock_after_session_end(), c.lock_after_session_end_);
  if (set_flag(o.show_remote_cursor(), c.show_remote_cursor_)) {
    subscribe("mouse_cursor", cursor_shapes_wanted());
    subscribe("mouse_pos", c.show_remote_cursor_);
  }
  set_flag(o.follow_remote_cursor(), c.follow_remote_cursor_);
  if (set_flag(o.follow_remote_window(), c.follow_remote_window_)) subscribe("window_focus", c.follow_remote_window_);
  if (set_flag(o.disable_audio(), c.disable_audio_)) {
    // A camera view hears the host only during a voice call.
    if (c.authed_conn_.kind() == ConnType::ViewCamera) {
      if (c.voice_call_->calling()) {
        subscribe("audio", audio_wanted());
      } else if (!audio_wanted()) {
        subscribe("audio", false);
      }
    } else {
      subscribe("audio", audio_wanted());
    }
  }
  if (set_flag(o.enable_file_transfer(), c.enable_file_transfer_)) {
    if (!c.enable_file_transfer_) try_empty_clipboard_files(c.id_);
    subscribe("file-clipboard", file_clipboard_wanted());
  }
  if (set_flag(o.disable_clipboard(), c.disable_clipboard_)) {
    subscribe("clipboard", clipboard_wanted());
    // Pasting files needs the clipboard: turning it off (or on again) moves
    // the file clipboard too.
    subscribe("file-clipboard", file_clipboard_wanted());
  }
  if (set_flag(o.disable_keyboard(), c.disable_keyboard_)) {
    subscribe("clipboard", clipboard_wanted());
    subscribe("file-clipboard", file_clipboard_wanted());
    subscribe("mouse_cursor", cursor_shapes_wanted());
  }
  // Peers before 1.2.4 ask for privacy mode through their options.
  const int privacy = o.privacy_mode();
  if ((privacy == O::No || privacy == O::Yes) && c.may(Permission::Keyboard) &&
      vexo_common::version_to_number(c.login_request_.version()) < vexo_common::version_to_number("1.2.4")) {
    if (privacy == O::Yes) {
      co_await turn_on_privacy(c, "");
    } else {
      co_await turn_off_privacy(c, "");
    }
  }
  const int block = o.block_input();
  if (block == O::No || block == O::Yes) {
    // With both permissions the input thread would take the request off its
    // queue without acting on it, so nothing is sent there.
    if (!(c.may(Permission::Keyboard) && c.may(Permission::BlockInput))) co_await c.send(block_input_refusal(block == O::Yes));
  }
  // terminal_persistent goes to the terminal service (the terminal feature).
  set_flag(o.show_my_cursor(), c.show_my_cursor_);
}

// ---- dispatch -----------------------------------------------------------------------

Task<std::optional<bool>> DisplayControl::on_message(Connection& c, const jqb::Message& msg) {
  if (msg.has_screenshot_request()) {
    const auto& req = msg.screenshot_request();
    if (req.display() >= 0) {
      const auto index = static_cast<std::size_t>(req.display());
      const ConnHandle h = c.handle();
      video_service::set_take_screenshot(c.view_camera_, index, req.sid(), h.tx);
      // A fresh capture answers it.
      refresh_video_display(c, index);
    }
    co_return true;
  }
  if (!msg.has_misc()) co_return std::nullopt;
  const jqb::Misc& misc = msg.misc();
  const bool camera = c.authed_conn_.kind() == ConnType::ViewCamera;
  switch (misc.union_case()) {
    case jqb::Misc::kOption: {
      const ConnType kind = c.authed_conn_.kind();
      if (kind == ConnType::Remote) {
        co_await update_options(c, misc.option());
      } else if (auto scoped = scope_login_option(kind, misc.option()); scoped && scoped->option) {
        co_await update_options(c, *scoped->option);
      }
      co_return true;
    }
    case jqb::Misc::kTogglePrivacyMode:
      if (camera) co_return true;
      if (misc.toggle_privacy_mode().on()) {
        co_await turn_on_privacy(c, misc.toggle_privacy_mode().impl_key());
      } else {
        co_await turn_off_privacy(c, misc.toggle_privacy_mode().impl_key());
      }
      co_return true;
    case jqb::Misc::kChangeResolution:
      if (!camera) change_resolution(c, c.display_idx_, c.may(Permission::Keyboard), std::nullopt, misc.change_resolution());
      co_return true;
    case jqb::Misc::kChangeDisplayResolution:
      if (!camera && misc.change_display_resolution().display() >= 0) {
        change_resolution(c, c.display_idx_, c.may(Permission::Keyboard),
                          static_cast<std::size_t>(misc.change_display_resolution().display()),
                          misc.change_display_resolution().resolution());
      }
      co_return true;
    case jqb::Misc::kRestartRemoteDevice:
      // Only a peer the owner allowed to restart this machine.
      if (c.may(Permission::Restart)) {
        if (auto st = platform::request_system_reboot(); st) {
          NV_INFO(LOG_TARGET, "Restart by the peer");
        } else {
          NV_ERROR(LOG_TARGET, "Failed to restart: {}", st.error());
        }
      }
      co_return true;
    case jqb::Misc::kRequestCursorData: {
      // A cursor the peer missed: only a desktop session that shows it.
      const ConnType kind = c.authed_conn_.kind();
      const bool desktop = !c.file_transfer_ && !c.port_forward_socket_ && !c.port_forward_mux_->active() &&
                           kind != ConnType::ViewCamera && kind != ConnType::Terminal;
      if (desktop && ((c.may(Permission::Keyboard) && !c.disable_keyboard_) || c.show_remote_cursor_)) {
        if (auto cached = input_service::get_cached_cursor_data(misc.request_cursor_data())) co_await c.send(*cached);
      }
      co_return true;
    }
    case jqb::Misc::kSwitchSidesRequest: {
      auto uuid = uuid_text(misc.switch_sides_request().uuid());
      if (!uuid) co_return true;
      const std::string& peer = c.login_request_.my_id();
      if (accept_switch_sides_request(peer, *uuid)) start_switch_sides(peer, *uuid);
      co_await c.on_close("switch sides", false);
      co_return false;
    }
    default:
      co_return std::nullopt;
  }
}

}  // namespace server::connection
