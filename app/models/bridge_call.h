// Calls over the engine's core binding as the UI's Result and Task: a
// synchronous call that throws (a failed call, a missing export, a session id
// that is not a UUID) answers an error; an asynchronous one answers a Task
// that its reply completes, or that fails at once when the call cannot
// start. Nothing thrown by the binding reaches the GLib loop.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "models/core_api.h"
#include "models/common/task.h"
#include "models/generated_bridge/norvalis_impl.h"

namespace app::models::bridge_call {

// The binding's session id of a UUID text; throws when it is not one (the
// wrappers below turn that into the call's error).
inline generated_bridge::SessionId sessionId(const std::string& text) {
  auto id = generated_bridge::SessionId::parse(text);
  if (!id) throw std::invalid_argument("not a session id: " + text);
  return *id;
}

template <class F>
auto sync(F&& call) -> Result<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

template <class F>
Status syncVoid(F&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// `start(done)` starts the call; `done` receives the reply.
template <class T, class F>
Task<T> async(F&& start) {
  Completer<T> c;
  try {
    start([c](generated_bridge::BridgeResult<T> r) {
      if (r) {
        c.complete(Result<T>(std::move(r).value()));
      } else {
        c.complete(Err(std::string(r.error().what())));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(std::string(e.what())));
  }
  return c.task();
}

template <class F>
Task<void> asyncUnit(F&& start) {
  Completer<void> c;
  try {
    start([c](generated_bridge::BridgeResult<generated_bridge::Unit> r) {
      if (r) {
        c.complete({});
      } else {
        c.complete(Err(std::string(r.error().what())));
      }
    });
  } catch (const std::exception& e) {
    c.complete(Err(std::string(e.what())));
  }
  return c.task();
}

}  // namespace app::models::bridge_call
