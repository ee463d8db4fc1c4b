#include "base/protos/log_text.h"

#include <google/protobuf/text_format.h>

#include <array>
#include <cmath>
#include <memory>

#include "message.pb.h"

namespace base::protos {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Credentials, tokens and key material. The bodies of tunnelled HTTP requests
// and responses carry logins and bearer tokens, and the session key of an ICE
// candidate and the sealed symmetric key of a key exchange are key material.
constexpr std::array<std::string_view, 16> kMaskedFields = {
    "jqb.LoginRequest.password",
    "jqb.LoginRequest.trusted_device_v2_token",
    "jqb.LoginResponse.trusted_device_v2_token",
    "jqb.OSLogin.password",
    "jqb.ElevationRequestWithLogon.password",
    "jqb.Auth2FA.code",
    "jqb.PublicKey.symmetric_value",
    "jqb.PunchHoleRequest.licence_key",
    "jqb.PunchHoleRequest.token",
    "jqb.RequestRelay.licence_key",
    "jqb.RequestRelay.token",
    "jqb.HealthCheck.token",
    "jqb.HeaderEntry.value",
    "jqb.HttpProxyRequest.body",
    "jqb.HttpProxyResponse.body",
    "jqb.IceCandidate.session_key",
};

// The escapes that texts and byte strings share; false for any other byte.
bool append_shared_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: return false;
  }
}

void append_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (append_shared_escape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_bytes(std::string& out, const std::string& s) {
  out += "b\"";
  for (unsigned char c : s) {
    if (append_shared_escape(out, c)) continue;
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
}

template <class T>
void append_real(std::string& out, T v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

// Member names in upper camel case: "os_login" -> "OsLogin", "auth_2fa" -> "Auth2fa".
std::string variant_name(const std::string& member) {
  std::string name;
  bool start = true;
  for (char c : member) {
    if (c == '_') {
      start = true;
      continue;
    }
    name += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return name;
}

// Debug text comes compact (one line) or in the alternate form, one entry per
// line; `indent` is where the alternate form's current line starts, and
// kCompact asks for the one-line form.
constexpr int kCompact = -1;

void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent), ' '); }

// Opens a block ("{" or "["): its entries follow on their own lines in the
// alternate form, after a space in the compact one.
void open_block(std::string& out, char open, int indent) {
  out += open;
  if (indent == kCompact) out += ' ';
  else out += '\n';
}

// Starts the next entry of a block opened at `indent`; `first` for its first.
void begin_entry(std::string& out, int indent, bool first) {
  if (indent == kCompact) {
    if (!first) out += ", ";
  } else {
    pad(out, indent + 4);
  }
}

void end_entry(std::string& out, int indent) {
  if (indent != kCompact) out += ",\n";
}

// Closes a block opened at `indent`; `compact_sep` is what the compact form
// puts before the closing character (" " for a message, nothing for a list).
void close_block(std::string& out, char close, int indent, const char* compact_sep) {
  if (indent == kCompact) {
    out += compact_sep;
  } else {
    pad(out, indent);
  }
  out += close;
}

int inner(int indent) { return indent == kCompact ? kCompact : indent + 4; }

void append_message(std::string& out, const Message& m, int indent);

// One value of a field; `index` < 0 for a singular field.
void append_value(std::string& out, const Message& m, const Reflection* r, const FieldDescriptor* f,
                  int index, int indent) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      append_real(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      append_real(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += enum_text(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (!s.empty() && is_masked_field(f)) {
        out += kMaskedValue;
      } else if (f->type() == FieldDescriptor::TYPE_BYTES) {
        append_bytes(out, s);
      } else {
        append_string(out, s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), indent);
      break;
  }
}

// A list: "[]" when empty; otherwise its elements in brackets, separated by
// ", " or one per line in the alternate form.
template <class AppendElement>
void append_list(std::string& out, int count, int indent, AppendElement append_element) {
  if (count == 0) {
    out += "[]";
    return;
  }
  out += '[';
  if (indent != kCompact) out += '\n';
  for (int i = 0; i < count; ++i) {
    begin_entry(out, indent, i == 0);
    append_element(i, inner(indent));
    end_entry(out, indent);
  }
  close_block(out, ']', indent, "");
}

void append_field(std::string& out, const Message& m, const Reflection* r, const FieldDescriptor* f, int indent) {
  if (f->is_repeated()) {
    append_list(out, r->FieldSize(m, f), indent,
                [&](int i, int element_indent) { append_value(out, m, r, f, i, element_indent); });
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (r->HasField(m, f)) {
      out += "MessageField(Some(";
      append_value(out, m, r, f, -1, indent);
      out += "))";
    } else {
      out += "MessageField(None)";
    }
  } else {
    append_value(out, m, r, f, -1, indent);
  }
}

void append_union(std::string& out, const Message& msg, const google::protobuf::OneofDescriptor* oneof, int indent) {
  const Reflection* r = msg.GetReflection();
  const FieldDescriptor* member = r->GetOneofFieldDescriptor(msg, oneof);
  if (member == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  out += variant_name(member->name());
  out += '(';
  append_value(out, msg, r, member, -1, indent);
  out += "))";
}

void append_message(std::string& out, const Message& m, int indent) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  const int entry = inner(indent);
  bool first = true;
  auto start = [&](const std::string& name) {
    begin_entry(out, indent, first);
    first = false;
    out += name;
    out += ": ";
  };
  out += d->name();
  out += ' ';
  open_block(out, '{', indent);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof() != nullptr) continue;
    start(f->name());
    append_field(out, m, r, f, entry);
    end_entry(out, indent);
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    start(d->oneof_decl(o)->name());
    append_union(out, m, d->oneof_decl(o), entry);
    end_entry(out, indent);
  }
  start("special_fields");
  open_block(out, '{', entry);
  begin_entry(out, entry, true);
  out += "unknown_fields: ";
  const auto& unknown = r->GetUnknownFields(m);
  append_list(out, unknown.field_count(), inner(entry),
              [&](int i, int) { out += std::to_string(unknown.field(i).number()); });
  end_entry(out, entry);
  begin_entry(out, entry, false);
  out += "cached_size: ";
  out += std::to_string(m.GetCachedSize());
  end_entry(out, entry);
  close_block(out, '}', entry, " ");
  end_entry(out, indent);
  close_block(out, '}', indent, " ");
}

