// Fuzz target: a file list another program put on the clipboard
// (text/uri-list), as both desktop backends read it. Whatever it holds, the
// paths are absolute and NUL-free, and writing them out again reads back the
// same paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clipboard/access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string list(reinterpret_cast<const char*>(data), size);
  const auto paths = clipboard::x11::uri_list_to_paths(list);
  for (const auto& p : paths)
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) std::abort();
  if (clipboard::x11::uri_list_to_paths(clipboard::x11::paths_to_uri_list(paths)) != paths) std::abort();
  return 0;
}
