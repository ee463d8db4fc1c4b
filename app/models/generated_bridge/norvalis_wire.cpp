#include "models/generated_bridge/norvalis_wire.h"

#include <dlfcn.h>

#include "models/generated_bridge/bridge_types.h"

namespace generated_bridge {

void* NorvalisWire::symbol(const char* name, void*& slot) {
  if (slot) return slot;
  ::dlerror();
  void* sym = library_ ? ::dlsym(library_, name) : nullptr;
  if (!sym) {
    const char* err = library_ ? ::dlerror() : "the core library is not open";
    throw MissingExport(std::string("the core library has no export ") + name + (err ? std::string(": ") + err : ""));
  }
  slot = sym;
  return sym;
}

void* NorvalisWire::bind_op(Op op) {
  void*& slot = ops_[static_cast<std::size_t>(op)];
  if (slot) return slot;
  return symbol(task_meta(op).export_name().c_str(), slot);
}

wire_uint_8_list* NorvalisWire::new_uint_8_list_0(int32_t len) {
  return reinterpret_cast<wire_uint_8_list* (*)(int32_t)>(symbol("new_uint_8_list_0", new_uint_8_list_))(len);
}

wire_int_32_list* NorvalisWire::new_int_32_list_0(int32_t len) {
  return reinterpret_cast<wire_int_32_list* (*)(int32_t)>(symbol("new_int_32_list_0", new_int_32_list_))(len);
}

wire_StringList* NorvalisWire::new_StringList_0(int32_t len) {
  return reinterpret_cast<wire_StringList* (*)(int32_t)>(symbol("new_StringList_0", new_string_list_))(len);
}

NorvalisWire::FreeFn NorvalisWire::free_function() {
  return reinterpret_cast<FreeFn>(symbol("free_WireSyncReturn", free_sync_return_));
}

void NorvalisWire::free_WireSyncReturn(WireSyncReturn* record) { free_function()(record); }

void NorvalisWire::set_post_function(WirePostFunction post) {
  reinterpret_cast<void (*)(WirePostFunction)>(symbol("norvalis_set_post_function", set_post_function_))(post);
}

}  // namespace generated_bridge
