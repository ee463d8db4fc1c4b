// `norvalis --service` as root serving "_drm" to a consumer process, with the
// stand-in libdrmtap at the one path root loads it from: in this program's
// own mount namespace an overlay on /usr/lib holds it (nothing outside
// changes). The consumer must run this program's executable to pass the
// protected channels' peer check, so it is started through a bind mount of
// the helper over the norvalis path (the service keeps its own image).
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "ipc/channel.h"
#include "ipc/ipc_fs.h"
#include "private_run.h"
#include "test_support.h"
#include "vexo_common/config.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int fd_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

int count_lines(const std::string& out, const std::string& prefix) {
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A listener takes connections at `path`.
bool accepts(const std::string& path) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Another account (uid 65534, a forked child) connecting to the socket at
// `path` and hanging up at once, as fast as it can, until the flood ends.
// A connect refused by a full listen queue is retried at once, never waited
// for.
class Flood {
 public:
  explicit Flood(const std::string& path) {
    int through[2];
    if (::pipe2(through, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(stop_[1]);  // the parent's close of its end ends the flood
      ::close(through[0]);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
      long made = 0;
      for (long tries = 1;; ++tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ++made == 2000)
          (void)!::write(through[1], "f", 1);
        if (tries == 1000000 && made < 2000) (void)!::write(through[1], "0", 1);
        if (fd >= 0) ::close(fd);
        pollfd p{stop_[0], POLLIN, 0};
        if (tries % 64 == 0 && ::poll(&p, 1, 0) != 0) break;
      }
      ::_exit(0);
    }
    ::close(through[1]);
    ::close(stop_[0]);
    stop_[0] = -1;
    char byte = 0;
    through_ = child_ > 0 && ::read(through[0], &byte, 1) == 1 && byte == 'f';
    ::close(through[0]);
  }
  ~Flood() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // The flood's connections get through to the socket.
  bool through() const { return through_; }

 private:
  int stop_[2] = {-1, -1};
  pid_t child_ = -1;
  bool through_ = false;
};

class DrmServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root service needs root";
    if (!testsupport::private_run_failure().empty()) GTEST_SKIP() << testsupport::private_run_failure();
    ASSERT_EQ(::mount("tmpfs", scratch_.path().c_str(), "tmpfs", 0, "size=1g"), 0) << std::strerror(errno);
    fs::create_directories(scratch_ / "upper");
    fs::create_directories(scratch_ / "work");
    const std::string opts =
        "lowerdir=/usr/lib,upperdir=" + (scratch_ / "upper").string() + ",workdir=" + (scratch_ / "work").string();
    if (::mount("overlay", "/usr/lib", "overlay", 0, opts.c_str()) != 0)
      GTEST_SKIP() << "no overlay on /usr/lib here: " << std::strerror(errno);
    overlay_ = true;
    fs::create_directories("/usr/lib/norvalis");
    fs::copy_file(FAKE_DRMTAP, "/usr/lib/norvalis/libdrmtap.so.0");
    script_ = (scratch_ / "script").string();
    std::ofstream(script_) << "display - 51 Virtual-1 0 0 64 32 60 1\n"
                              "frame 64 32 512 34325258 1\n"
                              "cursor 1 2 2 1 1 3 4 ff00ff00\n";
    testsupport::ProcessOptions o;
    o.env["HOME"] = home_.path().string();
    o.env["NORVALIS_DRM_CAPTURE"] = "Y";
    o.env["FAKE_DRMTAP_SCRIPT"] = script_;
    for (const char* unset : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SYSTEM_BUS_ADDRESS"})
      o.env[unset] = std::nullopt;
    o.timeout = 5min;
    // The program's own copy: the service ends every host server started
    // from its path, which would be those of the tests beside it.
    const fs::path bin = scratch_ / "bin";
    fs::create_directories(bin / "lib");
    fs::copy_file(testsupport::build_path("runner/norvalis"), bin / "norvalis");
    fs::copy_file(testsupport::build_path("runner/lib/libnorvalis.so"), bin / "lib/libnorvalis.so");
    for (const auto& lib : testsupport::runner_libraries())
      fs::copy_file(testsupport::build_path("runner/" + lib), bin / lib);
    norvalis_ = (bin / "norvalis").string();
    // An earlier service's socket would pass the wait below before this
    // service has even started, and the bind mount would then turn its start
    // into the consumer's.
    socket_ = ipc::drm::socket_path();
    std::error_code gone;
    fs::remove(socket_, gone);
    service_ = std::make_unique<testsupport::Child>(std::vector<std::string>{norvalis_, "--service"}, o);
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(socket_); }, 60s)) << logs();
    // From here on, what starts from the norvalis path is the consumer.
    ASSERT_EQ(::mount(testsupport::build_path("tests/ipc/drm_consumer_helper").c_str(), norvalis_.c_str(), nullptr,
                      MS_BIND, nullptr),
              0)
        << std::strerror(errno);
    bound_ = true;
  }
  void TearDown() override {
    if (service_) service_->signal(SIGKILL);
    service_.reset();
    if (bound_) ::umount2(norvalis_.c_str(), MNT_DETACH);
    if (overlay_) ::umount2("/usr/lib", MNT_DETACH);
    ::umount2(scratch_.path().c_str(), MNT_DETACH);
  }
  testsupport::ProcessResult consume(const std::string& mode, int frames, bool ack) {
    testsupport::ProcessOptions o;
    o.timeout = 60s;
    return testsupport::run_process({norvalis_, socket_, mode, std::to_string(frames), ack ? "ack" : "noack"}, o);
  }
  std::string logs() {
    std::string all = service_ ? service_->stdout_so_far() + service_->stderr_so_far() : "";
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_.path(), ec))
      if (e.is_regular_file() && e.path().extension() == ".log") all += testsupport::read_file(e.path());
    return all;
  }

  testsupport::TempDir scratch_{"drm-e2e"};
  testsupport::TempDir home_{"drm-e2e-home"};
  std::string script_, norvalis_, socket_;
  std::unique_ptr<testsupport::Child> service_;
  bool overlay_ = false, bound_ = false;
};

}  // namespace

