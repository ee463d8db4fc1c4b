// A scripted Wayland compositor for clipboard tests: it serves a seat and the
// ext and/or wlr data-control managers on a socket in $XDG_RUNTIME_DIR, runs
// on a thread of its own, and lets a test set selections, finish devices and
// see which protocol its clients used. It does only what the data-control
// clients need (no outputs, no surfaces); the real compositor tests run
// against sway.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace cliptest {

class ScriptedCompositor {
 public:
  enum class Initial {
    Offer,  // a new device is told of a selection holding "text/plain" "scripted"
    Empty,  // a new device is told that the selection is empty
    Never,  // a new device is told nothing
  };
  struct Options {
    bool ext = true;
    bool wlr = true;
    bool wlr_first = false;  // announce wlr before ext
    bool seat = true;
    int seat_version = 7;   // 2 and up announce the seat's name
    Initial initial = Initial::Offer;
  };

  // Listens on a new socket in $XDG_RUNTIME_DIR; fails the current test when
  // it cannot.
  explicit ScriptedCompositor(Options options);
  ~ScriptedCompositor();
  ScriptedCompositor(const ScriptedCompositor&) = delete;
  ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

  const std::string& socket_name() const;

  // Each runs on the compositor's thread and returns when done.
  // A selection of the compositor's own (no client source) with these types;
  // every type reads as `content`.
  void set_selection(std::vector<std::string> types, std::string content = "scripted");
  void set_primary_selection(std::vector<std::string> types);
  // Every device gets `finished`.
  void finish_devices();

  // get_data_device requests seen, by protocol.
  int ext_devices() const;
  int wlr_devices() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cliptest
