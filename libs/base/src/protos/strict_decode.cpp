// Strict decoding: one descriptor-driven pass over the wire bytes that refuses
// what the generated parser would accept or bend, then the generated parser.
//
// Where the generated parser would give a different result than our rules on
// input that the check accepts (a singular message or oneof message member that
// arrives twice and would be merged, an unknown group it would keep, unknown
// fields out of the written-back order, non-minimal lengths it may refuse),
// the check asks for a rewrite: the bytes are rebuilt with the earlier
// occurrences dropped, groups removed, unknown fields grouped by number and
// lengths re-encoded, and the parser reads the rebuilt bytes instead. Ordinary
// traffic never takes that path.
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "base/protos/codec.h"
#include "base/protos/wire_format.h"
#include "base/protos/wire_schema.h"
#include "vexo_common/log.h"

namespace base::protos {
namespace {

using namespace detail;
using vexo_common::Err;
using vexo_common::Status;

constexpr const char* kStrictDecodeTarget = "base::protos";

uint32_t wire_type_of(Kind k) {
  switch (k) {
    case Kind::Int32:
    case Kind::Var32:
    case Kind::Var64:
      return kVarint;
    case Kind::Fixed32:
      return kFixed32;
    case Kind::Fixed64:
      return kFixed64;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
      return kDelimited;
    case Kind::None:
      break;
  }
  return 7;  // matches no tag
}

bool packable(Kind k) {
  return k == Kind::Int32 || k == Kind::Var32 || k == Kind::Var64 || k == Kind::Fixed32 ||
         k == Kind::Fixed64;
}

// Rank of an unknown value's wire type in the written-back order of one field
// number: 32-bit, 64-bit, varint, length-delimited.
uint32_t unknown_rank(uint32_t wire_type) {
  switch (wire_type) {
    case kFixed32: return 0;
    case kFixed64: return 1;
    case kVarint: return 2;
    default: return 3;
  }
}

// Most texts on the wire are ASCII: look at eight bytes at a time before
// handing anything else to the runtime's full check (the one its parser uses).
bool strict_decode_valid_utf8(const uint8_t* p, uint32_t len) {
  const uint8_t* end = p + len;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p == end || google::protobuf::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(p),
                                                                        static_cast<int>(end - p));
}

bool minimal(const uint8_t* from, const uint8_t* to, uint64_t value) {
  return static_cast<size_t>(to - from) == varint_size(value);
}

class Checker {
 public:
  explicit Checker(const uint8_t* begin) : begin_(begin) {}

  bool message(const TypeInfo& t, const uint8_t* p, const uint8_t* end, int depth);

  bool needs_rewrite() const { return rewrite_; }
  std::string error_text() const {
    if (error_ == kValueTooLargeI32) return std::string(kValueTooLargeI32) + std::to_string(bad_value_);
    return error_;
  }

 private:
  bool fail(const char* text) {
    error_ = text;
    return false;
  }
  // Running past the end of a nested message or packed run reads as a
  // truncated message, past the end of the input as an early end.
  bool fail_short() { return fail(nested_ > 0 ? kTruncatedMessage : kUnexpectedEof); }
  bool fail_read(ReadStatus s) { return s == ReadStatus::Eof ? fail_short() : fail(kIncorrectVarint); }

  bool int32_value(const uint8_t*& p, const uint8_t* end) {
    uint64_t v;
    if (auto s = read_varint64(p, end, v); s != ReadStatus::Ok) return fail_read(s);
    auto sv = static_cast<int64_t>(v);
    if (sv < INT32_MIN || sv > INT32_MAX) {
      bad_value_ = sv;
      return fail(kValueTooLargeI32);
    }
    return true;
  }
  bool scalar(Kind k, const uint8_t*& p, const uint8_t* end) {
    switch (k) {
      case Kind::Int32:
        return int32_value(p, end);
      case Kind::Var32: {
        uint32_t v;
        if (auto s = read_varint32(p, end, v); s != ReadStatus::Ok) return fail_read(s);
        return true;
      }
      case Kind::Var64: {
        uint64_t v;
        if (auto s = read_varint64(p, end, v); s != ReadStatus::Ok) return fail_read(s);
        return true;
      }
      case Kind::Fixed32:
        if (end - p < 4) return fail_short();
        p += 4;
        return true;
      case Kind::Fixed64:
        if (end - p < 8) return fail_short();
        p += 8;
        return true;
      default:
        return false;
    }
  }

