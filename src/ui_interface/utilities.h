// The main window's small operations: the change of the device ID in the
// background, the hand-over of one message to the connection manager, the
// recordings directory, the device description for the account login, and
// the hand-off to the install page.
#pragma once

#include <string>

#include "ipc/data.h"
#include "vexo_common/result.h"

namespace ui_interface {

// Starts the change of the device ID to `new_id` on a detached thread;
// ASYNC_JOB_STATUS reads " " until it has finished, then its outcome ("" for
// success, or the reason).
void change_id(const std::string& new_id);
// The outcome of the last change of ID (" " while one runs).
std::string get_async_job_status();

// Hands one message to the connection-manager process ("_cm", 1000 ms); no
// answer is awaited, and a failure (no such process) is only logged.
void send_to_cm(const ipc::Data& message);

// The directory for screen recordings ("" when none can be found).
std::string video_save_directory(bool root);

struct LoginDeviceInfo {
  std::string os = "linux";
  std::string type = "client";
  std::string name;  // the host name, ASCII letters lower-cased; "localhost" when unreadable
};
LoginDeviceInfo get_login_device_info();
// {"os", "type", "name"} in that order.
std::string get_login_device_info_json();

// Starts this program with "--install" and ends this process with status 0.
// When the new process cannot be started this process stays (the user keeps
// a window) and the error is returned.
vexo_common::Status goto_install();

}  // namespace ui_interface
