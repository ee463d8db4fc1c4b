// Where a failing codec or conversion call was written, for error texts. As
// a default argument SCRAP_CALL_SITE gives the caller's place: through
// std::source_location where the library has it, else through the
// compiler's location builtins (the clang the fuzz targets are built with has
// no std::source_location).
#pragma once

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace scrap {

struct CallSite {
  const char* file;
  unsigned line;
  unsigned column;
#if defined(__cpp_lib_source_location)
  static constexpr CallSite from(const std::source_location& l) { return {l.file_name(), l.line(), l.column()}; }
#endif
};

}  // namespace scrap

#if defined(__cpp_lib_source_location)
#define SCRAP_CALL_SITE (::scrap::CallSite::from(std::source_location::current()))
#else
#define SCRAP_CALL_SITE (::scrap::CallSite{__builtin_FILE(), unsigned(__builtin_LINE()), unsigned(__builtin_COLUMN())})
#endif
