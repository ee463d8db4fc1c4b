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

}  // namespace client
