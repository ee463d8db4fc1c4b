// The built program as an installed one sees itself: a copy of the runner
// and its libraries bind-mounted under /usr in the test's own mount
// namespace (PRIVATE_RUN), so that nothing is installed on the machine and
// the copy's path starts with /usr. Run from there as root, the main window
// locks its Security and Network pages. Its end ends the copy's processes
// of this namespace and lifts the mount.
#pragma once

#include <sys/mount.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "private_run.h"
#include "test_support.h"

namespace e2etest {

class InstalledCopy {
 public:
  // Under /usr, and empty on a Debian system: the bind mount hides nothing.
  static constexpr const char* kDir = "/usr/local/src";

  InstalledCopy() {
    namespace fs = std::filesystem;
    // Only in the test program's own mount namespace (private propagation):
    // anywhere else the mount would cover the machine's own folder.
    if (const std::string& apart = testsupport::private_run_failure(); !apart.empty()) {
      error_ = "not in a mount namespace of the test's own: " + apart;
      return;
    }
    if (!fs::is_directory(kDir)) {
      error_ = std::string(kDir) + " is no folder";
      return;
    }
    fs::permissions(build_.path(), fs::perms(0755));
    if (!testsupport::place_program(build_.path())) {
      error_ = "the program could not be placed in " + build_.path().string();
      return;
    }
    if (::mount(build_.path().c_str(), kDir, nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~InstalledCopy() {
    // The program's other processes (its tray, its probe) go too: the next
    // test's copy at the same path would take them for its own.
    testsupport::wait_until(
        [&] {
          const auto left = pids();
          for (pid_t pid : left) ::kill(pid, SIGKILL);
          return left.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    if (mounted_) ::umount2(kDir, MNT_DETACH);
  }
  InstalledCopy(const InstalledCopy&) = delete;
  InstalledCopy& operator=(const InstalledCopy&) = delete;

  // Empty once the copy is in place; why it is not otherwise.
  const std::string& error() const { return error_; }
  // The installed program.
  std::string program() const { return (std::filesystem::path(kDir) / "norvalis").string(); }

  // The copy's processes in this test's mount namespace: another test's
  // copy at the same path (the process IDs are shared) is not ours to end.
  std::vector<pid_t> pids() const {
    namespace fs = std::filesystem;
    std::vector<pid_t> out;
    const fs::path exe = program();
    std::error_code own_ec;
    const auto own_ns = fs::read_symlink("/proc/self/ns/mnt", own_ec);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec, ns_ec;
      const auto target = fs::read_symlink(e.path() / "exe", ec);
      const auto ns = fs::read_symlink(e.path() / "ns" / "mnt", ns_ec);
      if (!ec && !ns_ec && !own_ec && target == exe && ns == own_ns) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

 private:
  testsupport::TempDir build_{"nv-installed-copy", "/tmp"};
  bool mounted_ = false;
  std::string error_;
};

}  // namespace e2etest
