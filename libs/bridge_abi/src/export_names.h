// The names of the entry points libnorvalis.so exports, in table order: what
// its dynamic symbol table holds, nothing more.
#pragma once

#include <string_view>

namespace bridge_abi {

inline constexpr std::string_view kExportNames[] = {
#define C_EXPORT(name, ...) #name,
#define ASYNC_OP(name, ...) "wire_" #name,
#define SYNC_OP(name, ...) "wire_" #name,
#define STREAM_OP(name, ...) "wire_" #name,
#define NOT_EXPORTED(...)
#include "bridge_abi/operations.def"
};

}  // namespace bridge_abi
