// A real Wayland desktop for tests: headless sway (pixman renderer) as the
// unprivileged user "nobody" (sway refuses root) in a runtime folder of its
// own, optionally with the screen-cast stack a desktop session has: a session
// bus, PipeWire with WirePlumber, xdg-desktop-portal and
// xdg-desktop-portal-wlr answering without a chooser. Outputs are made,
// placed, scaled and rotated through swaymsg.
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
    bool portal = false;  // the session bus, PipeWire and the portals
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
  // "unix:path=..." of the session bus (portal stacks only).
  std::string bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }

  // Runs swaymsg with `args` against this sway; its output, or an error.
  ProcessResult swaymsg(std::vector<std::string> args);
  // Paints the first output in one colour (0xRRGGBB) and waits until sway
  // has taken the change.
  bool paint(uint32_t rgb);

 private:
  TempDir dir_{"nv-sway"};
  std::filesystem::path runtime_;
  std::filesystem::path sway_socket_;
  std::unique_ptr<Child> sway_, bus_, pipewire_, wireplumber_;
  std::string why_;
};

}  // namespace testsupport
