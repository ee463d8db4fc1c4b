// Typing the peer's operating-system password into its screen (to unlock it
// or log in at its login screen): a short-lived thread that first wakes the
// screen with a few pointer events, then sends the password as one key
// sequence followed by Return, as ordinary input of the session.
#pragma once

#include <memory>
#include <string>

#include "client/core/session.h"
#include "vexo_common/clock.h"

namespace client {

// The thread body. With `activate` it nudges the pointer (without a click
// when there is a password, else ending with a right click) and waits 1.2 s; then
// a non-empty password goes out as a sequence and Return, both pressed and
// released in one. A session whose io loop is gone drops them.
void os_password_typing_thread(std::string password, Session session, bool activate,
                               const std::shared_ptr<vexo_common::Clock>& clock = vexo_common::system_clock());

// Starts the thread detached and returns at once.
void input_os_password(const Session& session, std::string password, bool activate = true);

// Logging in to the peer's operating-system account by itself, once the
// peer is known after the login, when the peer's stored settings ask for it
// ("auto-login", a stored "os-password", the lock-after-session-end toggle).
// Windows and macOS peers from 1.5.1 on take the password in an OS login
// message; others have it typed.
enum class AutoLogin { None, OsLoginMessage, Typing };
struct AutoLoginPlan {
  AutoLogin how = AutoLogin::None;
  std::string password;
};
AutoLoginPlan plan_auto_login(const Session& session, const std::string& platform, const std::string& version,
                              int displays);

// The OS-login thread body: nudges the pointer as the typing does, waits
// 1.2 s, then sends the password in an OS login message without a user name.
void os_login_thread(Session session, std::string password,
                     const std::shared_ptr<vexo_common::Clock>& clock = vexo_common::system_clock());

// Plans and starts the login (a detached thread) and returns at once.
void start_auto_login(const Session& session, const std::string& platform, const std::string& version, int displays);

}  // namespace client
