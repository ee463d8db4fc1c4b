// Writes the stand-in libdrmtap's script (tests/support/fake_drmtap) and
// points FAKE_DRMTAP_SCRIPT at it for this process and its children.
//
// The variable is set once per process and never removed: a thread that a
// test left finishing (a capture worker retired to the background) reads it
// at any moment, and setenv or unsetenv beside a getenv of another thread
// can make that read follow a freed environment. Each script starts empty
// and is emptied again at its end.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace drmtest {

class FakeScript {
 public:
  FakeScript() : path_(shared_path()) { set(""); }
  ~FakeScript() { set(""); }
  void set(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  static const std::string& shared_path() {
    static testsupport::TempDir dir("fake-drmtap");
    static const std::string path = [] {
      std::string p = (dir.path() / "script").string();
      std::ofstream(p, std::ios::trunc) << "";
      ::setenv("FAKE_DRMTAP_SCRIPT", p.c_str(), 1);
      return p;
    }();
    return path;
  }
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
