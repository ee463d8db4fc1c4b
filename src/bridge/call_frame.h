// The call frame of the core's exports: how an export decodes its argument
// records, runs its operation in one of three modes and hands the result to
// the UI.
//
// - Synchronous: `return bridge::sync_call([&] { ... });` runs on the calling
//   thread and returns the boxed list [value, true], or [text, false] where
//   the text is "RESULT_ERROR: <error>" or "PANIC_ERROR: <fault>".
// - Asynchronous: `bridge::async_call(port, [args...] { ... });` queues one
//   job on the process-wide pool of 4 workers (taken in queue order) and
//   returns; the job posts exactly one message to `port`: [0, value],
//   [1, "RESULT_ERROR", text, null] or [1, "PANIC_ERROR", text, null].
// - Asynchronous with a later reply: `bridge::async_call_deferred(port,
//   [args...](bridge::Reply reply) { ... })` for an operation that answers
//   from another thread; the job posts nothing itself, the operation calls
//   `reply.post(value)` or `reply.error(text)` once. A Reply dropped without
//   either posts a PANIC_ERROR, so the port still gets its one message.
// - Stream: `bridge::stream_call(port, [args...](bridge::StreamSink sink) {
//   ... });` the operation keeps the sink; each `sink.add(item)` posts
//   [0, item]. Nothing is posted when the operation returns (an error or a
//   fault still posts the error message).
// - Stream started on the calling thread: `bridge::stream_call_now(port,
//   [args...](bridge::StreamSink sink) { ... });` for an operation that only
//   puts the sink where pushes find it and never waits on anything but a
//   short lock. It has done so when the export returns, so an item pushed
//   after the call, from any thread, reaches the port. It posts as a stream.
//
// An operation returns T (anything to_value takes), vexo_common::Result<T>
// or void (posted as null). An exception, bridge::Fault included, becomes a
// PANIC_ERROR; the process keeps running.
//
// Argument takers run on the calling thread, inside the export, before the
// job is queued: each takes over the record and its buffer, frees both on
// every path and never throws. A SessionID that is not 16 bytes long is only
// reported when the operation calls `.get()`, so the operation never runs.
//
// Every message goes through the posting function the UI registered with
// norvalis_set_post_function; while none is registered, messages are
// dropped. A message the UI refuses is freed here.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge_abi/exports.h"
#include "bridge_abi/value.h"
#include "bridge_abi/wire_signature.h"
#include "bridge_abi/wire_types.h"
#include "vexo_common/result.h"

#define WIRE_EXPORT extern "C" __attribute__((visibility("default")))

namespace bridge {

inline constexpr const char* FRAME_LOG_TARGET = "libnorvalis::bridge";

// The error codes of a failed call.
inline constexpr const char* RESULT_ERROR = "RESULT_ERROR";
inline constexpr const char* PANIC_ERROR = "PANIC_ERROR";

// An internal fault of an operation or of its arguments, reported as a
// PANIC_ERROR with its text.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- posting ------------------------------------------------------------------

// Posts `value` to `port` through the registered posting function; whether
// the UI took it (false without a registered function).
bool post(int64_t port, Value value);

// The boxed, malloc-allocated form of a value (released by
// free_WireSyncReturn).
WireValue* box(const Value& value);

// A stream bound to a reply port; copies post to the same port.
class StreamSink {
 public:
  explicit StreamSink(int64_t port) : port_(port) {}
  // Posts [0, item]; whether the port accepted it (a closed port refuses).
  bool add(Value item) const;
  int64_t port() const { return port_; }

 private:
  int64_t port_;
};

// The one reply of an asynchronous call, to be posted later from any thread.
// Copies share the reply: the first post or error wins, later ones do
// nothing. When the last copy goes without a reply, a PANIC_ERROR is posted.
class Reply {
 public:
  explicit Reply(int64_t port);
  // Posts [0, value].
  void post(Value value) const;
  // Posts [1, "RESULT_ERROR", text, null].
  void error(std::string text) const;
  // Posts [1, "PANIC_ERROR", text, null].
  void fault(std::string text) const;
  // Whether one of the above was called.
  bool done() const;
  int64_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- argument takers ----------------------------------------------------------

std::string take_text(wire_uint_8_list* list);
std::optional<std::string> take_opt_text(wire_uint_8_list* list);
std::vector<uint8_t> take_bytes(wire_uint_8_list* list);
std::vector<int32_t> take_int_list(wire_int_32_list* list);
std::vector<std::string> take_string_list(wire_StringList* list);

// A decoded SessionID argument. The 16 bytes are the UI's UUID bytes in their
// order (client::SessionID is the same std::array type).
class SessionIdArg {
 public:
  using Bytes = std::array<uint8_t, 16>;
  SessionIdArg() = default;
  explicit SessionIdArg(std::optional<Bytes> bytes) : bytes_(bytes) {}
  // The id; throws Fault("invalid uuid slice") when the argument was not
  // exactly 16 bytes.
  const Bytes& get() const;
  bool valid() const { return bytes_.has_value(); }

