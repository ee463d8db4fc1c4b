// Receive ports: the one way core threads hand values to the UI.
//
// The core library keeps a single posting function per process (all windows
// share the core), so ports are process-wide and their ids are unique across
// every window's engine. A value posted from any thread is queued under one
// lock and delivered on GLib's default main context (the GTK thread), in the
// order it was posted, to the receiver the port was opened with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "bridge_abi/wire_types.h"

namespace host {

// Releases a value tree the core allocated (the core's free_WireSyncReturn).
using WireValueRelease = void (*)(WireValue*);

struct WireValueDeleter {
  void operator()(WireValue* value) const noexcept;
};
// A delivered value; it goes back to the core's allocator when dropped.
using WireValuePtr = std::unique_ptr<WireValue, WireValueDeleter>;

class PortRuntime {
 public:
  using Receiver = std::function<void(WireValuePtr)>;

  static PortRuntime& instance();

  // Opens a port whose messages reach `receiver` on the GTK thread. A
  // one-shot port takes one message: it refuses every post after the first,
  // and is gone once that message was delivered.
  int64_t open(Receiver receiver, bool one_shot);
  // Closes a port: later posts are refused, and messages queued for it but
  // not yet delivered are released at once, undelivered. Callable from any
  // thread; unknown ids are ignored.
  void close(int64_t port);
  // Whether a post to the port would be taken now.
  bool is_open(int64_t port) const;

  // The posting function handed to the core (WirePostFunction). Callable from
  // any thread. Answers false, leaving the value to the caller, when the port
  // is not open.
  static bool post(int64_t port, WireValue* value) noexcept;

  // Set once the core library is bound; until then values are never freed.
  void set_value_release(WireValueRelease release);
  void release(WireValue* value) const noexcept;

  // Delivers everything queued so far on the calling thread (the main
  // context does this by itself; tests and shutdown call it directly).
  // Answers the number of values handed to receivers. A receiver may run a
  // nested main loop: messages still go out one at a time in posting order.
  std::size_t dispatch_pending();

 private:
  PortRuntime();
  ~PortRuntime();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace host
