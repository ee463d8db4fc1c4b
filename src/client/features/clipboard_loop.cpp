/*
 * Follows the local clipboard on one process-wide thread and forwards each change to the sessions
 * that want it. Listener events arrive on a channel; the loop consults the shared state for what
 * is needed, reads files first and text second, and queues the message to every matching session.
 * The need flags are only as fresh as the last has_sessions_needing call, so each session's own
 * requirement is tested again at send time. The initial sync after a login bypasses the loop and
 * answers the session's io loop directly.
 */
#include "client/features/clipboard_loop.h"


#include "client/core/session_registry.h"
#include "clipboard/clipboard.h"
#include "clipboard_file/handler.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/log.h"

namespace client::clipboard_loop {

namespace listener = ::clipboard::clipboard_listener;
using namespace std::chrono_literals;

vexo_common::Locked<ClientClipboardState>& CLIENT_CLIPBOARD_STATE() {
  static vexo_common::Locked<ClientClipboardState> state;
  return state;
}

namespace {

std::string peer_version_of(const Session& s) {
  // The version is copied out under the shared lock; before the peer's info is known the result is
  // an empty string.
  std::shared_lock lk(s.login_context()->lock);
  const auto& c = s.login_context()->value;
  return c.peer_info ? c.peer_info->version() : std::string();
}

// Only a connected desktop session counts: one whose connection ended (its
// window still open, or reconnecting) no longer has the local clipboard read
// for it.
template <class Pred>
bool any_session(Pred pred) {
  return SESSIONS().read([&](const auto& map) {
    for (const auto& [key, s] : map)
      if (s.is_default() && s.ui_handler().window_count() > 0 &&
          s.connection_round().get().state == RoundState::Connected && pred(s))
        return true;
    return false;
  });
}

void client_clipboard_loop(std::shared_ptr<listener::EventChannel> events, std::shared_ptr<NoticeChannel> notice) {
  // Sent before any event is read, so whoever holds the channel learns that the thread really
  // runs; the close at the end is the matching signal.
  notice->send(true);
  std::optional<::clipboard::ClipboardContext> ctx;
  auto running = [] { return CLIENT_CLIPBOARD_STATE().with([](auto& s) { return s.running; }); };
  while (running()) {
    // The timeout bounds how long a cleared running flag goes unnoticed while the clipboard is
    // quiet.
    auto ev = events->receive_for(*vexo_common::system_clock(), 333ms);
    if (!ev) {
      // An empty result means either a timeout or a closed channel; only the latter ends the loop.
      if (events->closed()) {
        NV_ERROR(LOG_TARGET, "Clipboard listener disconnected");
        break;
      }
      continue;
    }
    if (std::holds_alternative<listener::Stopped>(*ev)) {
      NV_DEBUG(LOG_TARGET, "Clipboard listener stopped");
      break;
    }
    if (auto* err = std::get_if<listener::StoppedWithError>(&*ev)) {
      NV_ERROR(LOG_TARGET, "Clipboard listener stopped with error: {}", err->error);
      break;
    }
    // Stopping may have been asked for during the wait, and an event that came with it must not be
    // sent any more.
    if (!running()) continue;
    // A copy, so that the slow clipboard reads below run without the state's lock.
    const auto state = CLIENT_CLIPBOARD_STATE().get();
    // Files win over text: once the clipboard holds file paths the event is finished here, even if
    // building the list failed, and the paths are not sent as text.
    if (state.file_needed) {
      if (auto urls = ::clipboard::get_clipboard_file_urls(ctx); urls && !urls->empty()) {
        if (auto st = ::clipboard_file::build_local_file_list(*urls); st) {
          send_clipboard_to_sessions(::clipboard_file::event_to_message(::clipboard_file::file_format_list()), true,
                                     std::nullopt);
        } else {
          NV_ERROR(LOG_TARGET, "Failed to sync clipboard files: {}", st.error());
        }
        continue;
      }
    }
    // The selection found at the start is offered as files only; a session's first text comes from
    // read_initial_clipboard.
    if (std::holds_alternative<listener::InitialSelection>(*ev)) continue;
    if (!state.text_needed) continue;
    if (auto msg = ::clipboard::get_clipboard_msg(ctx, false)) send_clipboard_to_sessions(*msg, false, std::nullopt);
  }
  NV_INFO(LOG_TARGET, "Stop client clipboard loop");
  // Needed when the listener ended the loop by itself: with the flag still set,
  // start_client_clipboard_loop would refuse to start another.
  CLIENT_CLIPBOARD_STATE().with([](auto& s) { s.running = false; });
  notice->close();
}

}  // namespace

bool is_file_clipboard_required(const Session& session) {
  const auto& lc = session.login_context();
  const bool keyboard = session.server_keyboard_enabled().get();
  const bool files = session.server_file_transfer_enabled().get();
  std::shared_lock lk(lc->lock);
  return keyboard && files && lc->value.get_toggle_option("enable-file-copy-paste") &&
         !lc->value.get_toggle_option("view-only");
}

void has_sessions_needing_text_clipboard() {
  const bool needed = any_session([](const Session& s) { return s.is_text_clipboard_required(); });
  CLIENT_CLIPBOARD_STATE().with([&](auto& s) { s.text_needed = needed; });
}

void has_sessions_needing_file_clipboard() {
  const bool needed = any_session([](const Session& s) { return is_file_clipboard_required(s); });
  CLIENT_CLIPBOARD_STATE().with([&](auto& s) { s.file_needed = needed; });
}

std::shared_ptr<NoticeChannel> start_client_clipboard_loop(ClientContext& client) {
  auto& state = CLIENT_CLIPBOARD_STATE();
  if (state.with([](const ClientClipboardState& s) { return s.running; })) return nullptr;
  // A loop told to stop ends within a third of a second: it is joined
  // before the next starts, so two loops never follow the clipboard at once.
  {
    // The thread is moved out under the lock and joined outside it, so the wait does not block
    // others who use the client's slot.
    auto ended = client.clipboard_loop.with([](vexo_common::Thread& t) { return std::move(t); });
    ended.join();
  }
  std::lock_guard lk(state.lock);
  // Asked again under the lock that also covers setting the flag: another caller may have started
  // a loop during the join.
  if (state.value.running) return nullptr;
  auto events = std::make_shared<listener::EventChannel>();
  // On failure the running flag is still false, so a later call can try again.
  if (auto st = listener::subscribe(SUBSCRIBER_NAME, events); !st) {
    NV_ERROR(LOG_TARGET, "Failed to subscribe clipboard listener: {}", st.error());
    return nullptr;
  }
  state.value.running = true;
  // Files pasted from a peer go on this side's clipboard with its marker.
  ::clipboard_file::set_clipboard_files_writer([](std::vector<std::string> paths, ::clipboard_file::Side side) {
    ::clipboard::write_clipboard_files(std::move(paths),
                                       side == ::clipboard_file::Side::Host ? ::clipboard::ClipboardSide::Host
                                                                            : ::clipboard::ClipboardSide::Client,
                                       ::clipboard_file::mount_point(side));
  });
  auto notice = std::make_shared<NoticeChannel>();
  NV_INFO(LOG_TARGET, "Start client clipboard loop");
  client.clipboard_loop.set(vexo_common::Thread(
      "client-clip", [events = std::move(events), notice] { client_clipboard_loop(events, notice); }));
  return notice;
}

void stop_client_clipboard_loop() {
  // Does not wait for the thread; the next start joins it.
  listener::unsubscribe(SUBSCRIBER_NAME);
  CLIENT_CLIPBOARD_STATE().with([](auto& s) { s.running = false; });
}

void send_clipboard_to_sessions(const jqb::Message& msg, bool is_file, std::optional<std::uint64_t> skip_session_id) {
  // Sessions are cloned during the registry read and served after it, so sending does not hold up
  // the registry.
  std::vector<Session> targets;
  SESSIONS().read([&](const auto& map) {
    for (const auto& [key, s] : map) {
      if (!s.is_default()) continue;
      if (skip_session_id) {
        const auto sid = s.login_context()->read([](const LoginContext& c) { return c.session_id; });
        if (sid == *skip_session_id) continue;
      }
      targets.push_back(s.clone());
    }
  });
  for (const auto& s : targets) {
    if (is_file) {
      const auto version = s.login_context()->read([](const LoginContext& c) { return c.version; });
      if (version < vexo_common::version_to_number("1.3.8") || !is_file_clipboard_required(s)) continue;
      s.send(cmd::SendMessage{msg});
      continue;
    }
    if (!s.is_text_clipboard_required()) continue;
    if (msg.has_multi_clipboards()) {
      const std::string version = peer_version_of(s), platform = s.peer_platform();
      if (!::clipboard::is_support_multi_clipboard(version, platform)) {
        // When no single entry can be made for an older peer, that session gets nothing.
        if (auto single = ::clipboard::clipboard_msg_from_data(version, platform, msg.multi_clipboards()))
          s.send(cmd::SendMessage{std::move(*single)});
        continue;
      }
    }
    s.send(cmd::SendMessage{msg});
  }
}

void read_initial_clipboard(const Session& session, const std::string& peer_version, const std::string& peer_platform) {
  // Taken before the clipboard is read: a change that lands during the read then counts as newer
  // than this result, not as part of it.
  const std::uint64_t count = listener::clipboard_event_count().load();
  std::optional<jqb::Message> result;
  if (session.is_text_clipboard_required()) {
    if (!listener::is_ready()) {
      NV_ERROR(::clipboard::LOG_TARGET, "Cannot read initial clipboard before the listener is ready");
    } else if (auto ctx = ::clipboard::ClipboardContext::create(); !ctx) {
      NV_ERROR(::clipboard::LOG_TARGET, "Failed to create clipboard context for initial sync: {}", ctx.error());
    } else {
      std::optional<::clipboard::ClipboardContext> slot(std::move(*ctx));
      result = ::clipboard::get_clipboard_msg(slot, true);
      if (result && !::clipboard::is_support_multi_clipboard(peer_version, peer_platform))
        result = ::clipboard::clipboard_msg_from_data(peer_version, peer_platform, result->multi_clipboards());
      // The user may have switched the text clipboard off during the read, so what was read is
      // dropped.
      if (!session.is_text_clipboard_required()) result.reset();
    }
  }
  // Sent on every path, without a message after a failure, so the io loop gets an answer each
  // time.
  send_initial_clipboard(session, cmd::InitialClipboard{std::move(result), count});
}

void send_initial_clipboard(const Session& session, cmd::InitialClipboard result) {
  // The session may have ended while the clipboard was read.
  if (!session.send(std::move(result)))
    NV_DEBUG(LOG_TARGET, "Failed to send initial clipboard result: the session's io loop has ended");
}

}  // namespace client::clipboard_loop
