// NorvalisImpl: the UI's one object for calling the core library, one method
// per row of operations.def, named as the row gives (`mainGetOption`,
// `sessionSend2Fa`). Every engine (window) has exactly one, kept by its
// PlatformFFI; all run on the GTK thread.
//
// The three shapes of a method (later UI code copies these):
//
//   Asynchronous: the arguments, then a completion callback. The method
//   returns at once; the callback runs later on the GTK thread (GLib's
//   default main context) with a BridgeResult<T>: the decoded value, or a
//   BridgeError (RESULT_ERROR / PANIC_ERROR from the core, DECODE_ERROR for a
//   reply of the wrong shape). Operations that answer nothing give Unit. The
//   callback may be left out. A reply is dropped, unheard, once this object
//   is destroyed, so a callback never runs for a closed window.
//
//     bind.mainGetOption("theme", [](BridgeResult<std::string> r) {
//       if (r) use(r.value()); else log(r.error().code());
//     });
//
//   Synchronous: returns the value (void for none) or throws BridgeError
//   EXECUTE_SYNC (the core's "RESULT_ERROR: ..." / "PANIC_ERROR: ..." text as
//   message) or EXECUTE_SYNC_ABORT (the call or its decoding failed here).
//
//     std::string theme = bind.mainGetOptionSync("theme");
//
//   Stream: returns a BridgeStream<T>; listen() starts it (bridge_stream.h).
//
// Exceptions stay inside the UI application. An export the core library does
// not have throws MissingExport from an asynchronous method or from listen(),
// and EXECUTE_SYNC_ABORT from a synchronous one, on the first call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/generated_bridge/bridge_stream.h"
#include "models/generated_bridge/bridge_types.h"
#include "models/generated_bridge/norvalis_platform.h"
#include "models/generated_bridge/operation_table.h"
#include "models/generated_bridge/wire_type.h"

namespace generated_bridge {

class NorvalisImpl {
 public:
  // Over the opened core library (a dlopen handle, kept open). `owner` names
  // the engine: a second bridge object for the same owner, while the first
  // lives, throws std::logic_error. Creating one hands the core the port
  // runtime's posting function (the core keeps one per process, shared by
  // every engine) and lets the runtime release delivered values; it throws
  // MissingExport when the library lacks the exports for that.
  NorvalisImpl(void* library, const void* owner);
  ~NorvalisImpl();
  NorvalisImpl(const NorvalisImpl&) = delete;
  NorvalisImpl& operator=(const NorvalisImpl&) = delete;

  NorvalisPlatform& platform() { return *platform_; }
  const void* owner() const { return owner_; }

#define NVB_PARAM(T, n) param_t<wire_type::T> n
#define ASYNC_OP(name, method, R, ...) \
  void method(NVB_MAP(NVB_PARAM, __VA_ARGS__) __VA_OPT__(, ) Callback<result_t<wire_type::R>> done = {});
#define SYNC_OP(name, method, R, ...) sync_t<wire_type::R> method(NVB_MAP(NVB_PARAM, __VA_ARGS__));
#define STREAM_OP(name, method, R, ...) BridgeStream<result_t<wire_type::R>> method(NVB_MAP(NVB_PARAM, __VA_ARGS__));
#include "bridge_abi/operations.def"
#undef NVB_PARAM

 private:
  std::shared_ptr<NorvalisPlatform> platform_;
  const void* owner_;
  // Expires with this object: replies and stream items for it are dropped.
  std::shared_ptr<const void> alive_;
};

}  // namespace generated_bridge
