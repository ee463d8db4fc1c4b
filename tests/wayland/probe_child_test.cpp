// The probe child run as root, as the root service's processes run it: in a
// private /run whose logind (a fake on a private system bus) names nobody's
// wayland session on seat0, with nobody's sway in /run/user/65534. A socket
// of the test, wayland-0, comes first and records who connects, then fails;
// sway's wayland-1 answers. This test binary is its own probe child.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dbus_fixture.h"
#include "fake_logind.h"
#include "platform/linux.h"
#include "platform/linux/wayland_probe.h"
#include "headless_sway.h"

namespace wp = platform::linux::wayland_probe;
using namespace std::chrono_literals;

// Started with "--wayland-display-probe", the binary is the child.
static const bool kProbeRole = [] {
  wp::maybe_run_wayland_probe_role();
  return false;
}();

namespace {

// Accepts one connection and records the peer's uid, gid and groups.
class SpySocket {
 public:
  explicit SpySocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
          ::chmod(path.c_str(), 0777) == 0;
    if (!ok_) return;
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        std::ifstream in("/proc/" + std::to_string(cred.pid) + "/status");
        for (std::string line; std::getline(in, line);)
          if (line.rfind("Groups:", 0) == 0) groups_ = line.substr(7);
        uid_ = cred.uid;
        gid_ = cred.gid;
      }
      ::close(c);  // not a compositor: the probe moves on
      done_ = true;
    });
  }
  ~SpySocket() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool done() const { return done_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::string groups() const {
    auto b = groups_.find_first_not_of(" \t");
    return b == std::string::npos ? "" : groups_.substr(b);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string groups_ = "unread";
  std::thread thread_;
};

TEST(WaylandProbeChild, ARootChildDropsToTheRuntimeFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the child drops privileges only as root";
  ASSERT_TRUE(testsupport::prepare_private_systemd_run_dir());
  dbustest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  testsupport::FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  testsupport::FakeSession s;
  s.id = "c7";
  s.uid = 65534;
  s.user = "nobody";
  s.type = "wayland";
  logind.set_sessions({s});
  testsupport::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  testsupport::HeadlessSway::Options o;
  o.runtime = "/run/user/65534";
  testsupport::HeadlessSway sway(o);
  if (!sway.ok()) GTEST_SKIP() << sway.why();
  SpySocket spy("/run/user/65534/wayland-0");
  ASSERT_TRUE(spy.ok());

  auto exe = platform::linux::current_exe();
  ASSERT_TRUE(exe);
  wp::reset_probe_disabled_for_tests();
  auto list = wp::run_probe_executable(*exe);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "HEADLESS-1");
  EXPECT_EQ((*list)[0].width, 640);
  EXPECT_EQ((*list)[0].height, 480);

  ASSERT_TRUE(spy.done()) << "wayland-0 sorts before wayland-1 and is tried first";
  EXPECT_EQ(spy.uid(), 65534u);
  EXPECT_EQ(spy.gid(), 65534u);
  EXPECT_EQ(spy.groups(), "") << "no supplementary groups";
}

}  // namespace
