// The built program run as root's host server ("norvalis --server") on a
// machine where another user got to /tmp first and planted the names the
// channel directories used to have there. Each run gets a private /tmp and
// /run of its own (a mount namespace made with unshare), so the squat never
// touches the machine's real directories and parallel tests never meet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP port nobody listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Connects to 127.0.0.1:port and reads what the host sends first (the opening
// of its key exchange); 0 bytes when nothing comes.
std::size_t first_bytes_from(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(port);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 3000) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got = static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

bool is_under(const stdfs::path& p, const char* dir) {
  const std::string s = stdfs::weakly_canonical(p).string();
  return s.starts_with(std::string(dir) + "/");
}

// What another user leaves in /tmp before root's host server starts, the
// mode of /run there, and where the main channel is then found (below the
// namespace's root; the home is /run/nv-home).
struct Squat {
  const char* name;
  const char* script;
  const char* run_mode = "0755";
  const char* channel = "run/NorValis-0/ipc";
};
const Squat kSquats[] = {
    {"ForeignDirectories",
     "mkdir -m 0700 /tmp/NorValis-0 /tmp/NorValis-service && "
     "chown 65534:65534 /tmp/NorValis-0 /tmp/NorValis-service"},
    {"Links", "mkdir -m 0777 /tmp/theirs && ln -s /tmp/theirs /tmp/NorValis-0 && ln -s /tmp/theirs /tmp/NorValis-service"},
    // /run is not root's alone: root's own home holds the channels.
    {"ForeignDirectoriesAndAWritableRun",
     "mkdir -m 0700 /tmp/NorValis-0 /tmp/NorValis-service && "
     "chown 65534:65534 /tmp/NorValis-0 /tmp/NorValis-service",
     "1777", "run/nv-home/.NorValis-0/ipc"},
};

void PrintTo(const Squat& s, std::ostream* os) { *os << s.name; }

class SquattedTmpTest : public ::testing::TestWithParam<Squat> {};

TEST_P(SquattedTmpTest, RootsHostServerStartsAndServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's host server is what a squat in /tmp stopped; needs root";
  const stdfs::path program = testsupport::build_path("runner/norvalis");
  if (is_under(program, "/tmp") || is_under(program, "/run")) {
    GTEST_SKIP() << "the build tree lies under /tmp or /run, which this test replaces: " << program;
  }
  if (testsupport::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m failed)";
  }

  testsupport::TempDir home("nv-squat-home");
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
  const std::uint16_t port = free_port();
  testsupport::write_file(home / ".config/norvalis/NorValis2.toml",
                          "[options]\nav1-test = 'N'\ndirect-server = 'Y'\ndirect-access-port = '" + std::to_string(port) + "'\n");
  // The home is bound under the private /run before /tmp is replaced, since
  // it may itself lie in /tmp.
  const std::string script = std::string("set -e\n") + "mount -t tmpfs -o mode=" + GetParam().run_mode +
                             " nv-run /run\n"
                             "mkdir /run/nv-home && mount --bind \"$NV_HOME\" /run/nv-home\n"
                             "mount -t tmpfs -o mode=1777 nv-tmp /tmp\n" +
                             GetParam().script + "\nexport HOME=/run/nv-home\nexec \"$NV_PROGRAM\" --server\n";
  testsupport::ProcessOptions o;
  o.env["NV_HOME"] = home.path().string();
  o.env["NV_PROGRAM"] = program.string();
  for (const char* unset : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LD_LIBRARY_PATH", "APPDIR", "DISPLAY",
                            "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) {
    o.env[unset] = std::nullopt;
  }
  testsupport::Child child({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, o);

  const auto logs = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(home / ".local/share/logs/NorValis", ec)) {
      if (e.is_regular_file()) all += testsupport::read_file(e.path());
    }
    return all;
  };
  bool served = false;
  testsupport::wait_until(
      [&] {
        if (!child.running()) return true;
        served = first_bytes_from(port) > 0;
        return served;
      },
      std::chrono::milliseconds(20000), std::chrono::milliseconds(100));
  ASSERT_TRUE(served) << "the host server did not serve; running=" << child.running() << "\n" << logs();

  // Its main channel is in a directory only root can create (and says so
  // when that is its home); the squat is left as it was.
  const stdfs::path ns_root = "/proc/" + std::to_string(child.pid()) + "/root";
  struct stat st {};
  EXPECT_EQ(::lstat((ns_root / GetParam().channel).c_str(), &st), 0) << logs();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  if (std::string_view(GetParam().channel).starts_with("run/nv-home/")) {
    EXPECT_TRUE(testsupport::wait_until([&] {
      return logs().find("its local channels are in /run/nv-home/.NorValis-0") != std::string::npos;
    })) << logs();
  }
  ASSERT_EQ(::lstat((ns_root / "tmp/NorValis-0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode) || st.st_uid == 65534u);

  child.signal(SIGINT);
  const auto done = child.wait(std::chrono::seconds(10));
  EXPECT_EQ(done.exit_code, 0) << done.err << logs();
}

INSTANTIATE_TEST_SUITE_P(Squats, SquattedTmpTest, ::testing::ValuesIn(kSquats),
                         [](const ::testing::TestParamInfo<Squat>& info) { return std::string(info.param.name); });

}  // namespace
