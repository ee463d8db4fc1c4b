// A real host server run by a user of its own, neither root nor the test's
// user: `norvalis --server` on its own X server with its own home
// (configuration, logs) and its own IPC directory ($XDG_RUNTIME_DIR), the
// program copied where that user can run it. Its settings are written into
// its configuration before it starts. Such a host starts its connection
// manager (`norvalis --cm`) by itself, as that user, on its display. Needs
// root to take the user's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installed_copy.h"
#include "test_support.h"
#include "vexo_common/result.h"

namespace e2etest {

class UserHost {
 public:
  // `screen` as Xvfb takes it; `uid` the host's user (and group).
  explicit UserHost(const std::string& screen, uid_t uid = 65534);
  ~UserHost();
  UserHost(const UserHost&) = delete;
  UserHost& operator=(const UserHost&) = delete;

  using OptionList = std::vector<std::pair<std::string, std::string>>;
  using Environment = std::map<std::string, std::optional<std::string>>;
  // Writes `options` and direct access on a free port, starts the host and
  // waits for its listener; an error text when a step fails. `env` is added
  // to the host server's environment (and so to its connection manager's).
  vexo_common::Status start(const OptionList& options, const Environment& env = {});
  // The same with the main window (the program without arguments) in place
  // of "--server": the host server runs inside it. `env` is added to the
  // program's environment.
  vexo_common::Status start_main_window(const OptionList& options, const Environment& env = {});
  // The host server run by root for this user's desktop, as at a machine
  // whose login manager names this user's session (the test provides that
  // session): `--server` as root, which starts its connection manager as
  // this user through sudo. Root's home and channels are its own.
  vexo_common::Status start_as_root(const OptionList& options, const Environment& env = {});
  // The root service (`--service`) in place of the host server: it starts
  // this user's host server through sudo for the session the login manager
  // names (the test provides it); this user's home is then the one in the
  // user account. Waits for that server's listener.
  vexo_common::Status start_service(const OptionList& options, const Environment& env = {});
  // Set before a start: the program runs from an installed copy
  // (installed_copy.h), so that what only an installed program does
  // (answering LAN discovery) runs. Otherwise it runs from the build tree.
  void run_installed() { run_installed_ = true; }
  // The permanent password the next start stores, as an administrator writes
  // it into the configuration (the program keeps it hashed from then on).
  void set_permanent_password(const std::string& password) { password_ = password; }
  // The program with `args` and nothing stored; waits for no listener.
  vexo_common::Status start_program(const std::vector<std::string>& args, const Environment& env = {});
  // Ends the program as a user quitting it would (and the connection
  // manager it started); the home and its stored state stay for the next
  // start. An error text when it does not end.
  vexo_common::Status stop();
  // The program's process id; 0 before it started.
  pid_t pid() const;

  const std::string& display() const { return xvfb_.display(); }
  bool x_ok() const { return xvfb_.ok(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  uid_t uid() const { return uid_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string logs() const;
  bool running() const;
  // Whether the program still runs, and the end of what it wrote to stderr
  // (a crash's or GTK's messages, which its log files do not hold).
  std::string program_state() const;
  // Waits for the program to end by itself.
  testsupport::ProcessResult wait(std::chrono::milliseconds timeout);
  // The processes of the host's user in this test's mount namespace.
  std::vector<pid_t> processes() const;
  // The process id of the host user's `norvalis --cm`; 0 while none runs.
  pid_t cm_pid() const;

 private:
  enum class RunAs { User, Root };
  vexo_common::Status launch(const OptionList& options, const std::vector<std::string>& args, const Environment& env,
                             bool waitForListener = true, RunAs run_as = RunAs::User);

  testsupport::Xvfb xvfb_;
  uid_t uid_;
  testsupport::TempDir home_{"NvUserHome"};  // no key-like name: its folders are read out
  testsupport::TempDir runtime_{"nv-e2e-user-run"};
  testsupport::TempDir root_home_{"nv-e2e-root-host"};
  std::string password_;
  std::unique_ptr<testsupport::TempDir> service_copy_;
  bool run_installed_ = false;
  std::unique_ptr<InstalledCopy> installed_;  // once placed
  std::unique_ptr<testsupport::ProgramForUser> program_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Child> host_;
};

}  // namespace e2etest
