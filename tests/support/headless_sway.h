// A headless sway for tests: run as "nobody" (sway refuses root) with the
// pixman renderer, no input devices and a runtime directory of its own. The
// test process, as root, reaches its Wayland socket and its IPC socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

class HeadlessSway {
 public:
  // `config` is sway's configuration text.
  explicit HeadlessSway(const std::string& config = "output HEADLESS-1 resolution 640x480\n");
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  bool ok() const { return sway_ != nullptr; }
  // Why it is not running.
  const std::string& why() const { return why_; }
  const std::string& runtime() const { return runtime_; }
  // The absolute path of its Wayland socket.
  std::string wayland_socket() const { return runtime_ + "/wayland-1"; }

  // Runs /usr/bin/<program> as a client of this sway.
  ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& input = {});
  // One swaymsg command ("[title=x] focus"); answers swaymsg's result.
  ProcessResult swaymsg(const std::vector<std::string>& args);

 private:
  TempDir dir_{"norvalis-sway"};
  std::unique_ptr<Child> sway_;
  std::string runtime_;
  std::string why_;
};

}  // namespace testsupport
