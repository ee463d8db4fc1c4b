#include "client/features/os_password.h"

#include <thread>

#include "message.pb.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace client {

namespace {

void send_pressed_key(const Session& session, jqb::KeyEvent ev) {
  ev.set_down(false);
  ev.set_press(true);
  ev.set_mode(jqb::Legacy);
  jqb::Message msg;
  *msg.mutable_key_event() = std::move(ev);
  session.send(cmd::SendMessage{std::move(msg)});
}

}  // namespace

void os_password_typing_thread(std::string password, Session session, bool activate,
                               const std::shared_ptr<vexo_common::Clock>& clock) {
  if (activate) {
    // No click before a password: on a desktop with a window manager it
    // would give the focus to whatever lies at the screen's corner (the
    // desktop, a panel), away from the window the password is typed into.
    nudge_mouse(session, password.empty(), clock);
    clock->sleep_for(std::chrono::milliseconds(1200));
  }
  if (password.empty()) return;
  jqb::KeyEvent text;
  text.set_seq(std::move(password));
  send_pressed_key(session, std::move(text));
  jqb::KeyEvent enter;
  enter.set_control_key(jqb::Return);
  send_pressed_key(session, std::move(enter));
}

void input_os_password(const Session& session, std::string password, bool activate) {
  try {
    vexo_common::run_in_background("os-password", [password = std::move(password), session = session.clone(), activate]() mutable {
      os_password_typing_thread(std::move(password), std::move(session), activate, vexo_common::system_clock());
    });
  } catch (const std::system_error& e) {
    NV_ERROR("libnorvalis::ui_session_interface", "Failed to start the OS password thread: {}", e.what());
  }
}

}  // namespace client
