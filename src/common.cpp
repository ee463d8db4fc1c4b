#include "common.h"

#include <glib.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "config.h"
#include "log.h"

extern char** environ;

namespace common {

namespace fs = std::filesystem;
using vexo_common::Err;
using vexo_common::Result;

namespace {

std::string read_whole(const fs::path& p, bool* ok = nullptr) {
  std::ifstream f(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(f);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_link(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

std::optional<uid_t> read_real_uid(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long long uid = -1;
      if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ProcessInfo read_process(pid_t pid) {
  ProcessInfo p;
  p.pid = pid;
  std::string dir = "/proc/" + std::to_string(pid);
  p.exe = read_link(dir + "/exe");
  p.cmd = split_cmdline(read_whole(dir + "/cmdline"));
  p.uid = read_real_uid(pid);
  return p;
}

std::string own_program_key() {
  auto exe = current_exe();
  return program_key(exe ? exe->string() : std::string());
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return pid;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string to_lower_utf8(std::string_view text) {
  std::string valid = lossy_utf8(text);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

size_t char_count(std::string_view text) {
  std::string valid = lossy_utf8(text);
  return static_cast<size_t>(g_utf8_strlen(valid.data(), static_cast<gssize>(valid.size())));
}

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    out.push_back(lossy_utf8(raw.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> process_args() { return split_cmdline(read_whole("/proc/self/cmdline")); }

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot determine the running executable: " + ec.message());
  return p;
}

Result<pid_t> run_me(const std::vector<std::string>& args) {
  if (const char* appdir = std::getenv("APPDIR")) {
    fs::path launcher = fs::path(appdir) / "AppRun";
    std::error_code ec;
    if (fs::exists(launcher, ec)) {
      NV_INFO(LOG_TARGET, "path: \"{}\"", launcher.string());
      return spawn(launcher.string(), args);
    }
  }
  auto exe = current_exe();
  if (!exe) return exe.err();
  auto child = spawn(exe->string(), args);
  if (!child) NV_ERROR(LOG_TARGET, "run_me: {}", child.error());
  return child;
}

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(read_process(static_cast<pid_t>(std::stol(name))));
  }
  return out;
}

std::string program_key(const std::string& exe_path) {
  std::string path = exe_path;
  if (!path.empty()) {
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
      std::string target = read_link(path);
      if (!target.empty()) path = target;
    }
  }
  return to_lower_utf8(path);
}

bool process_matches(const ProcessInfo& p, const std::string& own_key, pid_t own_pid,
                     const std::optional<uid_t>& own_uid, std::string_view arg, bool same_user) {
  if (program_key(p.exe) != own_key) return false;
  if (p.pid == own_pid) return false;
  if (same_user && p.uid != own_uid) return false;
  if (p.cmd.size() >= 2) {
    const std::string& first = p.cmd[1];
    if (!arg.empty()) return first == arg;
    return first.size() < 2 || first.rfind("--", 0) != 0;
  }
  return arg.empty();
}

bool check_process(std::string_view arg, bool same_user) {
  const std::vector<ProcessInfo> snapshot = process_snapshot();
  const std::string own_key = own_program_key();
  const pid_t own_pid = getpid();
  std::optional<uid_t> own_uid;
  for (const auto& p : snapshot) {
    if (p.pid == own_pid) own_uid = p.uid;
  }
  for (const auto& p : snapshot) {
    if (process_matches(p, own_key, own_pid, own_uid, arg, same_user)) return true;
  }
  return false;
}

int end_own_role_processes(std::string_view arg) {
  const std::string own_key = own_program_key();
  if (own_key.empty() || arg.empty()) return 0;
  const pid_t own_pid = getpid();
  const std::optional<uid_t> own_uid = getuid();
  int signalled = 0;
  for (const auto& p : process_snapshot()) {
    if (!process_matches(p, own_key, own_pid, own_uid, arg, true)) continue;
    // Pin the process, then check it again: if the ID was recycled in between,
    // the check fails or the signal goes nowhere.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    if (pidfd < 0) continue;
    if (process_matches(read_process(p.pid), own_key, own_pid, own_uid, arg, true) &&
        syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
      ++signalled;
    }
    close(pidfd);
  }
  return signalled;
}

std::string current_username() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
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

std::string get_app_name() { return vexo_common::config::app_name(); }

std::string get_uri_prefix() { return to_lower_utf8(get_app_name()) + "://"; }

bool is_custom_client() { return vexo_common::config::is_custom_client(); }

std::string get_buildin_option(const std::string& key) { return vexo_common::config::get_buildin_option(key); }

bool is_installed() {
  auto exe = current_exe();
  if (!exe) return false;
  for (const char* root : {"/usr", "/nix/store"}) {
    const fs::path prefix(root);
    auto [pit, eit] = std::mismatch(prefix.begin(), prefix.end(), exe->begin(), exe->end());
    if (pit == prefix.end()) return true;
  }
  return false;
}

void remove_autostart_entry() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/') {
    NV_WARN(LOG_TARGET, "Failed to get trusted home directory for autostart config check");
    return;
  }
  fs::path entry = fs::path(found->pw_dir) / ".config/autostart" / (to_lower_utf8(get_app_name()) + ".desktop");
  std::error_code ec;
  fs::remove(entry, ec);
}

}  // namespace common
