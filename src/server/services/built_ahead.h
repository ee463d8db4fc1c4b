// The video services' part of the host's context: what is built ahead of a
// display's next run (its encoders, one per codec, and its capturer), each
// on a thread of its own, until a run takes it or its thread drops it. One
// per process, so that what a viewer's login or a display's last run builds
// serves that display's next run whichever connection starts it.
#pragma once

#include <memory>

namespace server::video_service {

class BuiltAhead {
 public:
  BuiltAhead();
  // Drops what no run took, ending the builders' waits and joining them.
  ~BuiltAhead();
  BuiltAhead(const BuiltAhead&) = delete;
  BuiltAhead& operator=(const BuiltAhead&) = delete;

  // The builds themselves, built_ahead_slots.h's.
  struct Slots {
    virtual ~Slots() = default;
  };
  Slots& slots() { return *slots_; }

 private:
  std::unique_ptr<Slots> slots_;
};

}  // namespace server::video_service
