// Runs a fuzz target's input function over committed inputs, for builds
// without libFuzzer: each argument is a file or a directory of files (read in
// name order). A target stops the process (abort or a sanitizer report) on
// an input that breaks it; an argument with no inputs fails, so a corpus that
// went missing is not taken for a clean run. Arguments that start with '-'
// are libFuzzer's flags (a target's Initialize may add some) and are passed
// over. The run ends with quick_exit, as libFuzzer's own ends with exit
// paths that skip the program's static destructors: a target whose sessions
// hand work to background threads leaves them running past the last input,
// and destroying the statics they use under them is no input's fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const bool any_input = std::any_of(argv + 1, argv + argc, [](const char* a) { return a[0] != '-'; });
  if (!any_input) {
    std::fprintf(stderr, "usage: %s <input file or directory>...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    }
    if (files.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "input %s (%zu bytes)\n", f.c_str(), bytes.size());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs ran clean\n", argv[i], files.size());
  }
  std::fflush(nullptr);
  std::quick_exit(0);
}
