// The main window's small operations: the change of the device ID in the
// background, the hand-over of one message to the connection manager, the
// recordings directory, the deployment of this device on the API server, the
// device description for the account login, and the hand-off to the install
// page.
#pragma once

#include <optional>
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

// What the API server made of a deployment request.
enum class DeployOutcome {
  DeviceDeployed,  // "OK"
  NotEnabled,      // "NOT_ENABLED": the server does not require deployment
  InvalidInput,    // "INVALID_INPUT"
  IdTaken,         // "ID_TAKEN": `text` is the ID that was sent
  DeployFailed,    // anything else: `text` says why
};
struct DeployResult {
  DeployOutcome kind = DeployOutcome::DeployFailed;
  std::string text;
};

// Registers this device (its ID, public key and machine ID) with the API
// server under the bearer `token`; `id`, when given, is deployed in place of
// the ID in use and, once the server took it, stored by the host server.
// Blocking. The token is never logged nor returned.
DeployResult deploy_device(const std::string& token, const std::optional<std::string>& id);
// The same with the API server's address given (tests serve it on loopback).
DeployResult deploy_device_at(const std::string& api_server, const std::string& token,
                              const std::optional<std::string>& id);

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
