#include "client/core/session_registry.h"

namespace client {

namespace {

vexo_common::RwLocked<SessionID>& CUR_SESSION_ID() {
  static vexo_common::RwLocked<SessionID> v{};
  return v;
}

// A thread's last answer for InputSession, valid at `generation`.
struct InputCache {
  bool valid = false;
  bool busy = false;  // a borrow of it is open
  std::uint64_t generation = 0;
  SessionID view{};
  std::optional<Session> session;
};

InputCache& input_cache() {
  thread_local InputCache c;
  return c;
}

}  // namespace

SessionRecords& SESSIONS() {
  static SessionRecords s;
  return s;
}

std::uint64_t windows_generation() { return SESSIONS().windows_generation.load(std::memory_order_acquire); }
void note_windows_changed() { SESSIONS().windows_generation.fetch_add(1, std::memory_order_acq_rel); }

void insert_session(const Session& session) {
  SessionKey key{get_id(session.login_context()), session.conn_type()};
  auto& s = SESSIONS();
  std::unique_lock lk(s.lock);
  s.value.insert_or_assign(std::move(key), session);
  note_windows_changed();
}

void remove_session(const std::string& id, ConnType conn_type) {
  auto& s = SESSIONS();
  std::unique_lock lk(s.lock);
  s.value.erase({id, conn_type});
  note_windows_changed();
}

std::optional<Session> get_session_by_session_id(const SessionID& view) {
  auto& s = SESSIONS();
  std::shared_lock lk(s.lock);
  for (const auto& [key, session] : s.value)
    if (session.ui_handler().has_window(view)) return session;
  return std::nullopt;
}

InputSession::InputSession(const SessionID& view) {
  auto& c = input_cache();
  if (c.busy) {
    own_ = get_session_by_session_id(view);
    if (own_) session_ = &*own_;
    return;
  }
  // Read before the lookup: a change made during it moves the generation on
  // past this value, so the next borrow looks again.
  const std::uint64_t generation = windows_generation();
  if (!c.valid || c.generation != generation || c.view != view) {
    c.session = get_session_by_session_id(view);
    c.view = view;
    c.generation = generation;
    c.valid = true;
  }
  c.busy = borrowed_ = true;
  if (c.session) session_ = &*c.session;
}

InputSession::~InputSession() {
  if (borrowed_) input_cache().busy = false;
}

SessionID get_cur_session_id() {
  auto& v = CUR_SESSION_ID();
  std::shared_lock lk(v.lock);
  return v.value;
}

void set_cur_session_id(const SessionID& view) {
  auto& v = CUR_SESSION_ID();
  std::unique_lock lk(v.lock);
  v.value = view;
}

}  // namespace client
