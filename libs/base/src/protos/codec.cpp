// Encoding in the required field order, shared encoded buffers, and the
// protobuf runtime's log routing.
//
// The generated serializer writes fields in field-number order. Our order is
// plain fields in declaration order, then the set oneof member, then unknown
// fields; for the types where the two differ (recorded once per type) the
// writer below walks the fields by reflection and hands every subtree whose
// order already agrees back to the generated serializer, so large payloads
// are still written by generated code in one pass. Sizes come from the
// generated size pass; every write is bounds-checked against them.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "base/protos/codec.h"
#include "base/protos/wire_format.h"
#include "base/protos/wire_schema.h"
#include "vexo_common/log.h"

namespace base::protos {
namespace {

using namespace detail;
using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;
using vexo_common::Err;
using vexo_common::Result;

constexpr const char* kCodecTarget = "base::protos";

class OrderedWriter {
 public:
  OrderedWriter(uint8_t* p, uint8_t* end) : p_(p), end_(end) {}

  bool message(const google::protobuf::Message& m, const TypeInfo& t) {
    if (t.subtree_in_order) {
      auto n = static_cast<size_t>(m.GetCachedSize());
      if (room() < n) return false;
      uint8_t* e = m.SerializeWithCachedSizesToArray(p_);
      if (e != p_ + n) return false;
      p_ = e;
      return true;
    }
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f : t.write_order) {
      if (f->is_repeated()) {
        int count = r->FieldSize(m, f);
        if (count > 0 && !repeated(m, r, f, count, t)) return false;
      } else if (r->HasField(m, f)) {
        if (!singular(m, r, f, t)) return false;
      }
    }
    const auto& unknown = r->GetUnknownFields(m);
    if (!unknown.empty()) {
      using google::protobuf::internal::WireFormat;
      if (room() < WireFormat::ComputeUnknownFieldsSize(unknown)) return false;
      p_ = WireFormat::SerializeUnknownFieldsToArray(unknown, p_);
    }
    return true;
  }

  uint8_t* position() const { return p_; }

 private:
  size_t room() const { return static_cast<size_t>(end_ - p_); }

  bool varint(uint64_t v) {
    if (room() < varint_size(v)) return false;
    p_ = put_varint(p_, v);
    return true;
  }
  bool tag(const FieldDescriptor* f, uint32_t wire_type) {
    return varint((static_cast<uint64_t>(f->number()) << 3) | wire_type);
  }
  bool raw(const void* data, size_t n) {
    if (room() < n) return false;
    std::memcpy(p_, data, n);
    p_ += n;
    return true;
  }
  template <class T>
  bool fixed(T v) {
    return raw(&v, sizeof v);
  }
  bool delimited(const std::string& s) { return varint(s.size()) && raw(s.data(), s.size()); }

  bool nested(const google::protobuf::Message& child, const TypeInfo& child_type) {
    auto n = static_cast<size_t>(child.GetCachedSize());
    if (!varint(n)) return false;
    uint8_t* start = p_;
    return message(child, child_type) && p_ == start + n;
  }

  static uint32_t wire_type(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        return kFixed32;
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        return kFixed64;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        return kDelimited;
      default:
        return kVarint;
    }
  }

