// The values that cross the core binding: the session id, the records the
// core answers (cursor shape, session events), the errors of a failed call
// and the result a callback receives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge_abi/value.h"

namespace generated_bridge {

// The value tree of a reply, a stream item or a synchronous result, as read
// from the core's WireValue.
using Value = bridge::Value;

// The result of an operation that answers nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// The id of one session view: a UUID, crossing as its 16 bytes in the order
// of its hexadecimal text.
class SessionId {
 public:
  using Bytes = std::array<uint8_t, 16>;
  SessionId() = default;
  explicit SessionId(const Bytes& bytes) : bytes_(bytes) {}

  // A new random (version 4) id.
  static SessionId generate();
  // The id of a hyphenated UUID text ("8-4-4-4-12" hex digits, either case);
  // none for any other text.
  static std::optional<SessionId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The hyphenated lower-case text form.
  std::string to_string() const;

  bool operator==(const SessionId&) const = default;
  auto operator<=>(const SessionId&) const = default;

 private:
  Bytes bytes_{};
};

// A cursor image the core keeps: hotspot, size and RGBA pixels.
struct CursorShape {
  int32_t hotx = 0;
  int32_t hoty = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const CursorShape&) const = default;
};

// One item of a session view's event stream.
namespace event_to_ui {
struct Event {  // a JSON event text
  std::string text;
  bool operator==(const Event&) const = default;
};
struct Rgba {  // a new frame of a display is ready to be read in place
  uint64_t display = 0;
  bool operator==(const Rgba&) const = default;
};
struct Texture {  // a new frame of a display went to its texture
  uint64_t display = 0;
  bool gpu_texture = false;
  bool operator==(const Texture&) const = default;
};
struct Cursor {  // a cursor image with its id
  std::string id;
  CursorShape shape;
  bool operator==(const Cursor&) const = default;
};
}  // namespace event_to_ui
using EventToUI = std::variant<event_to_ui::Event, event_to_ui::Rgba, event_to_ui::Texture, event_to_ui::Cursor>;

// ---- errors -------------------------------------------------------------------

// The codes of BridgeError. Callers branch on these, never on the message.
inline constexpr const char* kResultError = "RESULT_ERROR";        // the operation returned an error
inline constexpr const char* kPanicError = "PANIC_ERROR";          // it failed unexpectedly inside the core
inline constexpr const char* kExecuteSync = "EXECUTE_SYNC";        // a synchronous operation reported an error
inline constexpr const char* kExecuteSyncAbort = "EXECUTE_SYNC_ABORT";  // a synchronous call or its decoding failed here
// A reply or stream item the UI cannot read (wrong shape or kind, unknown
// action); the synchronous kind reports the same as EXECUTE_SYNC_ABORT.
inline constexpr const char* kDecodeError = "DECODE_ERROR";

// A failed operation as its caller sees it.
class BridgeError : public std::runtime_error {
 public:
  BridgeError(std::string code, std::string message, Value details = {})
      : std::runtime_error(code + ": " + message),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // None from the core; the call stack for EXECUTE_SYNC_ABORT.
  const Value& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  Value details_;
};

// A reply value of another shape or kind than the operation's decoder reads.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An export the loaded core library does not have (noticed when its operation
// is first called).
class MissingExport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of an asynchronous call: the decoded value or the error.
template <class T>
class BridgeResult {
 public:
  BridgeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  BridgeResult(BridgeError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The value; throws the error when the call failed.
  const T& value() const& {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(std::move(v_));
  }
  // The error; only when !ok().
  const BridgeError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BridgeError> v_;
};

}  // namespace generated_bridge
