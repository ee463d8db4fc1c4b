#include "server/features/display_control.h"

#include <limits>
#include <mutex>

#include "base/protos/log_text.h"
#include "platform/linux/xrandr_mode.h"
#include "platform/system_power.h"
#include "server/features/clipboard.h"
#include "server/services/display_service.h"
#include "server/services/input_service.h"
#include "server/services/privacy_mode.h"
#include "server/services/uuid.h"
#include "server/services/video_service.h"
#include "server/services/whiteboard_host.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace server::features {

namespace cfg = vexo_common::config;
using vexo_common::Task;

const char* const PRIVACY_MODE_UNSUPPORTED_TEXT =
    "Privacy mode is not supported on this host. Possible reasons: 1. Setups with several screens are not "
    "supported. 2. This desktop offers no way to hide the screen from local onlookers.";

jqb::Message privacy_notice(jqb::BackNotification::PrivacyModeState state, const std::string& impl_key) {
  jqb::Message msg;
  auto* back = msg.mutable_misc()->mutable_back_notification();
  back->set_privacy_mode_state(state);
  back->set_impl_key(impl_key);
  return msg;
}

namespace {

constexpr const char* kDisplayControlLogTarget = "libnorvalis::server::connection";
// The desktop's resolutions are put back by the display side once the last
// remote session has gone.
constexpr const char* kRestoreLogTarget = "libnorvalis::server::display_service";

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
    NV_INFO(kRestoreLogTarget, "Restore resolution of display '{}' to ({}, {})", name, w, h);
    if (auto st = platform::linux::change_resolution_xrandr(name, static_cast<std::uint32_t>(w),
                                                            static_cast<std::uint32_t>(h));
        !st) {
      NV_ERROR(kRestoreLogTarget, "Failed to restore resolution of display '{}' to ({},{}): {}", name, w, h,
               st.error());
    }
  }
}

// ---- resolution ---------------------------------------------------------------------

void DisplayControlFeature::change_resolution(std::optional<std::size_t> display, const jqb::Resolution& resolution) {
  if (!host_.permissions().has(Permission::Keyboard)) return;
  const auto found = host_.desktop_display(display.value_or(host_.display_idx()));
  if (!found) return;
  const jqb::DisplayInfo& d = *found;
  const std::string& name = d.name();
  const std::int32_t width = resolution.width(), height = resolution.height();
  static std::once_flag hooked;
  std::call_once(hooked, [this] { host_.add_last_remote_session_hook([] { restore_changed_resolutions(); }); });
  set_last_changed_resolution(name, saturate_i32(static_cast<std::uint64_t>(std::max(0, d.width()))),
                              saturate_i32(static_cast<std::uint64_t>(std::max(0, d.height()))), width, height);
  if (width <= 0 || height <= 0) {
    NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), kDisplayControlLogTarget, "Failed to change resolution '{}' to ({},{}): invalid size", name, width, height);
    return;
  }
  if (auto st = platform::linux::change_resolution_xrandr(name, static_cast<std::uint32_t>(width),
                                                          static_cast<std::uint32_t>(height));
      !st) {
    NV_ERROR_THROTTLED(vexo_common::log::shared_throttle(), kDisplayControlLogTarget, "Failed to change resolution '{}' to ({},{}): {}", name,
                       width, height, st.error());
  }
}

// ---- privacy mode -------------------------------------------------------------------