  // The value of a scalar (number, bool, enum) without its tag: a varint's
  // value, or the bits of a fixed-width one.
  static uint64_t scalar_bits(const google::protobuf::Message& m, const Reflection* r,
                              const FieldDescriptor* f, int index) {
    const bool rep = index >= 0;
    switch (f->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32:
        return static_cast<uint64_t>(static_cast<int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      case FieldDescriptor::TYPE_ENUM:
        return static_cast<uint64_t>(
            static_cast<int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
      case FieldDescriptor::TYPE_SINT32: {
        int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
        return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64:
        return static_cast<uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      case FieldDescriptor::TYPE_SINT64: {
        int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
        return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
      }
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      case FieldDescriptor::TYPE_BOOL:
        return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
      case FieldDescriptor::TYPE_FLOAT: {
        float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
      }
      default:
        return 0;
    }
  }

  bool scalar_value(uint32_t wt, uint64_t bits) {
    if (wt == kFixed32) return fixed(static_cast<uint32_t>(bits));
    if (wt == kFixed64) return fixed(bits);
    return varint(bits);
  }

  bool singular(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f,
                const TypeInfo& t) {
    const uint32_t wt = wire_type(f);
    if (!tag(f, wt)) return false;
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      return nested(r->GetMessage(m, f), *t.find(static_cast<uint32_t>(f->number()))->child);
    }
    if (wt == kDelimited) {
      std::string scratch;
      return delimited(r->GetStringReference(m, f, &scratch));
    }
    return scalar_value(wt, scalar_bits(m, r, f, -1));
  }

  bool repeated(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f,
                int count, const TypeInfo& t) {
    const uint32_t wt = wire_type(f);
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      const TypeInfo& child = *t.find(static_cast<uint32_t>(f->number()))->child;
      for (int i = 0; i < count; ++i) {
        if (!tag(f, wt) || !nested(r->GetRepeatedMessage(m, f, i), child)) return false;
      }
      return true;
    }
    if (wt == kDelimited) {
      std::string scratch;
      for (int i = 0; i < count; ++i) {
        if (!tag(f, wt) || !delimited(r->GetRepeatedStringReference(m, f, i, &scratch))) return false;
      }
      return true;
    }
    if (!f->is_packed()) {
      for (int i = 0; i < count; ++i) {
        if (!tag(f, wt) || !scalar_value(wt, scalar_bits(m, r, f, i))) return false;
      }
      return true;
    }
    size_t payload = 0;
    if (wt == kVarint) {
      for (int i = 0; i < count; ++i) payload += varint_size(scalar_bits(m, r, f, i));
    } else {
      payload = static_cast<size_t>(count) * (wt == kFixed32 ? 4 : 8);
    }
    if (!tag(f, kDelimited) || !varint(payload)) return false;
    for (int i = 0; i < count; ++i) {
      if (!scalar_value(wt, scalar_bits(m, r, f, i))) return false;
    }
    return true;
  }

  uint8_t* p_;
  uint8_t* end_;
};

void route_runtime_log(google::protobuf::LogLevel level, const char* file, int line,
                       const std::string& message) {
  using vexo_common::log::Level;
  Level ours = Level::Error;
  if (level == google::protobuf::LOGLEVEL_INFO) ours = Level::Info;
  if (level == google::protobuf::LOGLEVEL_WARNING) ours = Level::Warn;
  NV_LOG(ours, kCodecTarget, "protobuf: {} ({}:{})", message, file != nullptr ? file : "?", line);
}

// Installed as soon as the codec is linked in; the explicit call covers
// programs whose static initialisers ran in another order.
[[maybe_unused]] const bool kRuntimeLogRouted = (install_runtime_log_handler(), true);

}  // namespace

void install_runtime_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&route_runtime_log); });
}

namespace {

// Encodes into a buffer of any contiguous byte container.
template <class Buffer>
Result<Buffer> encode_as(const google::protobuf::Message& msg) {
  install_runtime_log_handler();
  const size_t n = msg.ByteSizeLong();
  if (n > static_cast<size_t>(INT_MAX)) {
    return Err("message of " + std::to_string(n) + " bytes is too large to encode");
  }
  Buffer out;
  out.resize(n);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  OrderedWriter writer(p, p + n);
  if (!writer.message(msg, type_info(msg.GetDescriptor())) || writer.position() != p + n) {
    // Only a message changed while it was being encoded gets here.
    return Err("encoded size of " + msg.GetDescriptor()->full_name() + " changed while encoding");
  }
  return out;
}

}  // namespace

Result<std::string> encode(const google::protobuf::Message& msg) { return encode_as<std::string>(msg); }

Result<std::vector<std::uint8_t>> encode_bytes(const google::protobuf::Message& msg) {
  return encode_as<std::vector<std::uint8_t>>(msg);
}

Result<SharedBytes> encode_shared(const google::protobuf::Message& msg) {
  auto bytes = encode(msg);
  if (!bytes) return bytes.err();
  return SharedBytes(std::make_shared<const std::string>(std::move(*bytes)));
}

}  // namespace base::protos
