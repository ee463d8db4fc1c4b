// The io loop's share of clipboard sync: content from the peer into the local
// clipboard (and on to the other sessions when the user asked for it), the
// start of the client clipboard loop after login, and the initial sync.
#include <thread>

#include "client/features/clipboard_loop.h"
#include "client/io_loop/io_loop.h"
#include "client/core/session_registry.h"
#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "clipboard_file/handler.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace client::io_loop {

namespace listener = ::clipboard::clipboard_listener;
using vexo_common::Task;
using vexo_common::stream::Stream;
using namespace std::chrono_literals;

namespace {
// A peer's file list is applied only by the session of the window the user
// works in: with several sessions open, a paste takes the files of the one
// in front, not of whichever peer announced last.
bool owns_current_window(const Session& session) {
  // Sessions are matched by peer id, not by object, so two sessions to the same peer both pass.
  // With no current session the result is false and the file list is dropped.
  auto current = get_session_by_session_id(get_cur_session_id());
  return current && get_id(current->login_context()) == get_id(session.login_context());
}
}  // namespace

void IoLoop::start_clipboard_after_login() {
  if (!session_.is_default()) return;
  // Zero means this loop has no id yet. The id is kept once taken, so a second call neither takes
  // another one nor registers a second sender.
  if (cliprdr_conn_id_ == 0) {
    cliprdr_conn_id_ = session_.client().next_cliprdr_conn_id();
    NV_DEBUG(LOG_TARGET, "get cliprdr client for conn_id {}", cliprdr_conn_id_);
    // The clipboard file system's reads reach the peer through this loop.
    clipboard_file::register_peer_sender(cliprdr_conn_id_, [session = session_.clone()](clipboard_file::FileClipEvent e) {
      session.send(cmd::SendMessage{clipboard_file::event_to_message(std::move(e))});
    });
  }
  clipboard_loop::has_sessions_needing_text_clipboard();
  clipboard_loop::has_sessions_needing_file_clipboard();
  // This wait blocks the loop's own thread, hence the short limit. The result is ignored: whether
  // or not the notice comes within 333 ms, the login goes on.
  if (auto notice = clipboard_loop::start_client_clipboard_loop(session_.client()))
    (void)notice->receive_for(*vexo_common::system_clock(), 333ms);
  const bool sync_init = session_.login_context()->read([](const LoginContext& c) {
    return c.config.sync_init_clipboard || c.get_toggle_option("sync-init-clipboard");
  });
  // Depends on logged_in_ still being false at the first login, so the caller has to set it after
  // this call. A later call in the same round then starts no initial sync.
  if (!logged_in_ && session_.is_text_clipboard_required() && sync_init) start_initial_clipboard_sync();
}

// Runs in two halves. A background task waits for the listener and reads the clipboard, then its
// outcome returns to the loop as a cmd::InitialClipboard, which on_initial_clipboard sends or
// discards. The flag clipboard_sync_pending_ links the halves.
void IoLoop::start_initial_clipboard_sync() {
  // Version and platform are copied out under the read lock, because the background task uses them
  // after this function has returned.
  auto peer = session_.login_context()->read([](const LoginContext& c) -> std::optional<std::pair<std::string, std::string>> {
    if (!c.peer_info) return std::nullopt;
    return std::pair{c.peer_info->version(), c.peer_info->platform()};
  });
  if (!peer) {
    NV_ERROR(LOG_TARGET, "Cannot start initial clipboard sync without peer information");
    return;
  }
  // Whatever clears this flag before the answer arrives cancels the sync: content or a file list
  // from the peer, or a clipboard message this side sends out.
  clipboard_sync_pending_ = true;
  // Blocking work (the wait for the listener, the read) stays off the loop.
  vexo_common::run_in_background("clip-initial", [session = session_.clone(), peer = std::move(*peer)] {
    auto ready = listener::ready_receiver();
    std::string error;
    if (!ready) {
      error = ready.error();
    } else if (!(*ready)->ready_for(*vexo_common::system_clock(), 5000ms)) {
      error = "the listener is not ready";
    }
    if (!error.empty()) {
      NV_ERROR(LOG_TARGET, "Failed to wait for clipboard listener readiness (limit 5s): {}", error);
      // A failure is answered too, with no message and the present event count.
      // on_initial_clipboard then clears the pending flag and sends nothing; without an answer the
      // flag would stay set.
      clipboard_loop::send_initial_clipboard(session, cmd::InitialClipboard{std::nullopt, listener::clipboard_event_count().load()});
      return;
    }
    clipboard_loop::read_initial_clipboard(session, peer.first, peer.second);
  });
}

Task<bool> IoLoop::on_initial_clipboard(cmd::InitialClipboard c, Stream& stream) {
  // Something newer replaced the initial content while it was being read, so the late answer must
  // not overwrite it at the peer.
  if (!clipboard_sync_pending_) co_return true;
  clipboard_sync_pending_ = false;
  if (!session_.is_text_clipboard_required()) co_return true;
  // The event count tells whether the content is still current. Read at count 7 with the count
  // still 7, it is sent; if the count is 8 by now, the read starts over and sets the pending flag
  // again.
  if (c.sequence == listener::clipboard_event_count().load()) {
    if (c.message) co_await send(stream, *c.message);
  } else {
    // The clipboard changed while it was read: read it again.
    start_initial_clipboard_sync();
  }
  co_return true;
}