// The masking printer of the text format.
class MaskedValuePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    mask(value, out);
  }
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    mask(value, out);
  }

 private:
  static void mask(const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* out) {
    if (value.empty()) {
      out->PrintLiteral("\"\"");
    } else {
      out->PrintString(std::string("\"") + std::string(kMaskedValue) + "\"");
    }
  }
};

std::unique_ptr<google::protobuf::TextFormat::Printer> make_printer(bool multi_line) {
  auto printer = std::make_unique<google::protobuf::TextFormat::Printer>();
  printer->SetSingleLineMode(!multi_line);
  printer->SetUseUtf8StringEscaping(true);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view name : kMaskedFields) {
    if (const FieldDescriptor* f = pool->FindFieldByName(std::string(name))) {
      printer->RegisterFieldValuePrinter(f, new MaskedValuePrinter());
    }
  }
  return printer;
}

}  // namespace

bool is_masked_field(const FieldDescriptor* field) {
  const std::string& name = field->full_name();
  for (std::string_view masked : kMaskedFields) {
    if (name == masked) return true;
  }
  return false;
}

void append_union_text(std::string& out, const Message& msg, const google::protobuf::OneofDescriptor* oneof) {
  append_union(out, msg, oneof, kCompact);
}

void append_debug_text(std::string& out, const Message& msg, bool alternate) {
  append_message(out, msg, alternate ? 0 : kCompact);
}

std::string cut_log_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const std::size_t cut = text.size() - at;
  text.resize(at);
  text += " ... (" + std::to_string(cut) + " more bytes)";
  return text;
}

std::string debug_text(const Message& msg, bool alternate) {
  std::string out;
  append_debug_text(out, msg, alternate);
  return out;
}

std::string enum_text(const EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::string display_text(const Message& msg, bool multi_line) {
  // Printers are read-only once built and may be shared between threads.
  static const auto single = make_printer(false);
  static const auto multi = make_printer(true);
  std::string out;
  (multi_line ? multi : single)->PrintToString(msg, &out);
  if (!multi_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const google::protobuf::FileDescriptor* peer_file_descriptor() {
  // The generated pool builds the schema once, on this first request.
  return jqb::Message::descriptor()->file();
}

const Descriptor* peer_message_descriptor(std::string_view name) {
  const auto* file = peer_file_descriptor();
  const auto* d = file->pool()->FindMessageTypeByName(file->package() + "." + std::string(name));
  return d != nullptr && d->file() == file ? d : nullptr;
}

const EnumDescriptor* peer_enum_descriptor(std::string_view name) {
  const auto* file = peer_file_descriptor();
  const auto* e = file->pool()->FindEnumTypeByName(file->package() + "." + std::string(name));
  return e != nullptr && e->file() == file ? e : nullptr;
}

}  // namespace base::protos
