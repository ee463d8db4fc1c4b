#include "platform/linux/this_process.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "platform/linux/utf8_text.h"
#include "vexo_common/read_whole.h"

namespace platform::linux {

namespace fs = std::filesystem;
using vexo_common::Err;
using vexo_common::Result;

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    out.push_back(lossy_utf8(raw.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> process_args() { return split_cmdline(vexo_common::read_whole_file("/proc/self/cmdline")); }

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot determine the running executable: " + ec.message());
  return p;
}

bool is_server_process() {
  static const bool value = [] {
    const auto args = process_args();
    return args.size() > 1 && args[1] == "--server";
  }();
  return value;
}

bool is_main_process() {
  static const bool value = [] {
    const auto args = process_args();
    return args.size() < 2 || !args[1].starts_with("--");
  }();
  return value;
}

std::string current_username() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string name;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    name = found->pw_name;
  }
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    name = "unknown";
  }
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

}  // namespace platform::linux
