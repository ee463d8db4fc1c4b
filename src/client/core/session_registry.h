// The process-wide registry of client sessions, keyed by peer ID and
// connection type, and the view the user last worked in (the current
// session view). Each session maps its views (SessionIDs) to its windows; a
// view belongs to the session whose UI handler holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "client/core/session.h"
#include "vexo_common/locked.h"

namespace client {

using SessionKey = std::pair<std::string, ConnType>;

// The sessions under their lock, and beside them the change count of the
// sessions and their windows (see windows_generation): one per process,
// as the sessions are. The count is read without the lock, by input.
struct SessionRecords : vexo_common::RwLocked<std::map<SessionKey, Session>> {
  std::atomic<std::uint64_t> windows_generation{0};
};
SessionRecords& SESSIONS();

// Adds (or replaces) the session under its peer ID and connection type.
void insert_session(const Session& session);
void remove_session(const std::string& id, ConnType conn_type);

// The session whose windows include the view; none when no session has it.
std::optional<Session> get_session_by_session_id(const SessionID& view);

// The session of a window for one input call (a mouse move, a key), found
// without a copy of the session or a lock while no window or session has
// joined or left since the calling thread last asked for the same window:
// the thread keeps its last answer (none included) until then. A borrow
// made while another is open on the thread (a call inside a call) looks the
// session up on its own. The kept copy shares the session's state; a closed
// session's goes at the thread's next borrow.
class InputSession {
 public:
  explicit InputSession(const SessionID& view);
  ~InputSession();
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  explicit operator bool() const { return session_ != nullptr; }
  const Session& operator*() const { return *session_; }
  const Session* operator->() const { return session_; }

 private:
  const Session* session_ = nullptr;
  std::optional<Session> own_;  // the lookup of a nested borrow
  bool borrowed_ = false;
};

// The view that last became current (the all-zero ID before any).
SessionID get_cur_session_id();
void set_cur_session_id(const SessionID& view);

}  // namespace client
