// Compact per-type tables, made once from the generated descriptors, that the
// strict wire check and the ordered writer walk instead of reflection.
// Internal to the codec.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace base::protos::detail {

// How a declared field is read from the wire.
enum class Kind : uint8_t {
  None,     // no field with this number
  Int32,    // int32 and enum: 64-bit varint that must fit in signed 32 bits
  Var32,    // uint32, sint32: varint of at most 32 bits
  Var64,    // int64, uint64, sint64, bool
  Fixed32,  // fixed32, sfixed32, float
  Fixed64,  // fixed64, sfixed64, double
  String,   // length-delimited, UTF-8 checked
  Bytes,    // length-delimited
  Message,  // length-delimited nested message
};

struct TypeInfo;

struct FieldInfo {
  Kind kind = Kind::None;
  bool repeated = false;
  // Index of the slot that tracks repeated arrivals of a singular message
  // field or of any member of a oneof; -1 when not tracked.
  int16_t slot = -1;
  bool in_oneof = false;
  const TypeInfo* child = nullptr;  // for Kind::Message
};

struct TypeInfo {
  const google::protobuf::Descriptor* descriptor = nullptr;
  // Fields by number; the few numbers too large for the dense table (none in
  // our schemas) are kept sorted in `sparse`.
  std::vector<FieldInfo> by_number;
  std::vector<std::pair<uint32_t, FieldInfo>> sparse;
  int slot_count = 0;

  // The order fields are written in: plain fields in declaration order, then
  // the members of each oneof.
  std::vector<const google::protobuf::FieldDescriptor*> write_order;
  // True when this type and every type below it write in field-number order,
  // so the generated serializer produces the required order by itself.
  bool subtree_in_order = true;

  const FieldInfo* find(uint32_t number) const {
    if (number < by_number.size()) {
      return by_number[number].kind != Kind::None ? &by_number[number] : nullptr;
    }
    return sparse.empty() ? nullptr : find_sparse(number);
  }
  const FieldInfo* find_sparse(uint32_t number) const;
};

// The table of a message type, made (with the tables of every type it reaches)
// on first request and kept for the life of the process. Thread-safe.
const TypeInfo& type_info(const google::protobuf::Descriptor* descriptor);

}  // namespace base::protos::detail
