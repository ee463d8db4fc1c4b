// The viewer's requests about the displays and the session's behaviour:
// screenshots, resolution changes, privacy mode, the session option updates
// and switching sides. Runs on the connection task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "message.pb.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/result.h"

namespace server::connection {

class Connection;

// The explanation sent with "not supported" privacy-mode answers.
extern const char* const PRIVACY_MODE_UNSUPPORTED_TEXT;

// Remembers the first size a display had before a session changed it; a
// later change of the same display keeps that original.
void set_last_changed_resolution(const std::string& name, std::int32_t original_width, std::int32_t original_height,
                                 std::int32_t width, std::int32_t height);
// Puts every changed display back to its original size and forgets the
// changes (run when the last remote session ends).
void restore_changed_resolutions();

struct DisplayControl {
  // The branches for screenshot_request and the misc kinds option,
  // toggle_privacy_mode, change_resolution, change_display_resolution and
  // switch_sides_request; none for any other message, else whether the
  // connection goes on.
  static vexo_common::Task<std::optional<bool>> on_message(Connection& c, const jqb::Message& msg);

  // Applies the peer's option message field by field: its flags, and the
  // subscriptions to the services each flag steers.
  static vexo_common::Task<void> update_options(Connection& c, const jqb::OptionMessage& options);

  static vexo_common::Task<void> turn_on_privacy(Connection& c, std::string impl_key);
  static vexo_common::Task<void> turn_off_privacy(Connection& c, std::string impl_key);
  // The answer to a turn-off: none (no implementation), its error, or done.
  static jqb::Message privacy_off_result_message(const std::optional<vexo_common::Status>& result,
                                                 const std::string& impl_key);

  // Changes display `display` (the current one when none) to the requested
  // size, with the keyboard permission only.
  static void change_resolution(Connection& c, std::size_t current, bool keyboard, std::optional<std::size_t> display,
                                const jqb::Resolution& resolution);
};

}  // namespace server::connection
