// A value or an error. The one error-carrying result type of the project:
// functions that can fail return Result<T>, and exceptions do not cross module
// boundaries. An error has a kind, for callers that branch on what went wrong,
// and a text, for people; code never compares error texts.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexo_common {

// What a caller may branch on. Other is every error that is only reported.
enum class ErrorKind {
  Other,
  // A service run ends on purpose so that the worker starts a new one: for
  // video the source changed (display, resolution, codec, refresh request, a
  // viewer joining); for the display list a subscriber joined. Not a failure:
  // a failure that leads to it is logged where it happens.
  NeedSwitch,
  // Nothing new yet; try again. Never a failure.
  WouldBlock,
  // A capture or decode gave no usable picture this time.
  NoValidFrame,
  // A bounded wait ran out ("deadline has elapsed").
  Timeout,
  // The stream or channel was closed.
  Closed,
  // The operating system's I/O error kinds, as capture reports them.
  ConnectionRefused,
  ConnectionAborted,
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  OutOfMemory,
  Unsupported,
  // A server was not reached: its name did not resolve, or no address of
  // it took the connection. A lasting state of the network, said as such.
  Unreachable,
  // A failure between the desktop portal and the first PipeWire frame, in
  // its staged form ("wl-stage:<stage>:<reason>:<detail>").
  PortalStage,
  // Its caller stopped the operation (a queue that stops ends its request
  // in flight): nothing to try again another way.
  Cancelled,
};

// The kind's name, for logs ("WouldBlock", ...).
const char* error_kind_name(ErrorKind kind);

// The error side of a Result. Construct with Err("text") or
// Err(ErrorKind::Timeout, "text") and return it from a function whose return
// type is Result<T>. `os_error` is the errno of a failed system call, else 0.
struct Err {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int os_error = 0;
  explicit Err(std::string t) : text(std::move(t)) {}
  Err(ErrorKind k, std::string t, int os = 0) : kind(k), text(std::move(t)), os_error(os) {}
  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(implicit)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Err> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT(implicit)
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

  // The error text; empty when the result holds a value.
  const std::string& error() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<1>(v_).text;
  }
  // The error's kind; Other when the result holds a value.
  ErrorKind kind() const { return ok() ? ErrorKind::Other : std::get<1>(v_).kind; }
  bool is(ErrorKind k) const { return !ok() && std::get<1>(v_).kind == k; }
  int os_error() const { return ok() ? 0 : std::get<1>(v_).os_error; }
  // A copy of the error, for passing it up: `if (!r) return r.err();`
  Err err() const { return ok() ? Err(std::string()) : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }
  ErrorKind kind() const { return error_.kind; }
  bool is(ErrorKind k) const { return failed_ && error_.kind == k; }
  int os_error() const { return error_.os_error; }
  Err err() const { return error_; }

 private:
  Err error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// The end of a run whose capturer or encoder no longer fits (or asks to be
// replaced): the worker starts a new one.
inline Err need_switch() { return Err(ErrorKind::NeedSwitch, "SWITCH"); }

}  // namespace vexo_common