jqb::Message DisplayControlFeature::privacy_off_result_message(const std::optional<vexo_common::Status>& result,
                                                        const std::string& impl_key) {
  if (!result) {
    auto msg = privacy_notice(jqb::BackNotification::PrvOffFailed, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details("Not supported");
    return msg;
  }
  if (!*result) {
    NV_ERROR(kDisplayControlLogTarget, "Failed to turn off privacy mode {}", result->error());
    auto msg = privacy_notice(jqb::BackNotification::PrvOffFailed, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details(result->error());
    return msg;
  }
  return privacy_notice(jqb::BackNotification::PrvOffSucceeded, impl_key);
}

Task<void> DisplayControlFeature::turn_on_privacy(std::string impl_key) {
  auto answer = [&](jqb::BackNotification::PrivacyModeState state, const std::string& details) {
    auto msg = privacy_notice(state, impl_key);
    if (!details.empty()) msg.mutable_misc()->mutable_back_notification()->set_details(details);
    return msg;
  };
  if (host_.conn_type() != ConnType::Remote || !host_.permissions().has(Permission::PrivacyMode)) {
    co_await host_.send(answer(jqb::BackNotification::PrvOnFailedDenied, ""));
    co_return;
  }
  if (privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty()) {
    co_await host_.send(answer(jqb::BackNotification::PrvNotSupported, PRIVACY_MODE_UNSUPPORTED_TEXT));
    co_return;
  }
  const bool was_on = privacy_mode::is_in_privacy_mode();
  const auto previous = privacy_mode::get_privacy_mode_impl_key();
  if (was_on && previous && !privacy_mode::is_current_privacy_mode_impl(*previous)) {
    co_await host_.send(privacy_notice(jqb::BackNotification::PrvOffSucceeded, *previous));
  }
  // No implementation that needs its own thread exists on this platform, so
  // the call runs here.
  auto on = privacy_mode::turn_on_privacy(host_.conn_id());
  if (!on) {
    NV_ERROR(kDisplayControlLogTarget, "Failed to turn on privacy mode. {}", on.error());
    if (privacy_mode::is_in_privacy_mode()) (void)privacy_mode::turn_off_privacy(host_.conn_id(), std::nullopt);
    co_await host_.send(answer(jqb::BackNotification::PrvOnFailed, on.error()));
  } else if (!on->has_value()) {
    co_await host_.send(answer(jqb::BackNotification::PrvOffFailed, "Not supported"));
  } else if (!**on) {
    co_await host_.send(answer(jqb::BackNotification::PrvOnFailed, ""));
  } else {
    privacy_mode::close_other_connections(host_.conn_id(),
                                          [this](std::int32_t) { host_.close_other_remote_connections(); });
    co_await host_.send(answer(jqb::BackNotification::PrvOnSucceeded, ""));
  }
}

Task<void> DisplayControlFeature::turn_off_privacy(std::string impl_key) {
  if (privacy_mode::DEFAULT_PRIVACY_MODE_IMPL().empty()) {
    auto msg = privacy_notice(jqb::BackNotification::PrvNotSupported, impl_key);
    msg.mutable_misc()->mutable_back_notification()->set_details(PRIVACY_MODE_UNSUPPORTED_TEXT);
    co_await host_.send(msg);
    co_return;
  }
  co_await host_.send(privacy_off_result_message(privacy_mode::turn_off_privacy(host_.conn_id(), std::nullopt), impl_key));
}

// ---- option updates -----------------------------------------------------------------

Task<void> DisplayControlFeature::update_options(const jqb::OptionMessage& o) {
  NV_INFO(kDisplayControlLogTarget, "Option update: {}", base::protos::dbg(o));
  PeerOptions& options = host_.mutable_peer_options();
  using O = jqb::OptionMessage;
  // A field that is neither No nor Yes leaves its flag and services alone.
  auto set_flag = [](int field, bool& flag) {
    if (field != O::No && field != O::Yes) return false;
    flag = field == O::Yes;
    return true;
  };
  auto subscribe = [&](const char* service, bool on) { host_.subscribe_service(service, on); };
  auto keyboard_in_use = [&] { return host_.permissions().has(Permission::Keyboard) && !options.disable_keyboard; };
  auto audio_wanted = [&] { return host_.permissions().has(Permission::Audio) && !options.disable_audio; };
  auto clipboard_wanted = [&] { return host_.clipboard_wanted(); };
  auto file_clipboard_wanted = [&] { return host_.file_clipboard_wanted(); };
  auto cursor_shapes_wanted = [&] { return keyboard_in_use() || options.show_remote_cursor; };

  // Image quality, frame rate and codecs.
  host_.apply_video_options(o);
  set_flag(o.lock_after_session_end(), options.lock_after_session_end);
  if (set_flag(o.show_remote_cursor(), options.show_remote_cursor)) {
    subscribe("mouse_cursor", cursor_shapes_wanted());
    subscribe("mouse_pos", options.show_remote_cursor);
  }
  set_flag(o.follow_remote_cursor(), options.follow_remote_cursor);
  if (set_flag(o.follow_remote_window(), options.follow_remote_window)) subscribe("window_focus", options.follow_remote_window);
  if (set_flag(o.disable_audio(), options.disable_audio)) {
    // A camera view hears the host only during a voice call.
    if (host_.conn_type() == ConnType::ViewCamera) {
      if (host_.voice_calling()) {
        subscribe("audio", audio_wanted());
      } else if (!audio_wanted()) {
        subscribe("audio", false);
      }
    } else {
      subscribe("audio", audio_wanted());
    }
  }
  if (set_flag(o.enable_file_transfer(), options.enable_file_transfer)) {
    if (!options.enable_file_transfer) try_empty_clipboard_files(host_.conn_id());
    subscribe("file-clipboard", file_clipboard_wanted());
  }
  if (set_flag(o.disable_clipboard(), options.disable_clipboard)) {
    subscribe("clipboard", clipboard_wanted());
    // Pasting files needs the clipboard: turning it off (or on again) moves
    // the file clipboard too.
    subscribe("file-clipboard", file_clipboard_wanted());
  }
  if (set_flag(o.disable_keyboard(), options.disable_keyboard)) {
    subscribe("clipboard", clipboard_wanted());
    subscribe("file-clipboard", file_clipboard_wanted());
    subscribe("mouse_cursor", cursor_shapes_wanted());
  }
  // Peers before 1.2.4 ask for privacy mode through their options.
  const int privacy = o.privacy_mode();
  if ((privacy == O::No || privacy == O::Yes) && host_.permissions().has(Permission::Keyboard) &&
      vexo_common::version_to_number(host_.login_request().version()) < vexo_common::version_to_number("1.2.4")) {
    if (privacy == O::Yes) {
      co_await turn_on_privacy("");
    } else {
      co_await turn_off_privacy("");
    }
  }
  const int block = o.block_input();
  if (block == O::No || block == O::Yes) {
    // With both permissions the input thread would take the request off its
    // queue without acting on it, so nothing is sent there.
    if (!(host_.permissions().has(Permission::Keyboard) && host_.permissions().has(Permission::BlockInput))) co_await host_.send(block_input_refusal(block == O::Yes));
  }
  // terminal_persistent goes to the terminal service (the terminal feature).
  if (set_flag(o.show_my_cursor(), options.show_my_cursor)) co_await apply_show_my_cursor();
}

Task<void> DisplayControlFeature::apply_show_my_cursor() {
  const bool on = host_.peer_options().show_my_cursor;
  WhiteboardHost& overlay = host_.whiteboard();
  if (!overlay.supported()) {
    if (on) {
      jqb::Message msg;
      auto* box = msg.mutable_message_box();
      box->set_msgtype("nook-nocancel-hasclose");
      box->set_title("Show my cursor");
      box->set_text(kWhiteboardUnsupported);
      co_await host_.send(msg);
    }
  } else if (on) {
    overlay.add_peer(whiteboard_key(host_.conn_id()));
  } else {
    overlay.remove_peer(whiteboard_key(host_.conn_id()));
  }
}

// ---- dispatch -----------------------------------------------------------------------

Task<std::optional<bool>> DisplayControlFeature::on_message(jqb::Message& msg) {
  if (msg.has_screenshot_request()) {
    const auto& req = msg.screenshot_request();
    if (req.display() >= 0) {
      const auto index = static_cast<std::size_t>(req.display());
      video_service::set_take_screenshot(host_.view_camera(), index, req.sid(),
                                         [conn = host_.handle()](SharedMessage m) { return conn.try_send(std::move(m)); });
      // A fresh capture answers it.
      host_.refresh_video_display(index);
    }
    co_return true;
  }
  if (!msg.has_misc()) co_return std::nullopt;
  const jqb::Misc& misc = msg.misc();
  const bool camera = host_.conn_type() == ConnType::ViewCamera;
  switch (misc.union_case()) {
    case jqb::Misc::kOption: {
      if (auto scoped = host_.option_in_scope(misc.option())) co_await update_options(*scoped);
      co_return true;
    }
    case jqb::Misc::kTogglePrivacyMode:
      if (camera) co_return true;
      if (misc.toggle_privacy_mode().on()) {
        co_await turn_on_privacy(misc.toggle_privacy_mode().impl_key());
      } else {
        co_await turn_off_privacy(misc.toggle_privacy_mode().impl_key());
      }
      co_return true;
    case jqb::Misc::kChangeResolution:
      if (!camera) change_resolution(std::nullopt, misc.change_resolution());
      co_return true;
    case jqb::Misc::kChangeDisplayResolution:
      if (!camera && misc.change_display_resolution().display() >= 0) {
        change_resolution(static_cast<std::size_t>(misc.change_display_resolution().display()),
                          misc.change_display_resolution().resolution());
      }
      co_return true;
    case jqb::Misc::kRestartRemoteDevice:
      // Only a peer the owner allowed to restart this machine.
      if (host_.permissions().has(Permission::Restart)) {
        if (auto st = platform::request_system_reboot(); st) {
          NV_INFO(LOG_TARGET, "Restart by the peer");
        } else {
          NV_ERROR(LOG_TARGET, "Failed to restart: {}", st.error());
        }
      }
      co_return true;
    case jqb::Misc::kRequestCursorData: {
      // A cursor the peer missed: only a desktop session that shows it.
      const ConnType kind = host_.conn_type();
      const bool desktop = host_.desktop_session() && kind != ConnType::ViewCamera && kind != ConnType::Terminal;
      const PeerOptions& options = host_.peer_options();
      if (desktop && ((host_.permissions().has(Permission::Keyboard) && !options.disable_keyboard) ||
                      options.show_remote_cursor)) {
        if (auto cached = input_service::get_cached_cursor_data(misc.request_cursor_data())) co_await host_.send(*cached);
      }
      co_return true;
    }
    case jqb::Misc::kSwitchSidesRequest: {
      auto uuid = uuid_text(misc.switch_sides_request().uuid());
      if (!uuid) co_return true;
      host_.switch_sides(*uuid);
      co_await host_.end_session("switch sides");
      co_return false;
    }
    default:
      co_return std::nullopt;
  }
}

}  // namespace server::features
