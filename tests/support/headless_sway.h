// A real Wayland desktop for tests: headless sway (pixman renderer, no input
// devices) as the unprivileged user "nobody" (sway refuses root) in a runtime
// folder of its own. The test process, as root, reaches its Wayland socket
// and its IPC socket; outputs are made, placed, scaled and rotated through
// swaymsg.
//
// Its screen cannot be cast here: wlroots' pixman renderer offers no read
// format, so screencopy (and with it xdg-desktop-portal-wlr) fails without a
// GPU render node; the screen-cast tests use the scripted portal with a real
// PipeWire stream instead.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

class HeadlessSway {
 public:
  struct Options {
    // sway's configuration text.
    std::string config = "output HEADLESS-1 resolution 640x480 position 0 0\n";
    // Where the runtime folder is made (handed to nobody); a temporary
    // folder when empty.
    std::filesystem::path runtime;
  };
  HeadlessSway() : HeadlessSway(Options{}) {}
  explicit HeadlessSway(const std::string& config) : HeadlessSway(Options{config, {}}) {}
  explicit HeadlessSway(Options options);
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  bool ok() const { return why_.empty(); }
  // Why it is not running.
  const std::string& why() const { return why_; }
  const std::string& runtime() const { return runtime_; }
  std::string wayland_display() const { return "wayland-1"; }
  // The absolute path of its Wayland socket.
  std::string wayland_socket() const { return runtime_ + "/wayland-1"; }

  // Runs /usr/bin/<program> as a client of this sway.
  ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& input = {});
  // One swaymsg command ("[title=x] focus"); answers swaymsg's result.
  ProcessResult swaymsg(const std::vector<std::string>& args);

 private:
  TempDir dir_{"nv-sway"};
  std::string runtime_;
  std::string ipc_socket_;
  std::unique_ptr<Child> sway_;
  std::string why_;
};

}  // namespace testsupport
