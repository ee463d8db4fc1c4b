// A private PipeWire daemon with one video source node ("nvfeed") fed by
// `videotestsrc ! pipewiresink` in this process, for the screen-cast tests and
// benchmarks. No session manager runs, so the feed makes the links one would
// (pw-link). It sets XDG_RUNTIME_DIR to its own folder while it lives; the
// caller has initialised GStreamer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

typedef struct _GstElement GstElement;

namespace testsupport {

class PipeWireFeed {
 public:
  struct Picture {
    int width = 64, height = 48, fps = 30;
    std::string pattern = "solid-color";  // videotestsrc's pattern
    uint32_t rgb = 0x000000;              // the solid colour, 0xRRGGBB
    int horizontal_speed = 0;             // pixels the picture moves each frame
  };
  explicit PipeWireFeed(Picture picture);
  // A solid 64x48 picture of colour 0xRRGGBB at 30 frames a second.
  explicit PipeWireFeed(uint32_t rgb) : PipeWireFeed(Picture{64, 48, 30, "solid-color", rgb, 0}) {}
  ~PipeWireFeed();
  PipeWireFeed(const PipeWireFeed&) = delete;
  PipeWireFeed& operator=(const PipeWireFeed&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  uint32_t node() const { return node_; }

  // What the portal's OpenPipeWireRemote hands out: a connection to the
  // daemon (-1 when it cannot connect).
  int connect() const;
  // The input ports there are now.
  std::set<std::string> inputs();
  // Links the feed's port to every input port that appeared since `before`;
  // waits (at most 30 s) for one to appear.
  bool link_new_inputs(const std::set<std::string>& before);
  // Paints the solid picture in another colour.
  void set_colour(uint32_t rgb);
  // Keeps every input port that appears from now on linked to the feed,
  // until stop_linking (or the end of the feed): for readers created deep
  // inside the code under test. PipeWire reuses the ids of ports that went,
  // so a port is linked again on every pass (an existing link only makes
  // pw-link fail).
  void start_linking();
  void stop_linking();

 private:
  std::string pw(const std::vector<std::string>& argv);

  TempDir runtime_{"nv-pw"};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Child> daemon_;
  GstElement* producer_ = nullptr;
  uint32_t node_ = 0;
  bool ok_ = false;
  std::string why_;
  std::atomic<bool> linking_{false};
  std::thread linker_;
};

}  // namespace testsupport
