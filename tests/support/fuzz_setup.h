// What fuzz targets set up in their LLVMFuzzerInitialize: a HOME of their
// own, so that the user's configuration is neither read nor written, gone
// at exit (and at quick_exit, which the replay driver ends with); and libFuzzer flags of their own, which the command line
// overrides. (The replay driver of other builds passes flags over.)
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvalis_test {

// Makes a fresh /tmp/<name>.XXXXXX the process's HOME (with no
// XDG_CONFIG_HOME) and removes it at exit; its path.
inline const std::string& own_home(const std::string& name) {
  static std::string home;
  std::string dir = "/tmp/" + name + ".XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  home = dir;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const auto remove = [] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  };
  std::atexit(remove);
  std::at_quick_exit(remove);
  return home;
}

// Adds `flag` ("-max_len=262144") to the arguments libFuzzer reads, unless
// they already give a value for its name.
inline void default_flag(int* argc, char*** argv, std::string flag) {
  const std::string name = flag.substr(0, flag.find('=') + 1);
  if (std::any_of(*argv + 1, *argv + *argc, [&](const char* a) { return std::string_view(a).starts_with(name); }))
    return;
  static std::list<std::string> flags;
  static std::vector<char*> args;
  std::vector<char*> next(*argv, *argv + *argc);
  next.insert(next.begin() + 1, flags.emplace_back(std::move(flag)).data());
  next.push_back(nullptr);
  args = std::move(next);
  *argc += 1;
  *argv = args.data();
}

}  // namespace norvalis_test