  // A length-delimited text, byte string or unknown value: 32-bit length.
  bool delimited(const uint8_t*& p, const uint8_t* end, const uint8_t*& data, uint32_t& len) {
    const uint8_t* at = p;
    if (auto s = read_varint32(p, end, len); s != ReadStatus::Ok) return fail_read(s);
    if (!minimal(at, p, len)) rewrite_ = true;
    if (len > static_cast<size_t>(end - p)) return fail_short();
    data = p;
    p += len;
    return true;
  }

  // The region of a nested message or packed run: 64-bit length, bounded by
  // the enclosing region.
  bool region(const uint8_t*& p, const uint8_t* end, bool limited, const uint8_t*& region_end) {
    const uint8_t* at = p;
    uint64_t len;
    if (auto s = read_varint64(p, end, len); s != ReadStatus::Ok) return fail_read(s);
    if (!minimal(at, p, len)) rewrite_ = true;
    auto pos = static_cast<uint64_t>(p - begin_);
    if (len > UINT64_MAX - pos) return fail(kLimitOverflow);
    if (len > static_cast<uint64_t>(end - p)) return fail(limited ? kNewLimitTooLarge : kUnexpectedEof);
    region_end = p + len;
    return true;
  }

  bool packed(Kind k, const uint8_t*& p, const uint8_t* end, bool limited) {
    const uint8_t* run_end;
    if (!region(p, end, limited, run_end)) return false;
    ++nested_;
    if (k == Kind::Fixed32 || k == Kind::Fixed64) {
      size_t width = k == Kind::Fixed32 ? 4 : 8;
      if (static_cast<size_t>(run_end - p) % width != 0) return fail_short();
      p = run_end;
    }
    while (p < run_end) {
      if (!scalar(k, p, run_end)) return false;
    }
    --nested_;
    return true;
  }

  // Skips one value of an unknown field (or of a declared number with another
  // wire type); a group up to the end-group tag that closes it. An end-group
  // tag here closes nothing.
  bool skip_value(uint32_t wt, const uint8_t*& p, const uint8_t* end, int depth) {
    switch (wt) {
      case kVarint:
        return scalar(Kind::Var64, p, end);
      case kFixed64:
        return scalar(Kind::Fixed64, p, end);
      case kFixed32:
        return scalar(Kind::Fixed32, p, end);
      case kDelimited: {
        const uint8_t* data;
        uint32_t len;
        return delimited(p, end, data, len);
      }
      case kStartGroup:
        return skip_group(p, end, depth);
      default:
        return fail(kUnexpectedWireType);
    }
  }

  // Skips an unknown group up to the end-group tag that closes it; groups
  // inside it count one nesting level each.
  bool skip_group(const uint8_t*& p, const uint8_t* end, int depth) {
    for (;;) {
      if (p >= end) return fail_short();
      uint32_t tag;
      if (auto s = read_varint32(p, end, tag); s != ReadStatus::Ok) return fail_read(s);
      uint32_t wt = tag & 7;
      if ((tag >> 3) == 0 || wt > kFixed32) return fail(kIncorrectTag);
      if (wt == kEndGroup) return true;
      if (wt == kStartGroup && depth >= kRecursionLimit) return fail(kOverRecursionLimit);
      if (!skip_value(wt, p, end, depth + 1)) return false;
    }
  }

