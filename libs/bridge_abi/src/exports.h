// The declarations of every entry point of libnorvalis.so, made from the
// operation table. The core's bodies are compiled against them, so a body
// whose parameters or result differ from its row is a conflicting
// declaration, not a silently different C-ABI.
#pragma once

#include <cstdint>

#include "bridge_abi/op_map.h"
#include "bridge_abi/wire_signature.h"
#include "bridge_abi/wire_types.h"

#define NVB_ABI_DEFAULT __attribute__((visibility("default")))

extern "C" {
#define C_EXPORT(name, R, ...) NVB_ABI_DEFAULT R name(__VA_ARGS__);
#define ASYNC_OP(name, method, R, ...) \
  NVB_ABI_DEFAULT void wire_##name(int64_t port __VA_OPT__(, ) NVB_MAP(NVB_ABI_NATIVE, __VA_ARGS__));
#define SYNC_OP(name, method, R, ...) NVB_ABI_DEFAULT WireSyncReturn* wire_##name(NVB_MAP(NVB_ABI_NATIVE, __VA_ARGS__));
#define STREAM_OP(name, method, R, ...) \
  NVB_ABI_DEFAULT void wire_##name(int64_t port __VA_OPT__(, ) NVB_MAP(NVB_ABI_NATIVE, __VA_ARGS__));
#define NOT_EXPORTED(...)
#include "bridge_abi/operations.def"
}

#undef NVB_ABI_DEFAULT
