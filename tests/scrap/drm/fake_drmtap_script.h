// Writes the stand-in libdrmtap's script (tests/support/fake_drmtap) and
// points FAKE_DRMTAP_SCRIPT at it for this process and its children.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace drmtest {

class FakeScript {
 public:
  FakeScript() : dir_("fake-drmtap") {
    path_ = (dir_.path() / "script").string();
    set("");
    ::setenv("FAKE_DRMTAP_SCRIPT", path_.c_str(), 1);
  }
  ~FakeScript() { ::unsetenv("FAKE_DRMTAP_SCRIPT"); }
  void set(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

struct FakeStats {
  int contexts = 0, frames = 0, cursors = 0, grabs = 0;
};
inline FakeStats fake_stats(void* handle) {
  FakeStats s;
  using Fn = void (*)(int*, int*, int*, int*);
  auto fn = reinterpret_cast<Fn>(::dlsym(handle, "fake_drmtap_stats"));
  if (fn) fn(&s.contexts, &s.frames, &s.cursors, &s.grabs);
  return s;
}

}  // namespace drmtest