  const uint8_t* begin_;
  int nested_ = 0;
  const char* error_ = nullptr;
  int64_t bad_value_ = 0;
  bool rewrite_ = false;
};

bool Checker::message(const TypeInfo& t, const uint8_t* p, const uint8_t* end, int depth) {
  // Field number of the last arrival per tracked slot (0: none yet).
  uint32_t small[8];
  std::vector<uint32_t> large;
  uint32_t* last = small;
  if (t.slot_count > 8) {
    large.assign(static_cast<size_t>(t.slot_count), 0);
    last = large.data();
  } else {
    std::fill_n(small, t.slot_count, 0u);
  }
  uint64_t last_unknown = 0;
  const bool limited = depth > 0;

  while (p < end) {
    const uint8_t* at = p;
    uint32_t tag;
    if (auto s = read_varint32(p, end, tag); s != ReadStatus::Ok) return fail_read(s);
    if (p - at > 1 && !minimal(at, p, tag)) rewrite_ = true;
    const uint32_t number = tag >> 3;
    const uint32_t wt = tag & 7;
    if (number == 0 || wt > kFixed32) return fail(kIncorrectTag);

    if (const FieldInfo* f = t.find(number)) {
      if (wt == wire_type_of(f->kind)) {
        switch (f->kind) {
          case Kind::String:
          case Kind::Bytes: {
            const uint8_t* data;
            uint32_t len;
            if (!delimited(p, end, data, len)) return false;
            if (f->kind == Kind::String && !strict_decode_valid_utf8(data, len)) {
              return fail(kInvalidUtf8);
            }
            break;
          }
          case Kind::Message: {
            if (depth >= kRecursionLimit) return fail(kOverRecursionLimit);
            const uint8_t* sub_end;
            if (!region(p, end, limited, sub_end)) return false;
            ++nested_;
            if (!message(*f->child, p, sub_end, depth + 1)) return false;
            --nested_;
            p = sub_end;
            break;
          }
          default:
            if (!scalar(f->kind, p, end)) return false;
        }
        if (f->slot >= 0) {
          uint32_t& prev = last[f->slot];
          // The generated parser merges a message into an earlier one of the
          // same field (or the same oneof member); our rule is replacement.
          if (f->kind == Kind::Message && (f->in_oneof ? prev == number : prev != 0)) rewrite_ = true;
          prev = number;
        }
        continue;
      }
      if (wt == kDelimited && f->repeated && packable(f->kind)) {
        if (!packed(f->kind, p, end, limited)) return false;
        continue;
      }
    }

    // An unknown field (or a declared number with another wire type).
    if (!skip_value(wt, p, end, depth)) return false;
    if (wt == kStartGroup) {
      rewrite_ = true;  // groups are not kept
      continue;
    }
    uint64_t key = (static_cast<uint64_t>(number) << 2) | unknown_rank(wt);
    if (key < last_unknown) rewrite_ = true;
    last_unknown = key;
  }
  return true;
}

// Rebuilds bytes that passed the check into the form the generated parser
// reads with our meaning. No errors are possible here.
class Rewriter {
 public:
  void message(const TypeInfo& t, const uint8_t* p, const uint8_t* end, std::string& out) {
    std::vector<Entry> entries;
    while (p < end) {
      uint32_t tag = 0;
      read_varint32(p, end, tag);
      const uint32_t number = tag >> 3;
      const uint32_t wt = tag & 7;
      Entry e{number, wt, nullptr, p, 0, Shape::Raw, true};
      const FieldInfo* f = t.find(number);
      if (f != nullptr && (wt == wire_type_of(f->kind) ||
                           (wt == kDelimited && f->repeated && packable(f->kind)))) {
        e.field = f;
      }
      e.data = skip_value(wt, p, end);
      if (wt == kDelimited) {
        e.shape = e.field != nullptr && e.field->kind == Kind::Message ? Shape::Nested : Shape::Delimited;
      } else if (wt == kStartGroup) {
        e.keep = false;
      }
      e.size = static_cast<size_t>(p - e.data);
      entries.push_back(e);
    }

    // Of a singular message field, or of a oneof, only the last arrival counts.
    std::vector<bool> seen(static_cast<size_t>(t.slot_count), false);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->field == nullptr || it->field->slot < 0) continue;
      if (!it->field->in_oneof && it->shape != Shape::Nested) continue;
      auto slot = static_cast<size_t>(it->field->slot);
      if (seen[slot]) it->keep = false;
      seen[slot] = true;
    }

