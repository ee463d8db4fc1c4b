#include "ipc/ipc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/unique_fd.h"

namespace ipc {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
namespace stdfs = std::filesystem;

namespace {

std::string ipc_fs_os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string octal(unsigned mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0o%o", mode);
  return buf;
}

using vexo_common::UniqueFd;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

int open_dir_nofollow(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool is_service_scoped(std::string_view postfix) {
  return postfix == kServicePostfix || postfix.starts_with("_uinput_");
}

unsigned expected_dir_mode(std::string_view postfix) { return is_service_scoped(postfix) ? 0711 : 0700; }

unsigned expected_socket_mode(std::string_view postfix) { return is_service_scoped(postfix) ? 0666 : 0600; }

std::string root_only_socket_path(const std::string& path) { return path + ".root"; }

Result<bool> open_parent_dir(const std::string& path, std::string_view postfix) {
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty() || has_nul(path)) return Err("invalid ipc path: " + path);
  const std::string directory = parent.string();
  const std::string pf(postfix);
  const unsigned want_mode = expected_dir_mode(postfix);

  int fd = open_dir_nofollow(directory);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(directory.c_str(), want_mode) != 0 && errno != EEXIST) {
      return Err("failed to mkdir ipc parent dir: postfix=" + pf + ", parent=" + directory + ", err=" +
                 ipc_fs_os_error(errno));
    }
    fd = open_dir_nofollow(directory);
  }
  if (fd < 0) {
    return Err("failed to open ipc parent dir (no-follow): postfix=" + pf + ", parent=" + directory +
               ", err=" + ipc_fs_os_error(errno));
  }
  UniqueFd dir(fd);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return Err("failed to stat ipc parent dir: postfix=" + pf + ", parent=" + directory + ", err=" +
               ipc_fs_os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err("ipc parent is not directory: postfix=" + pf + ", parent=" + directory);

  const uid_t euid = ::geteuid();
  bool repaired = false;
  if (euid == 0 && st.st_uid != 0 && is_service_scoped(postfix)) {
    const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    if (rc == 0) {
      struct stat again {};
      if (::fstat(dir.get(), &again) == 0) {
        st = again;
        repaired = true;
      }
    } else {
      const int e = errno;
      NV_WARN(LOG_TARGET_FS,
              "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}", directory,
              pf, euid, rc, ipc_fs_os_error(e));
    }
  }
  if (st.st_uid != euid) {
    return Err("unsafe ipc parent owner, postfix=" + pf + ", expected uid " + std::to_string(euid) + ", got " +
               std::to_string(st.st_uid) + ": " + directory);
  }
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(dir.get(), want_mode) != 0) {
      return Err("failed to chmod ipc parent dir: postfix=" + pf + ", parent=" + directory + ", err=" +
                 ipc_fs_os_error(errno));
    }
    repaired = true;
  }
  return repaired;
}

Status check_socket_dir(const std::string& socket_path, std::string_view postfix, uid_t expected_owner) {
  const stdfs::path parent = stdfs::path(socket_path).parent_path();
  if (parent.empty() || has_nul(socket_path)) return Err("invalid ipc path: " + socket_path);
  const std::string directory = parent.string();
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    // A missing directory means no server; the connect reports that itself.
    if (errno == ENOENT) return {};
    return Err("failed to stat ipc dir: " + directory + ", err=" + ipc_fs_os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err("unsafe ipc dir, not a directory: " + directory);
  if (st.st_uid != expected_owner) {
    return Err("unsafe ipc dir owner, expected uid " + std::to_string(expected_owner) + ", got " +
               std::to_string(st.st_uid) + ": " + directory);
  }
  const unsigned want = expected_dir_mode(postfix);
  if ((st.st_mode & 07777) != want) {
    return Err("unsafe ipc dir mode, expected " + octal(want) + ", got " + octal(st.st_mode & 07777) + ": " +
               directory);
  }
  return {};
}

Status remove_stale_socket(const std::string& path) {
  const stdfs::path p(path);
  const stdfs::path parent = p.parent_path();
  const std::string name = p.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == ".." || has_nul(path) ||
      !vexo_common::password_security::is_valid_utf8(name)) {
    return Err("invalid ipc path: " + path);
  }
  const std::string directory = parent.string();
  const int fd = open_dir_nofollow(directory);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Err("failed to open ipc parent dir for stale socket cleanup (no-follow): path=" + path +
               ", parent=" + directory + ", err=" + ipc_fs_os_error(errno));
  }
  UniqueFd dir(fd);
  return remove_stale_entry(dir.get(), directory, name);
}

Status remove_stale_entry(int dir, const std::string& directory, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return Err("invalid ipc parent entry name (contains '/'): parent=" + directory + ", entry=" + name);
  }
  if (has_nul(name)) {
    return Err("invalid ipc parent entry name: parent=" + directory + ", entry=" + name +
               ", err=file name contained an unexpected NUL byte");
  }
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err("failed to stat preexisting ipc parent dir entry by fd: parent=" + directory + ", entry=" + name +
               ", err=" + ipc_fs_os_error(errno));
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT) {
    return Err("failed to remove preexisting ipc parent dir entry by fd: parent=" + directory + ", entry=" + name +
               ", err=" + ipc_fs_os_error(errno));
  }
  return {};
}

std::optional<std::uint64_t> read_pid_file(const std::string& pid_path) {
  if (has_nul(pid_path)) return std::nullopt;
  const int fd = ::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(f.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Status write_pid_file(const std::string& pid_path) {
  if (has_nul(pid_path)) {
    return Err("invalid pid file path '" + pid_path + "': file name contained an unexpected NUL byte");
  }
  const int fd = ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Err("failed to open pid file with no-follow '" + pid_path + "': " + ipc_fs_os_error(errno));
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err("failed to stat pid file '" + pid_path + "': " + ipc_fs_os_error(errno));
  if (!S_ISREG(st.st_mode)) return Err("pid file path is not a regular file: '" + pid_path + "'");
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return Err("pid file owner mismatch: expected uid " + std::to_string(euid) + ", got " +
               std::to_string(st.st_uid) + " for '" + pid_path + "'");
  }
  if (st.st_nlink > 1) {
    return Err("pid file has " + std::to_string(st.st_nlink) + " links, refusing to write: '" + pid_path + "'");
  }
  if (::fchmod(f.get(), 0600) != 0) return Err("failed to chmod pid file '" + pid_path + "': " + ipc_fs_os_error(errno));
  if (::ftruncate(f.get(), 0) != 0) return Err("failed to truncate pid file '" + pid_path + "': " + ipc_fs_os_error(errno));
  const std::string text = std::to_string(::getpid());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(f.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("failed to write pid file '" + pid_path + "': " + ipc_fs_os_error(errno));
    }
    if (n == 0) return Err("failed to write pid file '" + pid_path + "': write returned 0 bytes");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace ipc
