// Runs the test program again with the FAKE camera (fake_v4l2.cpp)
// preloaded, once: the fake answers only in a process it was loaded into.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fake_v4l2 {
// True under the fake; otherwise the program is replaced and never returns.
inline bool run_under_fake(const char* library) {
  const char* pre = std::getenv("LD_PRELOAD");
  if (pre && std::strstr(pre, library)) return true;
  std::string v = pre && *pre ? std::string(pre) + ":" + library : std::string(library);
  setenv("LD_PRELOAD", v.c_str(), 1);
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("re-running under the fake camera");
  std::_Exit(1);
}
}  // namespace fake_v4l2
