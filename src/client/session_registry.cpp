#include "client/session_registry.h"

namespace client {

namespace {

vexo_common::RwLocked<SessionID>& CUR_SESSION_ID() {
  static vexo_common::RwLocked<SessionID> v{};
  return v;
}

}  // namespace

vexo_common::RwLocked<std::map<SessionKey, Session>>& SESSIONS() {
  static vexo_common::RwLocked<std::map<SessionKey, Session>> s;
  return s;
}

void insert_session(const Session& session) {
  SessionKey key{get_id(session.login_context()), session.conn_type()};
  auto& s = SESSIONS();
  std::unique_lock lk(s.lock);
  s.value.insert_or_assign(std::move(key), session);
}

void remove_session(const std::string& id, ConnType conn_type) {
  auto& s = SESSIONS();
  std::unique_lock lk(s.lock);
  s.value.erase({id, conn_type});
}

std::optional<Session> get_session_by_session_id(const SessionID& view) {
  auto& s = SESSIONS();
  std::shared_lock lk(s.lock);
  for (const auto& [key, session] : s.value)
    if (session.ui_handler().has_window(view)) return session;
  return std::nullopt;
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
