// A real Wayland desktop for tests: headless sway (pixman renderer) as the
// unprivileged user "nobody" (sway refuses root) in a runtime folder of its
// own. Outputs are made, placed, scaled and rotated through swaymsg.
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

class SwayStack {
 public:
  struct Options {
    // Where the runtime folder is made (handed to nobody); a temporary
    // folder when empty.
    std::filesystem::path runtime;
    // The first output's sway configuration line (after "output HEADLESS-1").
    std::string first_output = "resolution 640x480 position 0 0";
  };
  explicit SwayStack(Options options);
  ~SwayStack();
  SwayStack(const SwayStack&) = delete;
  SwayStack& operator=(const SwayStack&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  std::string wayland_display() const { return "wayland-1"; }
  std::filesystem::path wayland_socket() const { return runtime_ / "wayland-1"; }

  // Runs swaymsg with `args` against this sway; its output, or an error.
  ProcessResult swaymsg(std::vector<std::string> args);

 private:
  TempDir dir_{"nv-sway"};
  std::filesystem::path runtime_;
  std::filesystem::path sway_socket_;
  std::unique_ptr<Child> sway_;
  std::string why_;
};

}  // namespace testsupport