 private:
  std::optional<Bytes> bytes_;
};
SessionIdArg take_session_id(wire_uint_8_list* list);

// The takers by the table's argument tags, for the generated exports: what an
// argument of the tag is held as between the export and its operation.
template <class Tag>
inline auto take_arg(bridge_abi::native_t<Tag> native) {
  namespace t = bridge_abi::wire_type;
  if constexpr (std::is_same_v<Tag, t::Text>) {
    return take_text(native);
  } else if constexpr (std::is_same_v<Tag, t::OptText>) {
    return take_opt_text(native);
  } else if constexpr (std::is_same_v<Tag, t::Uuid>) {
    return take_session_id(native);
  } else if constexpr (std::is_same_v<Tag, t::I32List>) {
    return take_int_list(native);
  } else if constexpr (std::is_same_v<Tag, t::TextList>) {
    return take_string_list(native);
  } else {
    return native;
  }
}

// What the operation is handed for a held argument: the session id itself
// (a malformed one fails here, before the operation runs), anything else as
// it is held.
inline const SessionIdArg::Bytes& pass_arg(const SessionIdArg& id) { return id.get(); }
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, SessionIdArg>)
T&& pass_arg(T&& held) {
  return std::forward<T>(held);
}

// ---- running operations ---------------------------------------------------------

namespace detail {

// The outcome of one run of an operation: a value or an error (code, text).
struct Outcome {
  bool ok = true;
  Value value;
  const char* code = nullptr;
  std::string text;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<vexo_common::Result<T>> : std::true_type {};
template <>
struct IsResult<vexo_common::Result<void>> : std::true_type {};

// The value of a finished operation's return.
template <class R>
Outcome outcome_of(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r.ok()) return Outcome{false, {}, RESULT_ERROR, r.error()};
    if constexpr (std::is_same_v<D, vexo_common::Result<void>>) {
      return Outcome{};
    } else {
      return Outcome{true, to_value(std::move(r).value()), nullptr, {}};
    }
  } else {
    return Outcome{true, to_value(std::forward<R>(r)), nullptr, {}};
  }
}

// The text of the exception being handled (a fixed text when it has none).
std::string current_fault_text();

template <class F, class... A>
Outcome run(F& f, A&&... args) {
  try {
    using R = std::invoke_result_t<F&, A...>;
    if constexpr (std::is_void_v<R>) {
      f(std::forward<A>(args)...);
      return Outcome{};
    } else {
      return outcome_of(f(std::forward<A>(args)...));
    }
  } catch (...) {
    return Outcome{false, {}, PANIC_ERROR, current_fault_text()};
  }
}

WireSyncReturn* sync_return(Outcome&& outcome);
// Posts [0, value] or the error message of `outcome`.
void post_outcome(int64_t port, Outcome&& outcome);
// Posts the error message of a failed `outcome`; nothing for success.
void post_failure(int64_t port, Outcome&& outcome);

// A queued job.
struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;
};
template <class F>
struct JobOf final : Job {
  explicit JobOf(F&& f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};
// Queues a job on the pool of 4 workers (created on first use).
void enqueue(std::unique_ptr<Job> job);

template <class F>
void queue(F&& f) {
  enqueue(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f)));
}

}  // namespace detail

// Runs `f` on the calling thread; the result box belongs to the caller (the UI
// frees it with free_WireSyncReturn).
template <class F>
WireSyncReturn* sync_call(F&& f) {
  return detail::sync_return(detail::run(f));
}

// Queues `f` and posts its outcome to `port`.
template <class F>
void async_call(int64_t port, F&& f) {
  detail::queue([port, f = std::forward<F>(f)]() mutable { detail::post_outcome(port, detail::run(f)); });
}

// Queues `f(reply)`; `f` posts through the reply (now or later, from any
// thread). An error or fault of `f` itself is posted unless it replied first.
template <class F>
void async_call_deferred(int64_t port, F&& f) {
  detail::queue([port, f = std::forward<F>(f)]() mutable {
    Reply reply(port);
    detail::Outcome outcome = detail::run(f, reply);
    if (outcome.ok || reply.done()) return;
    if (outcome.code == std::string_view(RESULT_ERROR)) {
      reply.error(std::move(outcome.text));
    } else {
      reply.fault(std::move(outcome.text));
    }
  });
}

// Queues `f(sink)` with a sink bound to `port`; posts nothing when `f`
// returns, its error or fault when it fails.
template <class F>
void stream_call(int64_t port, F&& f) {
  detail::queue([port, f = std::forward<F>(f)]() mutable {
    detail::post_failure(port, detail::run(f, StreamSink(port)));
  });
}

// Runs `f(sink)` with a sink bound to `port` on the calling thread; posts as
// stream_call does.
template <class F>
void stream_call_now(int64_t port, F&& f) {
  detail::post_failure(port, detail::run(f, StreamSink(port)));
}

}  // namespace bridge
