// Fuzz target over what the peer's listings bring into the file manager:
// each input is the text of a listing as the core pushes it. A listing that
// parses is formatted in both path styles and sorted every way (nothing
// lost, folders kept above files by name); every entry name is then taken as
// a folder the peer reports below the folder being downloaded, and a mapping
// that is accepted must stay inside the local target with no ".." part.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/file_records.h"

using namespace app::models;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto dir = FileDirectory::parse(input);
  if (!dir) return 0;
  for (bool win : {false, true}) {
    for (SortBy by : {SortBy::name, SortBy::type, SortBy::modified, SortBy::size}) {
      for (bool up : {true, false}) {
        auto copy = *dir;
        copy.format(win);
        copy.changeSortStyle(by, up);
        if (copy.entries.size() != dir->entries.size()) std::abort();
        if (by == SortBy::modified) continue;
        bool seenFile = false;
        for (const auto& e : copy.entries) {
          if (e.entryType > 3) seenFile = true;
          else if (seenFile) std::abort();  // a folder below a file
        }
      }
    }
    const std::string remoteRoot = win ? "C:\\share\\tree" : "/share/tree";
    const std::string localRoot = "/home/me/tree";
    for (const auto& e : dir->entries) {
      const auto remoteDir = path_util::join(remoteRoot, e.name, win);
      auto mapped = download_paths::mapDirectory(remoteRoot, remoteDir, localRoot, false, win);
      if (!mapped) continue;
      if (!path_util::equals(*mapped, localRoot, false) && !path_util::isWithin(localRoot, *mapped, false)) std::abort();
      for (const auto& part : path_util::split(*mapped, false)) {
        if (part == "..") std::abort();
      }
    }
    (void)download_paths::validName(dir->path, win);
  }
  return 0;
}
