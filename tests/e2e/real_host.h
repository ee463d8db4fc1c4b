// A real host: an X server and `norvalis --server` on it, run from an
// installed copy of the program (the settings commands need one), with its
// permanent password and direct access set through the program's own
// commands. Needs root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vexo_common/result.h"

namespace e2etest {

// The installed copies are folders "<prefix><pid>-XXXXXX" of the process that
// made them.
inline constexpr const char* kInstallPrefix = "norvalis-e2e-";

// A test host's options with the AV1 speed verdict pinned ("av1-test" "N"
// unless `options` set it): no speed test runs at the host's start, and the
// default codec stays VP9, whose still screens are refreshed. A test that
// watches AV1 sets the option or has its client prefer AV1.
std::vector<std::pair<std::string, std::string>> with_av1_verdict(std::vector<std::pair<std::string, std::string>> options);

class RealHost {
 public:
  // `screen` as Xvfb takes it, e.g. "640x480x24".
  explicit RealHost(const std::string& screen);
  ~RealHost();
  RealHost(const RealHost&) = delete;
  RealHost& operator=(const RealHost&) = delete;

  // Options set through "--option" before the direct access, such as the
  // rendezvous server ("custom-rendezvous-server", "relay-server", "key").
  using OptionList = std::vector<std::pair<std::string, std::string>>;

  // Starts the host server and sets the password, `options` and direct
  // access on a free port; an error text when any step fails.
  vexo_common::Status start(const std::string& password, const OptionList& options = {});
  // An environment variable of the host server and its commands, set before
  // `start` (a preloaded fake device, say).
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  // Set before `start`: the working directory of the host server and its
  // commands, in place of its home ("/", as the root service starts one).
  void run_in(const std::filesystem::path& dir) { cwd_ = dir; }

  // Runs a command of the installed program (such as "--option" or
  // "--set-id") against this host server, `input` on its standard input.
  testsupport::ProcessResult command(std::vector<std::string> args, const std::string& input = {}) const {
    return cli(std::move(args), input);
  }
  // Starts another "--server" as the host server's user, with the host's
  // environment changed by `env` (none removes a variable); not waited for.
  std::unique_ptr<testsupport::Child> start_another_server(
      const std::map<std::string, std::optional<std::string>>& env = {}) const {
    auto o = options();
    for (const auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<testsupport::Child>(std::vector<std::string>{program().string(), "--server"}, o);
  }
  // Set before `start`: direct access on the program's default port (which
  // only a network of the test's own leaves free) rather than a free one.
  void use_default_port() { default_port_ = true; }
  // Set before `start`: the host server is the one the main window runs
  // inside itself (the program started with no argument, no "--server"
  // beside it), with no session bus and no accessibility bridge.
  void use_main_window() {
    main_window_ = true;
    set_env("GDK_BACKEND", "x11");
    set_env("NO_AT_BRIDGE", "1");
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
  }

  // The installed program the host server runs; the host takes only it as
  // its connection manager.
  std::filesystem::path program() const { return installed_ / "norvalis"; }
  const std::string& display() const { return xvfb_.display(); }
  bool x_ok() const { return xvfb_.ok(); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether the host server still runs.
  bool running() const { return host_ && host_->running(); }
  // The host server's process id (-1 before `start`).
  pid_t pid() const { return host_ ? host_->pid() : -1; }
  // What the host server wrote to its standard error so far (where an abort
  // or a sanitizer's report goes).
  std::string error_output() const { return host_ ? host_->stderr_so_far() : std::string(); }
  // Sends `sig` to the host server and waits for it to end.
  testsupport::ProcessResult stop(int sig);
  // Sends `sig` to the host server and returns at once (SIGSTOP freezes it
  // as a vanished peer would fall silent, SIGCONT wakes it again).
  void signal(int sig) {
    if (host_) host_->signal(sig);
  }
  // Starts the host server again after `stop`, with the settings it had,
  // and waits until it listens on the same port.
  vexo_common::Status restart();
  // The host server's home (its logs are under .local/share/logs).
  const std::filesystem::path& home() const { return home_.path(); }
  // Everything the host server logged so far.
  std::string logs() const;
  // The host's long-term signing public key, read from its configuration
  // file; none before the host made one.
  std::optional<std::vector<std::uint8_t>> signing_public_key() const;

 private:
  testsupport::ProcessOptions options() const;
  // The host server's command line.
  std::vector<std::string> server_command() const;
  testsupport::ProcessResult cli(std::vector<std::string> args, const std::string& input = {}) const;

  testsupport::Xvfb xvfb_;
  std::filesystem::path installed_;  // directory of the installed copy
  testsupport::TempDir home_{"nv-e2e-host"};
  std::uint16_t port_ = 0;
  bool default_port_ = false;
  bool main_window_ = false;
  std::unique_ptr<testsupport::Child> host_;
  std::map<std::string, std::string> extra_env_;
  std::optional<std::filesystem::path> cwd_;
};

}  // namespace e2etest
