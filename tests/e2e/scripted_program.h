// Programs of the end-to-end tests that report "EVENT <json>" lines on their
// standard output and take their commands as lines through a FIFO,
// acknowledging each with "DONE <command>": the connection manager with the
// test's library preloaded (cm_preload.cpp) and the tests' own client
// programs. Header only, so test binaries outside this folder need no extra
// sources.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "real_host.h"
#include "test_support.h"

namespace e2etest {

class ScriptedProgram {
 public:
  // Starts `argv` and waits for the line `ready` on its standard output; the
  // program opens `fifo` for reading after that.
  ScriptedProgram(const std::vector<std::string>& argv, const testsupport::ProcessOptions& o,
                  const std::filesystem::path& fifo, const std::string& ready) {
    start(argv, o, fifo, ready);
  }
  virtual ~ScriptedProgram() { stop(); }
  ScriptedProgram(const ScriptedProgram&) = delete;
  ScriptedProgram& operator=(const ScriptedProgram&) = delete;

  bool ready() const { return ready_ && control_ >= 0; }
  // The program's process id; 0 once it has ended.
  pid_t pid() {
    std::lock_guard lk(mu_);
    return child_ ? child_->pid() : 0;
  }

  // Sends one command line and waits until the program acknowledged `op`.
  bool send(const std::string& line, const std::string& op) {
    const std::string text = line + "\n";
    const std::string done = "DONE " + op + "\n";
    const std::size_t seen = count(done);
    if (control_ < 0 || ::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return testsupport::wait_until([&] { return count(done) > seen; }, std::chrono::seconds(20));
  }

  // Every event so far; a line that is not JSON becomes a discarded value.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    std::istringstream in(stdout_text());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("EVENT ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(6), nullptr, false));
    return out;
  }
  std::size_t size() { return events().size(); }

  // The first event named `name` at index `from` or later that `pred` takes,
  // waiting for it up to `timeout`.
  std::optional<nlohmann::json> wait(const std::string& name, std::size_t from = 0,
                                     const std::function<bool(const nlohmann::json&)>& pred = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<nlohmann::json> found;
    testsupport::wait_until(
        [&] {
          auto all = events();
          for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].is_object() && all[i].value("name", "") == name && (!pred || pred(all[i]))) {
              found = all[i];
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  // The values under `key` of the events named `name`, in order.
  std::vector<std::string> values(const std::string& name, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.is_object() && e.value("name", "") == name && e.contains(key) && e[key].is_string())
        out.push_back(e[key].get<std::string>());
    return out;
  }

  // Ends the program at once with SIGKILL (nothing of its own runs at its
  // end) and waits for it.
  void kill() {
    std::lock_guard lk(mu_);
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait(std::chrono::seconds(10));
  }

  // Standard output and error so far, for failure messages.
  std::string output() {
    std::lock_guard lk(mu_);
    return child_ ? child_->stdout_so_far() + child_->stderr_so_far() : std::string();
  }

 protected:
  ScriptedProgram() = default;

  void start(const std::vector<std::string>& argv, const testsupport::ProcessOptions& o,
             const std::filesystem::path& fifo, const std::string& ready) {
    child_ = std::make_unique<testsupport::Child>(argv, o);
    ready_ = testsupport::wait_until(
                 [&] { return stdout_text().find(ready + "\n") != std::string::npos || !child_->running(); },
                 std::chrono::seconds(20)) &&
             child_->running();
    if (ready_) control_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }

  // Closing the FIFO ends the program; it is killed when it does not end.
  void stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (child_) child_->wait(std::chrono::seconds(10));
    child_.reset();
  }

 private:
  std::string stdout_text() {
    std::lock_guard lk(mu_);
    return child_ ? child_->stdout_so_far() : std::string();
  }
  std::size_t count(const std::string& needle) {
    const std::string out = stdout_text();
    std::size_t n = 0;
    for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) ++n;
    return n;
  }

  std::mutex mu_;
  std::unique_ptr<testsupport::Child> child_;
  bool ready_ = false;
  int control_ = -1;
};

// The connection manager of a RealHost: the host's own installed program
// (the host takes no other as its connection manager) with the test's
// connection manager preloaded, in a home of its own. Runs as the test's
// user, so the host finds its "_cm" socket in root's socket directory.
class CmProcess : public ScriptedProgram {
 public:
  explicit CmProcess(const RealHost& host) {
    const auto fifo = dir_.path() / "control";
    ::mkfifo(fifo.c_str(), 0600);
    testsupport::ProcessOptions o;
    o.env["HOME"] = dir_.path().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["LD_PRELOAD"] = testsupport::build_path("tests/e2e/libnorvalis_test_cm_preload.so").string();
    // A sanitizer build wants its runtime first among the loaded libraries;
    // the preloaded test library comes before it, which is harmless here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    o.env["NORVALIS_TEST_CM_CONTROL"] = fifo.string();
    o.cwd = dir_.path();
    start({host.program().string(), "--cm"}, o, fifo, "READY");
  }
  // The program ends before its home goes.
  ~CmProcess() override { stop(); }

  // Runs one of the window's operations (a JSON command with its "op") and
  // waits until it is done.
  void call(const nlohmann::json& command) {
    ASSERT_TRUE(send(command.dump(), command.at("op").get<std::string>())) << output();
  }

 private:
  testsupport::TempDir dir_{"nv-e2e-cm"};
};

}  // namespace e2etest
