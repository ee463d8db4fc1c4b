// Log text of wire messages.
//
// Debug text: `Name { field: value, ..., union: Some(Member(value)), special_fields: {...} }`
// with every field printed, also at its default; the alternate form puts each
// entry on a line of its own, four spaces further in at each level. Message
// fields print as `MessageField(Some(...))` or `MessageField(None)`, lists as
// `[a, b]`, enums by name (an unnamed number as the number), bytes as b"..."
// with escapes, and fields that carry credentials, tokens or key material as a
// fixed placeholder when they are set. `special_fields` names the numbers of
// the unknown fields but not their values: a newer peer's field may carry a
// credential that the masking cannot know of.
//
// Display text: the protobuf text format, one line or one field per line,
// with the same fields masked.
//
//   NV_WARN(target, "Unexpected protobuf msg received: {}", base::protos::dbg(msg));
#pragma once

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace base::protos {

// Stands for the value of a set credential field.
inline constexpr std::string_view kMaskedValue = "<redacted>";

// True for the fields whose values never appear in log text.
bool is_masked_field(const google::protobuf::FieldDescriptor* field);

void append_debug_text(std::string& out, const google::protobuf::Message& msg, bool alternate = false);
std::string debug_text(const google::protobuf::Message& msg, bool alternate = false);

// The text of one oneof of `msg`: "None", or "Some(" Member "(" value "))".
void append_union_text(std::string& out, const google::protobuf::Message& msg,
                       const google::protobuf::OneofDescriptor* oneof);

// An enum number as its name, or as the number when the enum names none.
std::string enum_text(const google::protobuf::EnumDescriptor* type, int number);

// The protobuf text format of `msg`; one field per line when `multi_line`.
std::string display_text(const google::protobuf::Message& msg, bool multi_line = false);

// Wraps a message for fmt so that its debug text is built only when the log
// line is written; "{:#}" asks for the alternate form. A peer's message can
// be as large as a frame and its escaped bytes four times that, so the
// line keeps the first kLogTextLimit bytes and says how many it cut.
struct DebugText {
  const google::protobuf::Message& msg;
};
inline DebugText dbg(const google::protobuf::Message& msg) { return {msg}; }
inline constexpr std::size_t kLogTextLimit = 64 * 1024;
// `text` cut to `limit` bytes at a character's start, followed by
// " ... (N more bytes)" when anything was cut.
std::string cut_log_text(std::string text, std::size_t limit = kLogTextLimit);

// The peer schema's file descriptor and its types by package-relative name
// ("OptionMessage", "OptionMessage.BoolOption"), made once on first use;
// nullptr for a name the schema does not hold.
const google::protobuf::FileDescriptor* peer_file_descriptor();
const google::protobuf::Descriptor* peer_message_descriptor(std::string_view name);
const google::protobuf::EnumDescriptor* peer_enum_descriptor(std::string_view name);

}  // namespace base::protos

template <>
struct fmt::formatter<base::protos::DebugText> : fmt::formatter<std::string_view> {
  bool alternate = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ctx.advance_to(++it);
    }
    return fmt::formatter<std::string_view>::parse(ctx);
  }

  template <class Ctx>
  auto format(const base::protos::DebugText& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(base::protos::cut_log_text(base::protos::debug_text(d.msg, alternate)),
                                                     ctx);
  }
};
