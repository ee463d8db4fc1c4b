// Whole-buffer encode and strict decode of wire messages.
//
// Decoding first checks the bytes in one pass driven by the message's
// descriptor and only then lets the generated parser read them. The check
// enforces what the generated parser is lenient about: nesting depth (100 levels
// below the top-level message), 32-bit ranges of int32/enum and uint32/sint32
// values, UTF-8 in strings, field number 0 and wire types 6 and 7, group tags.
// Unknown fields are kept and written back grouped by field number. A singular
// message field or a oneof member that arrives again replaces the earlier one
// whole (the generated parser would merge the two). Unknown groups are skipped
// and not kept. On failure nothing of the message is returned.
//
// Encoding writes plain fields in declaration order, then the set oneof
// member, then the kept unknown fields, allocating the result once.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vexo_common/result.h"

namespace base::protos {

// Decode error texts.
inline constexpr const char* kUnexpectedEof = "Unexpected EOF";
inline constexpr const char* kTruncatedMessage = "Truncated message";
inline constexpr const char* kIncorrectTag = "Incorrect tag";
inline constexpr const char* kIncorrectVarint = "Incorrect varint";
inline constexpr const char* kUnexpectedWireType = "Unexpected wire type";
inline constexpr const char* kInvalidUtf8 = "Invalid UTF-8 sequence";
inline constexpr const char* kOverRecursionLimit = "Over recursion limit";
inline constexpr const char* kLimitOverflow = "Limit overflow";
inline constexpr const char* kNewLimitTooLarge = "New limit must not be greater than current limit";
inline constexpr const char* kValueTooLargeI32 = "Value too large for i32: ";  // + the value

// Levels of nested messages allowed below the top-level message.
inline constexpr int kRecursionLimit = 100;

// An encoded message shared by every connection it is sent on.
using SharedBytes = std::shared_ptr<const std::string>;

// Checks `bytes` as an encoding of `type` without building a message.
vexo_common::Status check_wire(const google::protobuf::Descriptor* type, std::string_view bytes);

// Clears `out` and decodes `bytes` into it. On failure `out` is left cleared.
vexo_common::Status decode_into(google::protobuf::Message& out, std::string_view bytes);

template <class T>
vexo_common::Result<T> decode(std::string_view bytes) {
  static_assert(std::is_base_of_v<google::protobuf::Message, T>);
  T msg;
  if (auto st = decode_into(msg, bytes); !st) return st.err();
  return msg;
}

// Encodes `msg` (its cached sizes are refreshed on the way).
vexo_common::Result<std::string> encode(const google::protobuf::Message& msg);
// The same bytes in the buffer type a stream sends, with no copy between.
vexo_common::Result<std::vector<std::uint8_t>> encode_bytes(const google::protobuf::Message& msg);

// Encodes once into an immutable buffer that senders share instead of copying.
vexo_common::Result<SharedBytes> encode_shared(const google::protobuf::Message& msg);

// Routes the protobuf runtime's own log lines to the process log (target
// "base::protos") so that it never writes to stderr. Idempotent; the codec
// calls it on first use, a program may call it early.
void install_runtime_log_handler();

}  // namespace base::protos