    std::vector<const Entry*> unknown;
    for (const Entry& e : entries) {
      if (!e.keep) continue;
      if (e.field == nullptr) {
        unknown.push_back(&e);
      } else {
        emit(e, out);
      }
    }
    std::stable_sort(unknown.begin(), unknown.end(), [](const Entry* a, const Entry* b) {
      return a->number != b->number ? a->number < b->number
                                    : unknown_rank(a->wire_type) < unknown_rank(b->wire_type);
    });
    for (const Entry* e : unknown) emit(*e, out);
  }

 private:
  enum class Shape : uint8_t { Raw, Delimited, Nested };
  struct Entry {
    uint32_t number;
    uint32_t wire_type;
    const FieldInfo* field;
    const uint8_t* data;
    size_t size;
    Shape shape;
    bool keep;
  };

  void emit(const Entry& e, std::string& out) {
    append_varint(out, (static_cast<uint64_t>(e.number) << 3) | e.wire_type);
    const char* data = reinterpret_cast<const char*>(e.data);
    switch (e.shape) {
      case Shape::Raw:
        out.append(data, e.size);
        break;
      case Shape::Delimited:
        append_varint(out, e.size);
        out.append(data, e.size);
        break;
      case Shape::Nested: {
        std::string body;
        message(*e.field->child, e.data, e.data + e.size, body);
        append_varint(out, body.size());
        out.append(body);
        break;
      }
    }
  }

  // Moves past one value of wire type `wt` (a group up to its end-group tag)
  // in bytes that passed the check; returns where a delimited value's data
  // starts (for the other types, where the value starts).
  static const uint8_t* skip_value(uint32_t wt, const uint8_t*& p, const uint8_t* end) {
    const uint8_t* data = p;
    switch (wt) {
      case kVarint: {
        uint64_t v;
        read_varint64(p, end, v);
        break;
      }
      case kFixed64:
        p += 8;
        break;
      case kFixed32:
        p += 4;
        break;
      case kDelimited: {
        uint64_t len = 0;
        read_varint64(p, end, len);
        data = p;
        p += len;
        break;
      }
      case kStartGroup:
        while (p < end) {
          uint32_t tag = 0;
          read_varint32(p, end, tag);
          if ((tag & 7) == kEndGroup) break;
          skip_value(tag & 7, p, end);
        }
        break;
      default:
        break;
    }
    return data;
  }
};

}  // namespace

Status check_wire(const google::protobuf::Descriptor* type, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Checker checker(p);
  if (!checker.message(type_info(type), p, p + bytes.size(), 0)) return Err(checker.error_text());
  return {};
}

Status decode_into(google::protobuf::Message& out, std::string_view bytes) {
  install_runtime_log_handler();
  out.Clear();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Err(kLimitOverflow);
  const TypeInfo& t = type_info(out.GetDescriptor());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  Checker checker(p);
  if (!checker.message(t, p, end, 0)) return Err(checker.error_text());

  bool parsed;
  if (checker.needs_rewrite()) {
    std::string rebuilt;
    rebuilt.reserve(bytes.size());
    Rewriter().message(t, p, end, rebuilt);
    parsed = out.ParseFromArray(rebuilt.data(), static_cast<int>(rebuilt.size()));
  } else {
    parsed = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    // Not expected after the check; refuse rather than hand out a partial message.
    out.Clear();
    NV_WARN(kStrictDecodeTarget, "the protobuf runtime refused a checked {} of {} bytes",
            out.GetDescriptor()->full_name(), bytes.size());
    return Err(kTruncatedMessage);
  }
  return {};
}

}  // namespace base::protos
