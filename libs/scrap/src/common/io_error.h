// I/O errors with a kind, as the capture layer reports them. The kind
// WouldBlock never means failure: nothing new was captured, try again.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>

namespace scrap {

enum class IoErrorKind {
  Other,
  WouldBlock,
  ConnectionRefused,
  ConnectionAborted,
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  TimedOut,
  OutOfMemory,
  Unsupported,
};

const char* io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_error = 0;  // errno of a failed system call, 0 otherwise

  static IoError would_block() { return {IoErrorKind::WouldBlock, "operation would block", 0}; }
  // An error from errno, with the kind the code maps to.
  static IoError from_errno(int code);
  static IoError other(std::string text) { return {IoErrorKind::Other, std::move(text), 0}; }

  bool is_would_block() const { return kind == IoErrorKind::WouldBlock; }
  std::string to_string() const;
};

// A value or an IoError.
template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  IoResult(IoError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

// Turns an error text into an I/O error: through the process-wide hook when one
// is installed, else an error of kind Other with the text.
IoError map_capture_error(const std::string& text);

using CaptureErrorHook = std::function<IoError(const std::string&)>;
// Installs the hook (once, at process start).
void set_capture_error_hook(CaptureErrorHook hook);

}  // namespace scrap
