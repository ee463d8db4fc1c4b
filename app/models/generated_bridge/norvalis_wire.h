// The core library's exports, looked up by name in the opened library. Each
// operation's export is bound the first time it is called and the binding is
// kept for the life of this object; a missing export is therefore noticed
// only when its operation is first called (MissingExport).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bridge_abi/wire_types.h"
#include "models/generated_bridge/operation_table.h"

namespace generated_bridge {

class NorvalisWire {
 public:
  // `library` is a dlopen handle of libnorvalis.so; it stays open.
  explicit NorvalisWire(void* library) : library_(library) {}

  void* library() const { return library_; }

  // The export of `op` as a function of type Fn (the operation's native
  // signature, which the caller derives from its row).
  template <class Fn>
  Fn bind(Op op) {
    return reinterpret_cast<Fn>(bind_op(op));
  }

  // The allocators of argument records (count in, zero-filled record out),
  // the release of a synchronous result or posted value, and the export that
  // takes the UI's posting function.
  wire_uint_8_list* new_uint_8_list_0(int32_t len);
  wire_int_32_list* new_int_32_list_0(int32_t len);
  wire_StringList* new_StringList_0(int32_t len);
  void free_WireSyncReturn(WireSyncReturn* record);
  using FreeFn = void (*)(WireSyncReturn*);
  FreeFn free_function();
  void set_post_function(WirePostFunction post);

  // Any export by name, bound once; throws MissingExport.
  void* symbol(const char* name, void*& slot);

 private:
  void* bind_op(Op op);

  void* library_;
  std::array<void*, kOpCount> ops_{};
  void* new_uint_8_list_ = nullptr;
  void* new_int_32_list_ = nullptr;
  void* new_string_list_ = nullptr;
  void* free_sync_return_ = nullptr;
  void* set_post_function_ = nullptr;
};

}  // namespace generated_bridge
