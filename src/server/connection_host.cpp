#include "connection_host.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace server::connection::host {

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_cmdline(const std::string& raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string exe_of(const std::string& proc_dir) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(proc_dir + "/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<uid_t> uid_of(const std::string& proc_dir) {
  struct stat st {};
  if (::stat(proc_dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::vector<std::string> process_args() { return split_cmdline(read_whole("/proc/self/cmdline")); }

bool is_server_process() {
  static const bool value = [] {
    const auto args = process_args();
    return args.size() > 1 && args[1] == "--server";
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
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) name = "unknown";
  return name;
}

bool main_window_running(bool same_user) {
  const std::string own_exe = to_lower_utf8(exe_of("/proc/self"));
  if (own_exe.empty()) return false;
  const pid_t own_pid = getpid();
  const auto own_uid = uid_of("/proc/self");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoll(name) == own_pid) continue;
    const std::string dir = e.path().string();
    if (to_lower_utf8(exe_of(dir)) != own_exe) continue;
    if (same_user && uid_of(dir) != own_uid) continue;
    const auto cmd = split_cmdline(read_whole(dir + "/cmdline"));
    if (cmd.size() < 2 || cmd[1].size() < 2 || cmd[1].rfind("--", 0) != 0) return true;
  }
  return false;
}

std::string to_lower_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace server::connection::host
