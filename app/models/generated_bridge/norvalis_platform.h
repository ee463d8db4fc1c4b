// Runs one call of the core in its kind, after converting the UI's values
// into the native argument records the exports take.
//
// Argument records are allocated with the core's own allocators and handed
// to the export, which takes them over: the UI never frees them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge_abi/wire_types.h"
#include "models/generated_bridge/bridge_stream.h"
#include "models/generated_bridge/bridge_types.h"
#include "models/generated_bridge/norvalis_wire.h"
#include "models/generated_bridge/operation_table.h"
#include "models/generated_bridge/wire_type.h"

namespace generated_bridge {

// The completion of an asynchronous call; it runs on the GTK thread (GLib's
// default main context), never inside the call that started it.
template <class T>
using Callback = std::function<void(BridgeResult<T>)>;

class NorvalisPlatform {
 public:
  explicit NorvalisPlatform(void* library) : wire_(library) {}

  NorvalisWire& wire() { return wire_; }

  // ---- argument converters ----
  wire_uint_8_list* api2wire_String(std::string_view text);
  // None crosses as a null pointer.
  wire_uint_8_list* api2wire_opt_String(const std::optional<std::string>& text);
  // The 16 bytes in the order of the UUID's text.
  wire_uint_8_list* api2wire_Uuid(const SessionId& id);
  wire_uint_8_list* api2wire_uint_8_list(std::span<const uint8_t> bytes);
  wire_int_32_list* api2wire_int_32_list(std::span<const int32_t> ints);
  wire_StringList* api2wire_StringList(const std::vector<std::string>& texts);

  // ---- the three kinds ----

  // Opens a one-shot port, then `call(port)` calls the export with it. The
  // first message settles the call through `done` (on the GTK thread); it is
  // dropped when `alive` has expired (the bridge object is gone).
  template <class R, class Call>
  void run_async(Op op, Callback<result_t<R>> done, std::weak_ptr<const void> alive, Call&& call);

  // `call()` calls the export; its record is read, freed exactly once and
  // decoded. A failure flag throws BridgeError EXECUTE_SYNC with the core's
  // text; a failure of the call or of decoding here EXECUTE_SYNC_ABORT.
  template <class R, class Call>
  sync_t<R> run_sync(Op op, Call&& call);

  // The stream of `op`; `start(port)` calls the export when it is listened to.
  template <class R>
  BridgeStream<result_t<R>> make_stream(Op op, std::function<void(int64_t)> start, std::weak_ptr<const void> alive) {
    return BridgeStream<result_t<R>>(std::string(task_meta(op).name), std::move(start), &ResultType<R>::decode,
                                     std::move(alive));
  }

 private:
  // The reply of an asynchronous call: the value of [0, value], or the error
  // of [1, code, message, details] or of any other message.
  struct Reply {
    std::optional<Value> value;
    std::shared_ptr<BridgeError> error;
  };
  static Reply read_reply(const Value& message);
  static int64_t open_reply_port(std::function<void(const Value&)> on_message);
  // Reads a synchronous record into its value and frees it; throws on a
  // failure flag or an unreadable record.
  Value take_sync_return(Op op, WireSyncReturn* record);
  static BridgeError sync_abort(Op op, const char* what);

  NorvalisWire wire_;
};

// ---- argument conversion by type tag ------------------------------------------------

inline wire_uint_8_list* to_wire(NorvalisPlatform& p, wire_type::Text, const std::string& v) { return p.api2wire_String(v); }
inline wire_uint_8_list* to_wire(NorvalisPlatform& p, wire_type::OptText, const std::optional<std::string>& v) {
  return p.api2wire_opt_String(v);
}
inline wire_uint_8_list* to_wire(NorvalisPlatform& p, wire_type::Uuid, const SessionId& v) { return p.api2wire_Uuid(v); }
inline wire_int_32_list* to_wire(NorvalisPlatform& p, wire_type::I32List, const std::vector<int32_t>& v) {
  return p.api2wire_int_32_list(v);
}
inline wire_StringList* to_wire(NorvalisPlatform& p, wire_type::TextList, const std::vector<std::string>& v) {
  return p.api2wire_StringList(v);
}
// Booleans and integers cross as they are.
template <class Tag, class V>
  requires std::is_arithmetic_v<V>
V to_wire(NorvalisPlatform&, Tag, V v) {
  return v;
}

// ---- the kinds ----------------------------------------------------------------------

template <class R, class Call>
void NorvalisPlatform::run_async(Op op, Callback<result_t<R>> done, std::weak_ptr<const void> alive, Call&& call) {
  using T = result_t<R>;
  auto on_message = [op, done = std::move(done), alive = std::move(alive)](const Value& message) {
    if (alive.expired() || !done) return;
    Reply reply = read_reply(message);
    std::optional<BridgeResult<T>> result;
    if (reply.error) {
      result.emplace(*reply.error);
    } else {
      try {
        result.emplace(ResultType<R>::decode(*reply.value));
      } catch (const std::exception& e) {
        result.emplace(BridgeError(kDecodeError, e.what()));
      }
    }
    try {
      done(std::move(*result));
    } catch (const std::exception& e) {
      report_callback_failure(std::string(task_meta(op).name), e.what());
    }
  };
  const int64_t port = open_reply_port(std::move(on_message));
  try {
    call(port);
  } catch (...) {
    detail::close_port(port);
    throw;
  }
}

template <class R, class Call>
sync_t<R> NorvalisPlatform::run_sync(Op op, Call&& call) {
  WireSyncReturn* record = nullptr;
  try {
    record = call();
  } catch (const BridgeError&) {
    throw;
  } catch (const std::exception& e) {
    throw sync_abort(op, e.what());
  }
  Value value = take_sync_return(op, record);
  try {
    if constexpr (std::is_void_v<sync_t<R>>) {
      ResultType<R>::decode(value);
    } else {
      return ResultType<R>::decode(value);
    }
  } catch (const std::exception& e) {
    throw sync_abort(op, e.what());
  }
}

}  // namespace generated_bridge