Task<bool> IoLoop::handle_clipboard_from_peer(jqb::Message& msg, Stream& stream) {
  if (msg.has_cliprdr()) {
    if (!logged_in_) {
      NV_DEBUG(LOG_TARGET, "Discarding incoming file clipboard message before login");
      co_return true;
    }
    NV_DEBUG(LOG_TARGET, "handling cliprdr msg from server peer");
    const bool is_format_list = msg.cliprdr().has_format_list();
    // Only a file list is tied to the window in use. Other file clipboard messages pass, whichever
    // window is in front.
    if (is_format_list && !owns_current_window(session_)) {
      NV_DEBUG(LOG_TARGET, "File list from the peer dropped: the window in use belongs to another session");
      co_return true;
    }
    // This moves the content out of msg, which is why is_format_list was taken beforehand.
    auto ev = clipboard_file::message_to_event(std::move(*msg.mutable_cliprdr()));
    if (!ev) {
      NV_WARN(LOG_TARGET, "failed to decode cliprdr msg from server peer");
      co_return true;
    }
    // With the file clipboard off, only a file list and MonitorReady are stopped here. Any other
    // event goes on to the handler even then.
    const bool stopping_allowed = is_format_list || std::holds_alternative<clipboard_file::ev::MonitorReady>(*ev);
    const bool enabled = clipboard_loop::is_file_clipboard_required(session_);
    const bool stop = stopping_allowed && !enabled;
    NV_DEBUG(LOG_TARGET, "Process clipboard message from server peer, stop: {}, is_stopping_allowed: {}, file_transfer_enabled: {}",
             stop, stopping_allowed, enabled);
    if (stop) co_return true;
    const auto version = session_.login_context()->read([](const LoginContext& c) { return c.version; });
    if (version < vexo_common::version_to_number("1.3.8")) co_return true;
    // The peer's file list is newer than the initial content still being read, so that answer will
    // be dropped.
    if (is_format_list) clipboard_sync_pending_ = false;
    for (const auto& out : clipboard_file::handle_cliprdr(clipboard_file::Side::Client, std::move(*ev), cliprdr_conn_id_))
      co_await send(stream, out);
    co_return true;
  }
  const auto [off, session_id] = session_.login_context()->read([](const LoginContext& c) {
    return std::pair{c.get_toggle_option("disable-clipboard") || c.get_toggle_option("view-only"), c.session_id};
  });
  // Either option blocks the content. File clipboard messages have returned above and are governed
  // by is_file_clipboard_required instead.
  if (off) {
    NV_DEBUG(LOG_TARGET, "Clipboard from the peer dropped: clipboard off or view only");
    co_return true;
  }
  // Has to come before the entries are taken: the code below moves them out of msg, and the other
  // sessions would get an empty message.
  if (session_.is_text_clipboard_required() && ::clipboard::allow_sync_between_sessions())
    clipboard_loop::send_clipboard_to_sessions(msg, false, session_id);
  clipboard_sync_pending_ = false;
  std::vector<jqb::Clipboard> entries;
  // Callers pass a message with one of the two kinds. With neither, mutable_multi_clipboards()
  // creates an empty list and the update gets no entries.
  if (msg.has_clipboard()) {
    entries.push_back(std::move(*msg.mutable_clipboard()));
  } else {
    auto* list = msg.mutable_multi_clipboards()->mutable_clipboards();
    entries.assign(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  ::clipboard::update_clipboard(std::move(entries), ::clipboard::ClipboardSide::Client);
  co_return true;
}

// What this side sends out is newer than an initial read still under way, so the read's answer
// must not follow it. The message itself is only looked at.
void IoLoop::note_outgoing_clipboard(const jqb::Message& msg) {
  if (msg.has_clipboard() || msg.has_multi_clipboards()) clipboard_sync_pending_ = false;
  if (msg.has_cliprdr() && msg.cliprdr().has_format_list()) clipboard_sync_pending_ = false;
}

void IoLoop::on_exit_clipboard(bool current) {
  if (!session_.is_default()) return;
  // The id belongs to this loop alone, so its sender and mount are released even when a newer
  // round has taken over the session.
  if (cliprdr_conn_id_ != 0) {
    clipboard_file::unregister_peer_sender(cliprdr_conn_id_);
    clipboard_file::unmount_clipboard_fuse_of(clipboard_file::Side::Client, cliprdr_conn_id_);
  }
  // A round that ends after the session moved on (a reconnect) leaves the
  // shared clipboard to the new round: its files stay on the clipboard.
  if (!current) return;
  clipboard_loop::has_sessions_needing_text_clipboard();
  clipboard_loop::has_sessions_needing_file_clipboard();
  // on_exit has already marked this session Disconnected, so it does not count itself here. A
  // session without a window does not keep the shared clipboard alive either.
  const bool others = SESSIONS().read([](const auto& map) {
    for (const auto& [key, s] : map)
      if (s.is_default() && s.ui_handler().window_count() > 0 &&
          s.connection_round().get().state == RoundState::Connected)
        return true;
    return false;
  });
  // The last connected session to leave stops the loop and takes the peer's files off the local
  // clipboard, since nobody is left to serve them.
  if (!others) {
    clipboard_loop::stop_client_clipboard_loop();
    clipboard_file::unmount_clipboard_fuse(clipboard_file::Side::Client);
    if (auto st = ::clipboard::empty_clipboard_files(::clipboard::ClipboardSide::Client,
                                                     clipboard_file::mount_point(clipboard_file::Side::Client));
        !st)
      NV_ERROR(LOG_TARGET, "Failed to empty client clipboard files: {}", st.error());
  }
}

}  // namespace client::io_loop