TEST_F(DrmServiceE2E, FramesReachAConsumerPacedByItsAcks) {
  // One connection first, so that what the service opens once (the library,
  // its threads' descriptors) and its start-up leftovers are settled.
  ASSERT_EQ(count_lines(consume("cpu", 1, true).out, "frame OK"), 1) << logs();
  int fds_before = -1;
  testsupport::wait_until(
      [&] {
        const int n = fd_count(service_->pid());
        const bool steady = n == fds_before;
        fds_before = n;
        return steady;
      },
      5s, 500ms);
  // No acknowledgements: two frames, the cursor meanwhile, then the close.
  const auto quiet = consume("dmabuf", 10, false);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.out << logs();
  EXPECT_EQ(count_lines(quiet.out, "list 1"), 1) << quiet.out;
  EXPECT_EQ(count_lines(quiet.out, "frame OK dmabuf 64x32 pitch 512"), 2) << quiet.out;
  EXPECT_EQ(count_lines(quiet.out, "frame BAD"), 0) << quiet.out;
  EXPECT_EQ(count_lines(quiet.out, "cursor 2 2"), 1) << quiet.out;
  EXPECT_EQ(count_lines(quiet.out, "closed drm: socket closed by peer"), 1) << quiet.out;

  // Acknowledged CPU frames: rows packed at width x 4 though the scanout's
  // are 512 bytes.
  const auto cpu = consume("cpu", 5, true);
  EXPECT_EQ(cpu.exit_code, 0) << cpu.out << logs();
  EXPECT_EQ(count_lines(cpu.out, "frame OK cpu 64x32 bytes 8192"), 5) << cpu.out;

  EXPECT_TRUE(testsupport::wait_until([&] { return fd_count(service_->pid()) == fds_before; }, 20s))
      << fd_count(service_->pid()) << " descriptors, " << fds_before << " before";
  const std::string all = logs();
  EXPECT_NE(all.find("drm: consumer has not acked for 5."), std::string::npos) << all;
}

// During another account's connect-and-close flood on each of the root
// service's channels, the service's own consumers (root, running this
// program) get in and are served every time: they come in by a socket of
// root's own beside the shared one, whose queue the flood cannot reach, and
// the flood is refused on its credentials without holding up the accept
// loop.
TEST_F(DrmServiceE2E, AnotherUsersFloodLeavesEveryChannelToTheServicesConsumers) {
  for (const std::string channel : {"_service", "_uinput_control", "_uinput_keyboard", "_uinput_mouse", "_drm"}) {
    SCOPED_TRACE(channel);
    const std::string path = channel == "_drm" ? socket_ : vexo_common::config::Config::ipc_path(channel);
    // Served, not only there: an earlier service's socket may still lie there.
    ASSERT_TRUE(testsupport::wait_until([&] { return accepts(path); }, 60s)) << logs();
    struct stat own {};
    ASSERT_EQ(::lstat(ipc::root_only_socket_path(path).c_str(), &own), 0) << "no socket of root's own beside " << path;
    EXPECT_TRUE(S_ISSOCK(own.st_mode));
    EXPECT_EQ(own.st_uid, 0u);
    EXPECT_EQ(own.st_mode & 07777, 0600u);
    testsupport::ProcessResult visits;
    {
      Flood flood(path);
      ASSERT_TRUE(flood.through()) << "the flood did not get through to " << path << logs();
      testsupport::ProcessOptions o;
      o.timeout = 5min;
      visits = testsupport::run_process({norvalis_, "tries", channel, "36"}, o);
    }
    EXPECT_EQ(visits.exit_code, 0) << visits.out;
    EXPECT_EQ(count_lines(visits.out, "in"), 36) << visits.out << logs();
  }
}
