#include "client/features/os_password.h"

#include <shared_mutex>
#include <system_error>
#include <thread>

#include "message.pb.h"
#include "vexo_common/common_helpers.h"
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

AutoLoginPlan plan_auto_login(const Session& session, const std::string& platform, const std::string& version,
                              int displays) {
  if (!session.is_default() || displays <= 0) return {};
  AutoLoginPlan plan;
  {
    const SharedLoginContext lc = session.login_context();
    std::shared_lock lk(lc->lock);
    const LoginContext& c = lc->value;
    if (!c.get_toggle_option("lock-after-session-end") || c.get_option("auto-login").empty()) return {};
    plan.password = c.get_option("os-password");
  }
  if (plan.password.empty()) return {};
  const bool takes_message = (platform == "Windows" || platform == "Mac OS") &&
                             vexo_common::version_to_number(version) >= vexo_common::version_to_number("1.5.1");
  plan.how = takes_message ? AutoLogin::OsLoginMessage : AutoLogin::Typing;
  return plan;
}

void os_login_thread(Session session, std::string password, const std::shared_ptr<vexo_common::Clock>& clock) {
  // No click at the screen's corner: the pointer moves wake the screen.
  nudge_mouse(session, false, clock);
  clock->sleep_for(std::chrono::milliseconds(1200));
  jqb::Message msg;
  auto* login = msg.mutable_os_login();
  login->set_username("");
  login->set_password(std::move(password));
  session.send(cmd::SendMessage{std::move(msg)});
}

void start_auto_login(const Session& session, const std::string& platform, const std::string& version, int displays) {
  AutoLoginPlan plan = plan_auto_login(session, platform, version, displays);
  if (plan.how == AutoLogin::Typing) return input_os_password(session, std::move(plan.password), true);
  if (plan.how != AutoLogin::OsLoginMessage) return;
  try {
    vexo_common::run_in_background("os-login", [password = std::move(plan.password), session = session.clone()]() mutable {
      os_login_thread(std::move(session), std::move(password), vexo_common::system_clock());
    });
  } catch (const std::system_error& e) {
    NV_ERROR("libnorvalis::ui_session_interface", "Failed to start the OS login thread: {}", e.what());
  }
}

}  // namespace client
