// The viewer's requests about the displays and the session's behaviour:
// screenshots, resolution changes, privacy mode, the session option updates
// and switching sides. Runs on the connection task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "message.pb.h"
#include "server/features/feature.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace server {
class WhiteboardHost;
}

namespace server::features {

// The explanation sent with "not supported" privacy-mode answers.
extern const char* const PRIVACY_MODE_UNSUPPORTED_TEXT;

// The peer's notice of a privacy-mode state, for the implementation `impl_key`.
jqb::Message privacy_notice(jqb::BackNotification::PrivacyModeState state, const std::string& impl_key);

// Remembers the first size a display had before a session changed it; a
// later change of the same display keeps that original.
void set_last_changed_resolution(const std::string& name, std::int32_t original_width, std::int32_t original_height,
                                 std::int32_t width, std::int32_t height);
// Puts every changed display back to its original size and forgets the
// changes (run when the last remote session ends).
void restore_changed_resolutions();

// What display control asks of its connection beyond a feature's share.
class DisplayControlHost : public virtual FeatureHost {
 public:
  // The peer's options, which its option messages change.
  virtual PeerOptions& mutable_peer_options() = 0;
  // The overlay that draws the peer's own pointer.
  virtual WhiteboardHost& whiteboard() = 0;
  // Subscribes (or not) the authorized connection to a host service.
  virtual void subscribe_service(const char* service, bool on) = 0;
  // Whether the peer gets the host's clipboard, and its file clipboard.
  virtual bool clipboard_wanted() const = 0;
  virtual bool file_clipboard_wanted() const = 0;
  // The display the peer watches, and the desktop's display `index` (none
  // when there is no such display or the list cannot be read).
  virtual std::size_t display_idx() const = 0;
  virtual std::optional<jqb::DisplayInfo> desktop_display(std::size_t index) = 0;
  // A camera view of the login, and a session that is neither a file
  // transfer nor a tunnel.
  virtual bool view_camera() const = 0;
  virtual bool desktop_session() const = 0;
  virtual bool voice_calling() const = 0;
  // The video part of an option message, and a fresh picture of a display
  // (the current one when none).
  virtual void apply_video_options(const jqb::OptionMessage& options) = 0;
  virtual void refresh_video_display(std::optional<std::size_t> display) = 0;
  // Asks the host's other remote-desktop sessions to close (this one holds
  // privacy mode).
  virtual void close_other_remote_connections() = 0;
  // What of a peer's option message its session kind may change: all of it
  // in a remote-desktop session, the camera view's or the terminal's share,
  // none in the other kinds.
  virtual std::optional<jqb::OptionMessage> option_in_scope(const jqb::OptionMessage& options) const = 0;
  // The peer asks to swap sides with the code `uuid` (its hyphenated text):
  // the request is recorded and, unless the same peer sent the same code
  // just before, the process that connects back is started.
  virtual void switch_sides(const std::string& uuid) = 0;
  // Runs `hook` each time the host's last remote-desktop session has ended.
  virtual void add_last_remote_session_hook(std::function<void()> hook) = 0;
};

class DisplayControlFeature final : public ConnectionFeature {
 public:
  explicit DisplayControlFeature(DisplayControlHost& host) : host_(host) {}

  // The branches for screenshot_request and the misc kinds option,
  // toggle_privacy_mode, change_resolution, change_display_resolution,
  // restart_remote_device, request_cursor_data and switch_sides_request.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;

  // Applies the peer's option message field by field: its flags, and the
  // subscriptions to the services each flag steers.
  vexo_common::Task<void> update_options(const jqb::OptionMessage& options);
  // Brings the overlay in line with the peer's "show my cursor" (just
  // switched on or off, in an option message or the login's options).
  vexo_common::Task<void> apply_show_my_cursor();

  // The answer to a turn-off: none (no implementation), its error, or done.
  static jqb::Message privacy_off_result_message(const std::optional<vexo_common::Status>& result,
                                                 const std::string& impl_key);

  // Changes display `display` (the current one when none) to the requested
  // size, with the keyboard permission only.
  void change_resolution(std::optional<std::size_t> display, const jqb::Resolution& resolution);

 private:
  vexo_common::Task<void> turn_on_privacy(std::string impl_key);
  vexo_common::Task<void> turn_off_privacy(std::string impl_key);
  DisplayControlHost& host_;
};

}  // namespace server::features
