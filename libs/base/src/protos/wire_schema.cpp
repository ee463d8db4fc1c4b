#include "base/protos/wire_schema.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "vexo_common/locked.h"

namespace base::protos::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr uint32_t kDenseLimit = 4096;

Kind kind_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      return Kind::Int32;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_SINT32:
      return Kind::Var32;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
      return Kind::Var64;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return Kind::Fixed32;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return Kind::Fixed64;
    case FieldDescriptor::TYPE_STRING:
      return Kind::String;
    case FieldDescriptor::TYPE_BYTES:
      return Kind::Bytes;
    case FieldDescriptor::TYPE_MESSAGE:
      return Kind::Message;
    case FieldDescriptor::TYPE_GROUP:
      break;  // proto2 only; such a field is read as an unknown one
  }
  return Kind::None;
}

// The tables made so far, by type.
struct Registry {
  std::unordered_map<const Descriptor*, std::unique_ptr<TypeInfo>> types;

  TypeInfo* make(const Descriptor* d, std::vector<TypeInfo*>& made) {
    auto it = types.find(d);
    if (it != types.end()) return it->second.get();
    auto owned = std::make_unique<TypeInfo>();
    TypeInfo* t = owned.get();
    types.emplace(d, std::move(owned));
    made.push_back(t);
    t->descriptor = d;

    uint32_t max_dense = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      uint32_t n = static_cast<uint32_t>(d->field(i)->number());
      if (n < kDenseLimit) max_dense = std::max(max_dense, n);
    }
    t->by_number.resize(max_dense + 1);

    // Slots: one per singular message field outside a oneof, one per oneof.
    std::vector<int16_t> oneof_slot(static_cast<size_t>(d->oneof_decl_count()), -1);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      FieldInfo info;
      info.kind = kind_of(f);
      info.repeated = f->is_repeated();
      if (const auto* oneof = f->real_containing_oneof()) {
        info.in_oneof = true;
        int16_t& s = oneof_slot[static_cast<size_t>(oneof->index())];
        if (s < 0) s = static_cast<int16_t>(t->slot_count++);
        info.slot = s;
      } else if (info.kind == Kind::Message && !info.repeated) {
        info.slot = static_cast<int16_t>(t->slot_count++);
      }
      if (info.kind == Kind::Message) info.child = make(f->message_type(), made);
      uint32_t n = static_cast<uint32_t>(f->number());
      if (n < kDenseLimit) {
        t->by_number[n] = info;
      } else {
        t->sparse.emplace_back(n, info);
      }
    }
    std::sort(t->sparse.begin(), t->sparse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->real_containing_oneof() == nullptr) t->write_order.push_back(d->field(i));
    }
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      const auto* oneof = d->oneof_decl(o);
      for (int i = 0; i < oneof->field_count(); ++i) t->write_order.push_back(oneof->field(i));
    }
    t->subtree_in_order = std::is_sorted(
        t->write_order.begin(), t->write_order.end(),
        [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
    return t;
  }

  // A type writes in field-number order only when every type it reaches does.
  static void settle_order(const std::vector<TypeInfo*>& made) {
    bool changed = true;
    while (changed) {
      changed = false;
      for (TypeInfo* t : made) {
        if (!t->subtree_in_order) continue;
        auto out_of_order = [](const FieldInfo& f) {
          return f.child != nullptr && !f.child->subtree_in_order;
        };
        bool bad = std::any_of(t->by_number.begin(), t->by_number.end(), out_of_order) ||
                   std::any_of(t->sparse.begin(), t->sparse.end(),
                               [&](const auto& p) { return out_of_order(p.second); });
        if (bad) {
          t->subtree_in_order = false;
          changed = true;
        }
      }
    }
  }
};

vexo_common::Locked<Registry>& REGISTRY() {
  static vexo_common::Locked<Registry> r;
  return r;
}

}  // namespace

const FieldInfo* TypeInfo::find_sparse(uint32_t number) const {
  auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                             [](const auto& p, uint32_t n) { return p.first < n; });
  return it != sparse.end() && it->first == number ? &it->second : nullptr;
}

const TypeInfo& type_info(const Descriptor* descriptor) {
  // Most threads decode and encode one or two types over and over.
  thread_local const Descriptor* last_descriptor = nullptr;
  thread_local const TypeInfo* last_info = nullptr;
  if (descriptor == last_descriptor) return *last_info;
  TypeInfo* t = REGISTRY().with([&](Registry& r) {
    std::vector<TypeInfo*> made;
    TypeInfo* info = r.make(descriptor, made);
    if (!made.empty()) Registry::settle_order(made);
    return info;
  });
  last_descriptor = descriptor;
  last_info = t;
  return *t;
}

}  // namespace base::protos::detail
