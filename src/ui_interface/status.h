// The UI process's status link to the host server: a thread of its own that
// asks the host server's main channel once a second for its online state,
// options, temporary password, video connections and remote-modify answer,
// keeps the answers in process-wide records the windows read without
// blocking, and forwards the messages other operations queue for the host
// server. While the host server cannot be reached the link reads as down
// (status_num -1) and is tried again every second.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/data.h"
#include "vexo_common/locked.h"
#include "vexo_common/result.h"

namespace ui_interface {

struct UiStatus {
  std::int32_t status_num = 0;  // 1 online, 0 or the host's negative state, -1 link down
  std::int64_t mouse_time = 0;
  std::uint64_t video_conn_count = 0;
  // Whether the host server answered on the current link: a status of -1
  // then means that no rendezvous server answers it, else that there is no
  // host server to ask.
  bool host_linked = false;
  // Why the host server's direct-access listener cannot listen, in words;
  // empty while it listens, is off, or no host server answers.
  std::string direct_server_error;
  // Why the host server reaches no rendezvous server ("HOST: error"); empty
  // once it did, or when no host server answers.
  std::string rendezvous_unreached;
  bool operator==(const UiStatus&) const = default;
};

vexo_common::Locked<UiStatus>& UI_STATUS();
vexo_common::Locked<std::string>& UI_TEMPORARY_PASSWORD();
// True once an option map came from the host server; never reset.
vexo_common::Locked<bool>& OPTION_SYNCED();
// The host server's last answer about control permissions (none: no answer,
// or the host decides nothing).
vexo_common::Locked<std::optional<bool>>& REMOTE_MODIFY_STATE();
// Whether this process is the connection manager: its status link is its
// life line (losing it ends the process). Read when the loop starts.
std::atomic<bool>& IS_CM();

// Starts the status thread unless it runs.
void check_connect_status();
// Queues one message for the host server (starting the thread when needed);
// fails only when the thread has gone. Messages queued while the link is
// down wait and go out, in order, after the next connection.
vexo_common::Status send_to_status_loop(ipc::Data message);

// {"status_num", "mouse_time", "video_conn_count", "host_linked",
// "direct_server_error", "rendezvous_unreached"} as compact JSON.
std::string get_connect_status_json();
std::string get_temporary_password();
bool is_option_synced();
std::int64_t get_mouse_time();
// Asks the host server for its last mouse-move time (the answer is stored).
void check_mouse_time();

}  // namespace ui_interface
