// Fuzz target: a descriptor block from a peer. Whatever it holds, the parser
// gives entries whose paths are normalized relative paths, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clipboard_file/clipboard_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  auto r = clipboard_file::parse_file_descriptors(block, 1);
  if (r) {
    for (const auto& f : *r) {
      if (!clipboard_file::is_normalized_relative_path(f.path)) std::abort();
      if (f.perm & ~0777u) std::abort();
    }
  }
  return 0;
}
