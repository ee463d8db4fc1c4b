// The controlling side's clipboard: one process-wide loop follows the local
// clipboard through the change listener and sends every change to the
// remote-desktop sessions that take it; the initial sync reads the
// clipboard once after a session's login.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "clipboard/listener.h"
#include "vexo_common/channel.h"

namespace client::clipboard_loop {

inline constexpr const char* LOG_TARGET = "libnorvalis::client";
inline constexpr const char* SUBSCRIBER_NAME = "client-clipboard";

// What the sessions of this process need; `running` while the loop runs.
struct ClientClipboardState {
  bool text_needed = false;
  bool file_needed = false;
  bool running = false;
};
vexo_common::Locked<ClientClipboardState>& CLIENT_CLIPBOARD_STATE();

// Recomputes whether any remote-desktop session still needs the text (file)
// clipboard.
void has_sessions_needing_text_clipboard();
void has_sessions_needing_file_clipboard();

// The loop's start notice: present only when this call started the loop;
// it receives one notice when the loop begins and closes when it ends.
// The loop's thread is `client`'s: a loop that is still ending is joined
// first, and the context joins the last one when it goes.
using NoticeChannel = vexo_common::Channel<bool>;
std::shared_ptr<NoticeChannel> start_client_clipboard_loop(ClientContext& client);
// Marks the loop as stopping (it ends within about a third of a second).
void stop_client_clipboard_loop();

// Queues the message to every other remote-desktop session that takes it:
// text content to sessions needing the text clipboard (an older peer gets
// the text entry alone), file messages to sessions needing the file
// clipboard at 1.3.8 or later.
void send_clipboard_to_sessions(const jqb::Message& msg, bool is_file, std::optional<std::uint64_t> skip_session_id);

// Whether the session takes the file clipboard.
bool is_file_clipboard_required(const Session& session);

// The initial sync's blocking read: sends cmd::InitialClipboard (a message
// or none, and the change count read first) to the session's io loop.
void read_initial_clipboard(const Session& session, const std::string& peer_version, const std::string& peer_platform);
// Hands the initial sync's result to the session's io loop; a loop that has
// ended is logged.
void send_initial_clipboard(const Session& session, cmd::InitialClipboard result);

}  // namespace client::clipboard_loop
