#include "ipc_auth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "config.h"
#include "log.h"

namespace ipc {

using vexo_common::Err;
using vexo_common::Status;
namespace stdfs = std::filesystem;
namespace cfg = vexo_common::config;

namespace {

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

struct SourceSlot {
  std::mutex lock;
  ActiveUsernameSource value;
};
SourceSlot& ACTIVE_USERNAME_SOURCE() {
  static SourceSlot slot;
  return slot;
}

cfg::LogThrottle& REJECTION_LOG_THROTTLE() {
  static cfg::LogThrottle throttle(std::chrono::seconds(5));
  return throttle;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A login-manager session ID is short and made of letters, digits, "_" and
// "-"; anything else is not passed on to a command line.
bool plain_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// One property name for the command line: letters only.
bool plain_property(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

PeerCred peer_cred(int fd) {
  PeerCred out;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return out;
  if (cred.pid > 0) out.pid = cred.pid;
  out.uid = cred.uid;
  return out;
}

std::optional<uid_t> peer_uid(int fd) { return peer_cred(fd).uid; }

void set_cached_active_username_source(ActiveUsernameSource source) {
  auto& slot = ACTIVE_USERNAME_SOURCE();
  std::lock_guard lk(slot.lock);
  slot.value = std::move(source);
}

std::vector<std::string> seat0_session_values(const std::vector<std::string>& names) {
  std::vector<std::string> out(names.size());
  auto session = cfg::run_shell_cmd("loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null");
  if (!session) return out;
  const std::string id = trim(*session);
  if (!plain_session_id(id)) return out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!plain_property(names[i])) continue;
    auto v = cfg::run_shell_cmd("loginctl show-session " + id + " -p " + names[i] + " --value 2>/dev/null");
    if (v) out[i] = trim(*v);
  }
  return out;
}

bool is_login_screen_wayland() {
  const auto v = seat0_session_values({"Class", "Type"});
  return v[0] == "greeter" && v[1] == "wayland";
}

std::optional<std::uint32_t> parse_active_uid(std::string_view raw) {
  const std::string text = trim(raw);
  if (text.empty()) {
    NV_DEBUG(LOG_TARGET_AUTH, "Failed to resolve active user uid on linux: active uid is empty");
    return std::nullopt;
  }
  std::string_view digits(text);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    NV_WARN(LOG_TARGET_AUTH, "Failed to parse active user uid on linux: '{}'", text);
    return std::nullopt;
  }
  return uid;
}

std::optional<std::uint32_t> active_user_uid() {
  std::optional<std::pair<std::string, std::string>> cached;
  {
    auto& slot = ACTIVE_USERNAME_SOURCE();
    std::lock_guard lk(slot.lock);
    if (slot.value) cached = slot.value();
  }
  const std::string text = cached ? cached->first : seat0_session_values({"User"})[0];
  return parse_active_uid(text);
}

Status check_peer_exe(pid_t pid, std::string_view postfix) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  const stdfs::path target = stdfs::read_symlink(link, ec);
  if (ec) return Err("Failed to read peer executable link '" + link + "': " + ec.message());
  const stdfs::path peer = stdfs::canonical(target, ec);
  if (ec) return Err("Failed to canonicalize peer executable path '" + target.string() + "': " + ec.message());
  const stdfs::path own_link = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("Failed to resolve current executable path: " + ec.message());
  const stdfs::path own = stdfs::canonical(own_link, ec);
  if (ec) return Err("Failed to canonicalize current executable path '" + own_link.string() + "': " + ec.message());
  if (peer != own) {
    return Err("Peer executable path mismatch on ipc channel '" + std::string(postfix) + "': peer_pid=" +
               std::to_string(pid) + ", peer_exe='" + peer.string() + "', current_exe='" + own.string() + "'");
  }
  return {};
}

bool check_protected_peer(int fd, std::string_view postfix) {
  const PeerCred cred = peer_cred(fd);
  const std::optional<std::uint32_t> active = active_user_uid();
  if (cred.uid && (*cred.uid == 0 || (active && *cred.uid == *active))) {
    Status checked = cred.pid ? check_peer_exe(*cred.pid, postfix)
                              : Status(Err("Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'"));
    if (checked) return true;
    NV_WARN(LOG_TARGET_AUTH,
            "Rejected unauthorized connection on protected service-scoped IPC channel due to executable mismatch: "
            "postfix={}, peer_pid={}, err={}",
            postfix, opt_text(cred.pid), checked.error());
    return false;
  }
  auto [emit, n] = REJECTION_LOG_THROTTLE().tick();
  if (emit) {
    NV_WARN(LOG_TARGET_AUTH, "{}",
            cfg::with_repeat_count("Rejected unauthorized connection on protected service-scoped IPC channel: "
                                   "postfix=" + std::string(postfix) + ", peer_uid=" + opt_text(cred.uid) +
                                       ", active_uid=" + opt_text(active),
                                   n));
  }
  return false;
}

namespace {

std::vector<std::string> read_cmdline(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<uid_t> read_uid(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    uid_t uid = 0;
    const char* p = line.c_str() + 4;
    while (*p == ' ' || *p == '\t') ++p;
    auto [end, ec] = std::from_chars(p, line.c_str() + line.size(), uid);
    if (ec != std::errc() || end == p) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(std::stol(name));
    std::error_code link_ec;
    e.exe = stdfs::read_symlink("/proc/" + name + "/exe", link_ec).string();
    e.cmd = read_cmdline(name);
    e.uid = read_uid(name);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> own_command_line() { return read_cmdline("self"); }

void reset_rejection_throttle_for_tests() { REJECTION_LOG_THROTTLE().reset(); }

}  // namespace ipc
