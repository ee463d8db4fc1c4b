// Where a call was written, for log lines and error texts. As a default
// argument NV_CALL_SITE gives the caller's place: through std::source_location
// where the library has it, else through the compiler's location builtins
// (clang 14, which the fuzz targets are built with, cannot compile this
// libstdc++'s std::source_location).
#pragma once

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace vexo_common {

struct CallSite {
  const char* file;
  unsigned line;
  unsigned column;
#if defined(__cpp_lib_source_location)
  static constexpr CallSite from(const std::source_location& l) { return {l.file_name(), l.line(), l.column()}; }
#endif
};

}  // namespace vexo_common

#if defined(__cpp_lib_source_location)
#define NV_CALL_SITE (::vexo_common::CallSite::from(std::source_location::current()))
#else
#define NV_CALL_SITE \
  (::vexo_common::CallSite{__builtin_FILE(), unsigned(__builtin_LINE()), unsigned(__builtin_COLUMN())})
#endif
