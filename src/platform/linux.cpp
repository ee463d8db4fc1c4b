#include "platform/linux.h"

#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "vexo_common/child_process.h"
#include "vexo_common/config.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/read_whole.h"
#include "vexo_common/trim.h"

namespace platform::linux {

namespace fs = std::filesystem;
namespace cfg = vexo_common::config;
using vexo_common::Err;
using vexo_common::Result;

namespace {

std::string read_link(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

std::optional<uid_t> read_real_uid(const std::string& proc_dir) {
  std::ifstream f(proc_dir + "/status");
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

std::string own_program_key() {
  auto exe = current_exe();
  return program_key(exe ? exe->string() : std::string());
}

}  // namespace

// ---- processes of this program ------------------------------------------------------

ProcessInfo read_process(pid_t pid) {
  ProcessInfo p;
  p.pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid);
  p.exe = read_link(dir + "/exe");
  p.cmd = split_cmdline(vexo_common::read_whole_file(dir + "/cmdline"));
  p.uid = read_real_uid(dir);
  return p;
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
  // An executable that cannot be read is no process of this program, even
  // when this process's own executable cannot be read either.
  if (own_key.empty() || program_key(p.exe) != own_key) return false;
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

// ---- the desktop session's user ------------------------------------------------------

namespace {

// The passwd entry's login shell and uid of `name`, when there is one.
std::optional<std::pair<std::string, uid_t>> passwd_entry(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::make_pair(std::string(found->pw_shell ? found->pw_shell : ""), found->pw_uid);
}

}  // namespace

bool is_nologin_shell(std::string_view shell) {
  static constexpr std::string_view kShells[] = {"/bin/false", "/sbin/nologin", "/usr/bin/false", "/usr/bin/nologin",
                                                 "/usr/sbin/nologin"};
  return std::find(std::begin(kShells), std::end(kShells), shell) != std::end(kShells);
}

bool user_has_nologin_shell(const std::string& name) {
  // An empty name would match every system account of the passwd list; it
  // means there is no session user, which is no greeter either.
  auto entry = passwd_entry(name);
  return entry && is_nologin_shell(entry->first);
}

bool active_user_has_nologin_shell() {
  if (is_flatpak()) return false;
  return user_has_nologin_shell(get_active_username());
}

Result<pid_t> spawn_program(const std::string& path, const std::vector<std::string>& args) {
  namespace cp = vexo_common::child_process;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = cp::spawn({path, std::move(argv), false, cp::Stdio::Inherit, cp::Stdio::Inherit, cp::Stdio::Inherit,
                            std::nullopt, false});
  if (!started.child) return Err(cp::os_error_text(started.start_error));
  return started.child->pid;
}

// run_me's records keep the target of the core's process helpers.
constexpr const char* kCommonTarget = "libnorvalis::common";

Result<pid_t> run_me(const std::vector<std::string>& args) {
  if (const char* appdir = std::getenv("APPDIR")) {
    std::filesystem::path launcher = std::filesystem::path(appdir) / "AppRun";
    std::error_code ec;
    if (std::filesystem::exists(launcher, ec)) {
      NV_INFO(kCommonTarget, "path: \"{}\"", launcher.string());
      return platform::linux::spawn_program(launcher.string(), args);
    }
  }
  auto exe = current_exe();
  if (!exe) return exe.err();
  auto child = platform::linux::spawn_program(exe->string(), args);
  if (!child) NV_ERROR(kCommonTarget, "run_me: {}", child.error());
  return child;
}

}  // namespace platform::linux
