#include "ui_session_interface/session_thread.h"

#include "client/io_loop/io_loop.h"

namespace ui_session_interface {

void start_session_thread(const client::Session& session) { session.start(); }

bool reconnect(const client::Session& session, bool force_relay) { return session.reconnect(force_relay); }

void run_session_io_loop(client::Session session, std::uint32_t round) {
  client::run_session_io_loop(std::move(session), round);
}

}  // namespace ui_session_interface
