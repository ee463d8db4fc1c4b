// The root side of DRM capture against the stand-in libdrmtap: enumeration,
// pacing, hotplug datagrams, the wake without uinput, and whole connections
// through serve_connection (admission, handshake, credit) over socket pairs.
#include <linux/netlink.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "../scrap/drm/fake_drmtap_script.h"
#include "ipc/drm/connection.h"
#include "ipc/drm/enumerate.h"
#include "ipc/drm/server.h"
#include "ipc/drm/worker.h"
#include "ipc/ipc_auth.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

using namespace ipc::drm;
using namespace std::chrono_literals;
using ipc::Data;
using ipc::DrmDisplayInfo;
using testsupport::LogCapture;
using vexo_common::async_util::block_on;
namespace fs = std::filesystem;

namespace {

const scrap::drm::Drmtap& fake_api() {
  static const scrap::drm::Drmtap t = scrap::drm::load_drmtap_from({FAKE_DRMTAP});
  return t;
}

using testsupport::open_fd_count;

class TestHost : public DrmHost {
 public:
  explicit TestHost(std::string dev_dri, std::shared_ptr<vexo_common::Clock> clock = vexo_common::system_clock())
      : dev_dri_(std::move(dev_dri)), clock_(std::move(clock)) {}
  const scrap::drm::Drmtap& drmtap() override { return fake_api(); }
  std::string dev_dri() const override { return dev_dri_; }
  std::string socket_path() const override { return dev_dri_ + "/ipc_drm"; }
  bool allow_drm_capture() override { return allow; }
  bool is_x11_session() override { return x11_until && clock_->now() < *x11_until; }
  std::optional<std::string> active_uid_text() override {
    std::lock_guard lk(mu);
    return active_uid;
  }
  void set_active_uid(std::optional<std::string> uid) {
    std::lock_guard lk(mu);
    active_uid = std::move(uid);
  }
  bool check_protected_peer(int) override {
    std::unique_lock lk(mu);
    ++checks_waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold_checks; });
    --checks_waiting;
    return admit;
  }
  std::string option(const std::string& key) override { return key == "enable-drm-display-wake" ? wake_option : ""; }
  std::string uinput_path() const override { return dev_dri_ + "/no-uinput"; }
  std::shared_ptr<vexo_common::Clock> clock() override { return clock_; }

  void release_checks() {
    std::lock_guard lk(mu);
    hold_checks = false;
    cv.notify_all();
  }

  std::atomic<bool> allow{true};
  bool admit = true;
  std::optional<std::string> active_uid = "1000";
  std::string wake_option;
  std::optional<vexo_common::Instant> x11_until;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_checks = false;
  int checks_waiting = 0;

 private:
  std::string dev_dri_;
  std::shared_ptr<vexo_common::Clock> clock_;
};

// A folder standing in for /dev/dri with the given entries.
struct DevDri {
  testsupport::TempDir dir{"drm-devdri"};
  std::string path = fs::canonical(dir.path()).string();
  explicit DevDri(std::initializer_list<const char*> names = {"card0"}) {
    for (const char* n : names) std::ofstream(path + "/" + n) << "";
  }
  std::string card(const char* n) const { return path + "/" + n; }
};

// The producer (serve_connection on its own runtime thread) and a consumer
// end on the test's thread.
class Served {
 public:
  Served(std::shared_ptr<TestHost> host, std::array<int, 2> pair = {-1, -1}) : host_(std::move(host)) {
    int sv[2] = {pair[0], pair[1]};
    if (sv[0] < 0) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    }
    server_fd_ = sv[0];
    auto c = block_on(io_, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[1]), vexo_common::system_clock()));
    EXPECT_TRUE(c);
    consumer.emplace(std::move(*c));
    thread_ = std::thread([this] {
      status_ = block_on(server_io_, serve_connection(host_, server_fd_));
      ::close(server_fd_);
      done_ = true;
    });
  }
  ~Served() {
    consumer.reset();
    thread_.join();
  }
  template <class T>
  T run(vexo_common::Task<T> op) {
    return block_on(io_, std::move(op));
  }
  std::optional<Data> next(std::uint64_t ms = 20000) {
    auto m = run(consumer->next(ms));
    if (!m || !*m) return std::nullopt;
    last_fd = std::move((*m)->fd);
    return std::move((*m)->data);
  }
  // Waits until the producer's side has ended; its result.
  vexo_common::Status finished() {
    testsupport::wait_until([&] { return done_.load(); }, 30s);
    return done_ ? status_ : vexo_common::Status(vexo_common::Err("still serving"));
  }

  std::optional<DrmIpcConnection> consumer;
  vexo_common::UniqueFd last_fd;

 private:
  std::shared_ptr<TestHost> host_;
  boost::asio::io_context io_, server_io_;
  int server_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  vexo_common::Status status_;
};

// A connected pair whose peer credentials name `uid`: made by a child of
// this program that runs as that user and hands both ends over. The child
// lives on until the pair is dropped, so that the peer's executable can be
// read as a real consumer's is.
struct UserPair {
  std::array<int, 2> ends{-1, -1};
  pid_t child = -1;
  int carrier = -1;
  UserPair() = default;
  UserPair(const UserPair&) = delete;
  UserPair& operator=(const UserPair&) = delete;
  ~UserPair() {
    if (carrier >= 0) ::close(carrier);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
};

std::unique_ptr<UserPair> socketpair_of(uid_t uid) {
  int carrier[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carrier) != 0) return nullptr;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(carrier[0]);
    int sv[2];
    if (::setresuid(uid, uid, uid) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) ::_exit(1);
    char byte = 'p';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sv)] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof sv);
    std::memcpy(CMSG_DATA(c), sv, sizeof sv);
    if (::sendmsg(carrier[1], &mh, 0) != 1) ::_exit(2);
    ::close(sv[0]);
    ::close(sv[1]);
    while (::read(carrier[1], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(carrier[1]);
  auto pair = std::make_unique<UserPair>();
  pair->child = child;
  pair->carrier = carrier[0];
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(carrier[0], &mh, MSG_CMSG_CLOEXEC);
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  if (n != 1 || !c || c->cmsg_type != SCM_RIGHTS) return nullptr;
  std::memcpy(pair->ends.data(), CMSG_DATA(c), sizeof(int) * 2);
  return pair;
}

const std::string kOneDisplay(const DevDri& d) {
  return "display " + d.card("card0") + " 51 HDMI-A-1 0 0 64 32 60 1\n";
}

}  // namespace

TEST(DrmEnumeration, CardsComeInByteOrderAndOthersAreIgnored) {
  DevDri dri({"card0", "card1", "card10", "card", "renderD128", "card0-HDMI-A-1", "cardX"});
  fs::create_directories(dri.path + "/by-path");
  EXPECT_EQ(drm_card_paths(dri.path),
            (std::vector<std::string>{dri.card("card"), dri.card("card0"), dri.card("card1"), dri.card("card10")}));
  for (const char* yes : {"card0", "card12", "card"}) EXPECT_TRUE(is_drm_card_name(yes)) << yes;
  for (const char* no : {"renderD128", "card0-HDMI-A-1", "by-path", "Card0"}) EXPECT_FALSE(is_drm_card_name(no)) << no;
}

TEST(DrmEnumeration, WithoutDeviceListTheCardsAreTriedInOrder) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri({"card0", "card1", "card10", "renderD128"});
  script.set("display " + dri.card("card10") + " 70 DP-1 1920 0 1280 720 75 1\n" +  //
             "display " + dri.card("card0") + " 51 HDMI-A-1 0 0 1920 1080 60 1\n" +
             "display " + dri.card("card0") + " 0 DP-2 0 0 0 0 0 1\n" +  // connected, no CRTC
             "display " + dri.card("card1") + " 60 eDP-1 0 0 800 600 60 0\n" +  // not active
             "render_node /dev/dri/renderD128\n");
  TestHost host(dri.path);
  LogCapture log;
  const DrmEnumeration e = enumerate_displays(host);
  ASSERT_EQ(e.displays.size(), 2u);
  EXPECT_EQ(e.displays[0].device, dri.card("card0"));
  EXPECT_EQ(e.displays[0].name, "HDMI-A-1");
  EXPECT_EQ(e.displays[0].render_node, "/dev/dri/renderD128");
  EXPECT_EQ(e.displays[1].device, dri.card("card10"));
  EXPECT_EQ(e.displays[1].x, 1920);
  EXPECT_EQ(e.undriven, (std::vector<std::string>{dri.card("card0") + ":DP-2", dri.card("card1") + ":eDP-1"}));
  EXPECT_EQ(log.count_equal("drm: enumerated " + dri.path +
                            " directly (3 card path(s)): 2 active display(s), 2 connected but undriven"),
            1);
  EXPECT_EQ(DRM_REFRESH_HZ_CACHE().get().at({dri.card("card10"), 70u}), 75);
}

TEST(DrmEnumeration, DeviceListAndAutoFallback) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri({"card0", "card1"});
  script.set("device " + dri.card("card0") + " /dev/dri/renderD128 1\n" + "device " + dri.card("card1") + " - 0\n" +
             kOneDisplay(dri));
  TestHost host(dri.path);
  {
    LogCapture log;
    const auto e = enumerate_displays(host);
    EXPECT_EQ(e.displays.size(), 1u);
    EXPECT_EQ(log.count_equal("drm: 2 DRM devices: " + dri.card("card0") + " (1, render /dev/dri/renderD128), " +
                              dri.card("card1") + " (0, render none)"),
              1);
  }
  // No card opens by path (an empty folder): the auto-detected reader's
  // display has an empty device, and its refresh is cached under it.
  DevDri empty({});
  script.set("list_devices_result -5\ndisplay - 9 Virtual-1 0 0 1024 768 30 1\n");
  TestHost auto_host(empty.path);
  LogCapture log;
  const auto e = enumerate_displays(auto_host);
  ASSERT_EQ(e.displays.size(), 1u);
  EXPECT_EQ(e.displays[0].device, "");
  EXPECT_EQ(log.count_equal("drmtap_list_devices failed (-5); using single-device auto-detect"), 1);
  EXPECT_EQ(log.count_equal("drm: no card enumerated by path; falling back to the auto-detected reader"), 1);
  EXPECT_EQ(DRM_REFRESH_HZ_CACHE().get().at({"", 9u}), 30);
}

TEST(DrmEnumeration, PlaneRotationSizesTransposedOutputs) {
  drmtest::FakeScript script;
  DevDri dri;
  TestHost host(dri.path);
  for (auto [rotation, transposed] : std::vector<std::pair<std::string, bool>>{
           {"rotation 0 2", true}, {"rotation 0 8", true}, {"rotation 0 4", false}, {"rotation -95 0", false}}) {
    script.set(kOneDisplay(dri) + rotation + "\n");
    const auto e = enumerate_displays(host);
    ASSERT_EQ(e.displays.size(), 1u);
    EXPECT_EQ(e.displays[0].plane_transposed, transposed) << rotation;
  }
}

TEST(DrmEnumeration, GiveUpListFollowsLitOutputs) {
  reset_drm_state_for_tests();
  DRM_GIVEN_UP_CONNECTORS().set({"/dev/dri/card0:DP-1", "/dev/dri/card0:DP-2"});
  LogCapture log;
  DrmDisplayInfo lit;
  lit.name = "DP-1";
  lit.device = "/dev/dri/card0";
  lit.crtc_id = 5;
  EXPECT_EQ(wake_candidates({lit}, {"/dev/dri/card0:DP-2", "/dev/dri/card0:HDMI-A-1"}),
            std::vector<std::string>{"/dev/dri/card0:HDMI-A-1"});
  EXPECT_EQ(log.count_equal("drm: /dev/dri/card0:DP-1 is scanning out after all; treating it as wakeable again"), 1);
  EXPECT_EQ(DRM_GIVEN_UP_CONNECTORS().get(), std::vector<std::string>{"/dev/dri/card0:DP-2"});
  EXPECT_EQ(wake_candidates({}, {"/dev/dri/card0:DP-1"}), std::vector<std::string>{"/dev/dri/card0:DP-1"});
}

TEST(DrmWake, WithoutUinputWarnsOnceAndHonoursTheOption) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri) + "display " + dri.card("card0") + " 0 DP-2 0 0 0 0 0 1\n");
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto host = std::make_shared<TestHost>(dri.path, clock);
  LogCapture log;
  host->wake_option = "N";
  EXPECT_EQ(wake_displays(host).size(), 1u);
  EXPECT_EQ(log.count_equal("drm: 1 connected display(s) have no CRTC (a consumer connected), but the display wake "
                            "is disabled by configuration (enable-drm-display-wake=N)"),
            1);
  host->wake_option = "";
  EXPECT_EQ(wake_displays(host).size(), 1u);
  const std::string warning =
      "drm: cannot wake displays (a consumer connected and 1 connected display(s) had no CRTC): no uinput device (";
  EXPECT_EQ(log.count_starting(warning), 1);
  clock->advance(30s);  // past the guard: still no second warning
  EXPECT_EQ(wake_displays(host).size(), 1u);
  EXPECT_EQ(log.count_starting(warning), 1);
  EXPECT_EQ(log.count_containing("asked the compositor to wake up"), 0);
}

TEST(DrmPacing, ScheduleExamples) {
  const vexo_common::Instant t0{};
  struct Case {
    int fps;
    std::chrono::nanoseconds interval, want;
  };
  const std::vector<Case> cases = {
      {0, 0ns, 33ms},        {30, 0ns, 33ms},  {10, 0ns, 50ms}, {60, 16'666'667ns, 16'666'667ns},
      {120, 16'666'667ns, 16'666'667ns}, {1, 0ns, 500ms}, {60, 0ns, 16'666'666ns},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_grab_after(t0, t0, uint8_t(c.fps), c.interval) - t0, c.want) << c.fps;
  // A schedule that fell behind restarts from now.
  EXPECT_EQ(next_grab_after(t0, t0 + 1s, 30, 0ns), t0 + 1s);
}

TEST(DrmPacing, GrabIntervalFromTheLibraryOrTheCache) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  auto reader = scrap::drm::DrmReader::open(fake_api(), std::nullopt, 51);
  ASSERT_TRUE(reader);
  LogCapture log;
  script.set("refresh 0 60000 1001\n");
  EXPECT_EQ(grab_interval(fake_api(), *reader, "/dev/dri/card0", 51, std::nullopt), 16'683'334ns);
  EXPECT_EQ(log.count_starting("drm: crtc 51 refreshes at 60000/1001 Hz: grabs never outpace 16.683334ms"), 1);
  script.set("");
  DRM_REFRESH_HZ_CACHE().with([](auto& c) { c[{"/dev/dri/card0", 51u}] = 60; });
  EXPECT_EQ(grab_interval(fake_api(), *reader, "/dev/dri/card0", 51, 16'683'334ns), 16'666'667ns);
  EXPECT_EQ(log.count_equal("drm: crtc 51 refreshes at 60 Hz (whole hertz): grabs never outpace 16.666667ms"), 1);
  EXPECT_EQ(grab_interval(fake_api(), *reader, "/dev/dri/card9", 51, 16'666'667ns), 0ns);
}

TEST(DrmMappedGrab, PacksRowsAndRefusesOtherFormats) {
  drmtest::FakeScript script;
  auto reader = scrap::drm::DrmReader::open(fake_api(), std::nullopt, 0);
  ASSERT_TRUE(reader);
  script.set("frame 4 3 32 34325258 1\n");
  PixelBuffers buffers;
  auto f = grab_mapped(*reader, buffers);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->pixels->size(), 4u * 4 * 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = f->pixels->data() + (y * 4 + x) * 4;
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{uint8_t(x), uint8_t(y), uint8_t(x + y), 0xFF}));
    }
  // A frame still held (queued or being sent) keeps its buffer; once let
  // go, its buffer takes the next frame.
  const auto* first = f->pixels.get();
  auto second = grab_mapped(*reader, buffers);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pixels.get(), first);
  f->pixels.reset();
  auto third = grab_mapped(*reader, buffers);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pixels.get(), first);
  EXPECT_EQ(*third->pixels, *second->pixels);
  LogCapture log;
  struct Bad {
    std::string script, warning, error;
  };
  const std::vector<Bad> bad = {
      {"frame 4 3 32 30335258 1\n", "DRM scanout fourcc 0x30335258 is not BGRA-compatible; falling back",
       "unsupported DRM scanout format"},
      {"frame 16 3 32 34325258 1\n",
       "DRM scanout not 32-bit BGRA-compatible (16x3 stride 32 fourcc 0x34325258); falling back",
       "unsupported DRM scanout format"},
      {"grab_mapped -5\n", "", "drmtap_grab_mapped failed: errno 5"},
  };
  for (const auto& b : bad) {
    script.set(b.script);
    auto r = grab_mapped(*reader, buffers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
    if (!b.warning.empty()) {
      EXPECT_EQ(log.count_equal(b.warning), 1);
    }
  }
  script.set("grab_mapped -16\n");
  EXPECT_TRUE(grab_mapped(*reader, buffers).is(vexo_common::ErrorKind::WouldBlock));
  EXPECT_EQ(drmtest::fake_stats(fake_api().handle).frames, 0);
}

TEST(DrmUdev, OnlyKernelDrmTopologyEventsCount) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  kernel.nl_groups = 1;
  sockaddr_nl user = kernel;
  user.nl_pid = 4242;
  sockaddr_nl unicast = kernel;
  unicast.nl_groups = 0;
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  using namespace std::string_literals;
  struct Case {
    std::string name, payload;
    const sockaddr_nl* from;
    bool want;
  };
  const std::vector<Case> cases = {
      {"change of drm", "change@/devices/card0\0ACTION=change\0SUBSYSTEM=drm\0"s, &kernel, true},
      {"hotplug without final zero", "HOTPLUG=1\0SUBSYSTEM=drm"s, &kernel, true},
      {"usb change", "ACTION=change\0SUBSYSTEM=usb\0"s, &kernel, false},
      {"hotplug without subsystem", "HOTPLUG=1\0"s, &kernel, false},
      {"fields compared whole", "HOTPLUG=10\0SUBSYSTEM=drm\0"s, &kernel, false},
      {"prefix of subsystem", "ACTION=change\0SUBSYSTEM=drmx\0"s, &kernel, false},
      {"from user space", "ACTION=change\0SUBSYSTEM=drm\0"s, &user, false},
      {"not multicast", "ACTION=change\0SUBSYSTEM=drm\0"s, &unicast, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_drm_topology_event(c.from, sizeof *c.from, bytes(c.payload)), c.want) << c.name;
  EXPECT_FALSE(is_drm_topology_event(&kernel, 8, bytes("ACTION=change\0SUBSYSTEM=drm\0"s)));
}

TEST(DrmUdev, AUserSpaceSenderOnARealSocketIsIgnored) {
  const int rx = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (rx < 0) GTEST_SKIP() << "no uevent sockets here";
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;
  if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(rx);
    GTEST_SKIP() << "cannot join the uevent group";
  }
  sockaddr_nl bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const int tx = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(tx, 0);
  sockaddr_nl own{};
  own.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  const std::string payload("change@/x\0ACTION=change\0SUBSYSTEM=drm\0", 38);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = bound.nl_pid;  // straight to the listener
  ASSERT_EQ(::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(payload.size()));
  // Kernel events may arrive too (this may be the machine's namespace): read
  // until the test's own datagram, judged as the listener judges it.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    std::vector<uint8_t> buf(8192);
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0);
    if (std::string(reinterpret_cast<char*>(buf.data()), std::size_t(n)) != payload) continue;
    seen = true;
    EXPECT_NE(from.nl_pid, 0u);
    EXPECT_FALSE(is_drm_topology_event(&from, from_len, std::span(buf.data(), std::size_t(n))));
  }
  EXPECT_TRUE(seen);
  ::close(tx);
  ::close(rx);
}

// ---- whole connections ------------------------------------------------------------------

// On the test clock, which the worker's own sleeps move on: the close comes
// at the first turn after more than 5 s without credit.
TEST(DrmServe, DmabufFramesArePacedByCredit) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri) + "frame 64 32 512 34325258 1\ncursor 1 2 2 1 1 10 20 ff00ff00\n");
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto host = std::make_shared<TestHost>(dri.path, clock);
  {
    // The blocking pool, the runtime's and the unwinder's descriptors, made
    // once.
    Served warm(host);
    warm.consumer.reset();
    (void)warm.finished();
    testsupport::warm_up_unwinder();
  }
  const int fds_before = open_fd_count();
  LogCapture log;
  {
    Served s(host);
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    auto list = s.next();
    ASSERT_TRUE(list);
    const auto* l = std::get_if<ipc::data::DrmDisplayList>(&*list);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->value.size(), 1u);
    EXPECT_EQ(l->value[0].crtc_id, 51u);
    const vexo_common::Instant started_at = clock->now();
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, false})));

    // Without acknowledgements: two frames, the cursor, then the close.
    int frames = 0, cursors = 0;
    std::vector<uint64_t> ids;
    for (;;) {
      auto m = s.run(s.consumer->next(20000));
      if (!m) {
        EXPECT_EQ(m.error(), "drm: socket closed by peer");
        EXPECT_GT(clock->now() - started_at, 5s);
        break;
      }
      ASSERT_TRUE(*m) << "nothing for 20 s";
      if (auto* f = std::get_if<ipc::data::DrmFrameDmabuf>(&(*m)->data)) {
        ++frames;
        ids.push_back(f->value.buffer_id);
        EXPECT_TRUE(f->value.has_fd);
        EXPECT_EQ(f->value.cursor_pos, std::make_pair(10, 20));
        ASSERT_TRUE((*m)->fd.valid());
        uint8_t px[4];
        ASSERT_EQ(::pread((*m)->fd.get(), px, 4, 512 * 3 + 4 * 5), 4);  // pixel (5, 3)
        EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{5, 3, 8, 0xFF}));
      } else if (auto* c = std::get_if<ipc::data::DrmCursor>(&(*m)->data)) {
        ++cursors;
        EXPECT_EQ(c->width, 2u);
        auto body = s.run(s.consumer->next_raw_body());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), 16u);
      } else if (!std::holds_alternative<ipc::data::DrmDisplaysChanged>((*m)->data)) {
        // (The worker's refresh request fills the display cache: the list
        // counts as changed once.)
        ADD_FAILURE() << "unexpected " << (*m)->data.debug_text();
      }
    }
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(cursors, 1);
    EXPECT_TRUE(s.finished());
    // More than 5 s, and no later than the next of the 1 s turns without
    // credit (the worker's 33 ms steps may overshoot it).
    const std::string said = "drm: consumer has not acked for ";
    int closes = 0;
    for (const auto& r : log.records()) {
      if (r.message.rfind(said, 0) != 0) continue;
      ++closes;
      const double secs = std::stod(r.message.substr(said.size()));
      EXPECT_GT(secs, 5.0) << r.message;
      EXPECT_LE(secs, 6.1) << r.message;
      EXPECT_NE(r.message.find("s; closing _drm connection"), std::string::npos) << r.message;
    }
    EXPECT_EQ(closes, 1);
  }
  testsupport::wait_until([&] { return drmtest::fake_stats(fake_api().handle).contexts == 0; }, 10s);
  EXPECT_EQ(drmtest::fake_stats(fake_api().handle).frames, 0);
  testsupport::wait_until([&] { return open_fd_count() <= fds_before; }, 10s);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(DrmServe, ReturningCreditBringsTheNewestFrameAndCpuRowsArePacked) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri) + "frame 8 4 64 34325258 1\n");
  auto host = std::make_shared<TestHost>(dri.path);
  Served s(host);
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
  ASSERT_TRUE(s.next());
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, true})));
  int frames = 0;
  while (frames < 6) {
    auto m = s.next();
    ASSERT_TRUE(m);
    const auto* f = std::get_if<ipc::data::DrmFrame>(&*m);
    if (!f) continue;
    ++frames;
    EXPECT_EQ(f->width, 8u);
    EXPECT_EQ(f->height, 4u);
    auto body = s.run(s.consumer->next_raw_body());
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), 8u * 4 * 4);  // packed, though the scanout's rows are 64 bytes
    EXPECT_EQ((*body)[(3 * 8 + 7) * 4 + 2], 10);  // R of pixel (7, 3)
    if (frames % 2 == 0) {
      ASSERT_TRUE(s.run(s.consumer->send_frame_ack(30)));
      ASSERT_TRUE(s.run(s.consumer->send_frame_ack(30)));
    }
  }
  s.consumer.reset();
  auto done = s.finished();
  EXPECT_FALSE(done);  // the peer went away
}

TEST(DrmServe, AdmissionAndHandshakeTable) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri));
  LogCapture log;
  {
    auto host = std::make_shared<TestHost>(dri.path);
    host->allow = false;
    Served s(host);
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(s.finished());
  }
  for (int index : {1, -1, 7}) {
    auto host = std::make_shared<TestHost>(dri.path);
    Served s(host);
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{index, false})));
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(s.finished());
    EXPECT_EQ(log.count_equal("drm: client selected display " + std::to_string(index) +
                              " with no bound CRTC; closing _drm (client falls back)"),
              1);
  }
  {
    auto host = std::make_shared<TestHost>(dri.path);
    Served s(host);
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    EXPECT_FALSE(s.next());
    EXPECT_EQ(log.count_equal("drm: peer sent something other than DrmStart in the handshake; closing"), 1);
  }
  {
    // A consumer that is gone during the handshake ends the connection with
    // the channel's error.
    auto host = std::make_shared<TestHost>(dri.path);
    Served s(host);
    s.consumer.reset();
    auto r = s.finished();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "drm: socket closed by peer");
  }
  EXPECT_EQ(DRM_ACTIVE_CONNECTIONS().load(), 0);
  EXPECT_EQ(DRM_AUTHORIZATIONS_IN_FLIGHT().load(), 0);
}

TEST(DrmServe, WrongOpenersAreLoggedOncePerFiveSeconds) {
  drmtest::FakeScript script;
  DevDri dri;
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto host = std::make_shared<TestHost>(dri.path, clock);
  LogCapture log;
  clock->advance(10s);  // past any earlier line of this program
  auto offend = [&] {
    Served s(host);
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, false})));
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(s.finished());
  };
  for (int i = 0; i < 10; ++i) offend();
  EXPECT_EQ(log.count_equal("drm: peer did not open with DrmHello; closing"), 1);
  EXPECT_EQ(log.count_starting("drm: peer did not open with DrmHello"), 1);
  clock->advance(6s);
  offend();
  EXPECT_EQ(log.count_equal("drm: peer did not open with DrmHello; closing (x10)"), 1);
}

TEST(DrmServe, ConcurrencyCaps) {
  drmtest::FakeScript script;
  DevDri dri;
  auto host = std::make_shared<TestHost>(dri.path);
  LogCapture log;
  {
    host->hold_checks = true;
    std::vector<std::unique_ptr<Served>> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<Served>(host));
    ASSERT_TRUE(testsupport::wait_until([&] { return DRM_AUTHORIZATIONS_IN_FLIGHT().load() == 4; }, 10s));
    {
      Served fifth(host);
      EXPECT_TRUE(fifth.finished());
    }
    EXPECT_EQ(log.count_equal("drm: too many _drm authorizations in flight; dropping this connection"), 1);
    host->release_checks();
    for (auto& w : waiting) w->consumer.reset();
    waiting.clear();
  }
  EXPECT_EQ(DRM_AUTHORIZATIONS_IN_FLIGHT().load(), 0);
  {
    std::vector<std::unique_ptr<Served>> served;
    // One after another: arrivals faster than the checks would meet the
    // in-flight cap instead.
    for (int i = 0; i < 8; ++i) {
      served.push_back(std::make_unique<Served>(host));
      ASSERT_TRUE(testsupport::wait_until([&] { return DRM_ACTIVE_CONNECTIONS().load() == i + 1; }, 10s))
          << DRM_ACTIVE_CONNECTIONS().load();
    }
    {
      Served ninth(host);
      EXPECT_TRUE(ninth.finished());
    }
    EXPECT_EQ(log.count_equal("drm: too many concurrent _drm connections (>= 8); rejecting"), 1);
    for (auto& s : served) s->consumer.reset();
    served.clear();
  }
  EXPECT_EQ(DRM_ACTIVE_CONNECTIONS().load(), 0);
}

TEST(DrmServe, SilentConsumersCloseQuietly) {
  drmtest::FakeScript script;
  DevDri dri;
  script.set(kOneDisplay(dri));
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto host = std::make_shared<TestHost>(dri.path, clock);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock->advance(500ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  LogCapture log;
  {
    Served s(host);  // says nothing
    EXPECT_TRUE(s.finished());
  }
  {
    Served s(host);  // takes the list and says nothing more
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    ASSERT_TRUE(s.next());
    EXPECT_TRUE(s.finished());
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(log.count_containing("closing"), 0);
  EXPECT_EQ(log.count_containing("connection ended"), 0);
}

TEST(DrmServe, AStalledDeviceEndsTheWorker) {
  drmtest::FakeScript script;
  DevDri dri;
  script.set(kOneDisplay(dri) + "grab_desc -16\n");
  auto clock = std::make_shared<vexo_common::ManualClock>();
  auto host = std::make_shared<TestHost>(dri.path, clock);
  LogCapture log;
  Served s(host);
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
  ASSERT_TRUE(s.next());
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, false})));
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(log.count_equal("drm: capture stalled (no frame); closing _drm connection"), 1);
  // 151 misses, each followed by a 33 ms pause but the last.
  int pauses = 0;
  for (auto d : clock->sleeps()) pauses += d == 33ms;
  EXPECT_EQ(pauses, 150);
}

TEST(DrmServe, AConsumerThatIsNoLongerTheActiveUserIsClosedAtItsNextEvent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another user";
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri) + "frame 8 4 32 34325258 1\n");
  auto pair = socketpair_of(65534);
  ASSERT_TRUE(pair);
  auto host = std::make_shared<TestHost>(dri.path);
  host->active_uid = "+65534";
  LogCapture log;
  Served s(host, pair->ends);
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
  ASSERT_TRUE(s.next());
  ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, false})));
  int frames = 0;
  while (frames < 3) {
    auto m = s.next();
    ASSERT_TRUE(m) << "the active user's consumer was closed";
    if (std::holds_alternative<ipc::data::DrmFrameDmabuf>(*m)) {
      ++frames;
      ASSERT_TRUE(s.run(s.consumer->send_frame_ack(0)));
    }
  }
  host->set_active_uid("1000");  // another user is at the screen now
  for (int i = 0; i < 10 && s.next(); ++i) {
  }
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(log.count_equal("drm: _drm peer no longer matches the active session (or it is unknown); closing"), 1);
}

// The program's own "_drm" peer check on consumer processes of other users
// (peer credentials of the socket, the peer's executable): the active
// user's consumer is served, another user's is refused before any message.
TEST(DrmServe, TheActiveUsersConsumerIsServedAndAnotherUsersIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make peers of other users";
  struct PeerCheckedHost : TestHost {
    using TestHost::TestHost;
    bool check_protected_peer(int fd) override { return ipc::check_protected_peer(fd, "_drm"); }
  };
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  ipc::reset_rejection_throttle_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri) + "frame 8 4 32 34325258 1\n");
  ipc::set_cached_active_username_source([] { return std::make_pair(std::string("65534"), std::string("nobody")); });
  struct Restore {
    ~Restore() { ipc::set_cached_active_username_source(nullptr); }
  } restore;
  auto host = std::make_shared<PeerCheckedHost>(dri.path);
  host->active_uid = "65534";
  LogCapture log;
  {
    auto active = socketpair_of(65534);
    ASSERT_TRUE(active);
    Served s(host, active->ends);
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmHello{false})));
    auto list = s.next();
    ASSERT_TRUE(list && std::holds_alternative<ipc::data::DrmDisplayList>(*list));
    ASSERT_TRUE(s.run(s.consumer->send(ipc::data::DrmStart{0, false})));
    std::optional<Data> m;
    while ((m = s.next()) && !std::holds_alternative<ipc::data::DrmFrameDmabuf>(*m)) {
    }
    EXPECT_TRUE(m) << "the active user's consumer got no frame";
  }
  auto other = socketpair_of(65533);
  ASSERT_TRUE(other);
  Served s(host, other->ends);
  (void)s.run(s.consumer->send(ipc::data::DrmHello{false}));
  auto refused = s.run(s.consumer->next(20000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "drm: socket closed by peer");
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(log.count_equal("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_drm, "
                            "peer_uid=Some(65533), active_uid=Some(65534)"),
            1);
}

namespace {
// The program's own peer check for root's consumer; another user's check
// is made to hang (held by the test), as a slow /proc or session lookup would.
struct SlowForOthers : TestHost {
  using TestHost::TestHost;
  bool check_protected_peer(int fd) override {
    const auto cred = ipc::peer_cred(fd);
    if (cred.uid && *cred.uid == 0) return ipc::check_protected_peer(fd, "_drm");
    (void)TestHost::check_protected_peer(fd);
    return false;
  }
};

// A host for a flood of another user on a "_drm" socket in `dri`: one display,
// its folder open to the flooding user.
std::shared_ptr<SlowForOthers> flood_target(drmtest::FakeScript& script, const DevDri& dri) {
  reset_drm_state_for_tests();
  ipc::reset_rejection_throttle_for_tests();
  script.set(kOneDisplay(dri));
  if (::chmod(dri.path.c_str(), 0755) != 0) return nullptr;
  return std::make_shared<SlowForOthers>(dri.path);
}
}  // namespace

// A flood of connections from another account (uid 65534, a forked child of
// this program) on a real "_drm" socket, while the service's own consumer
// (root here) comes: the flood is refused on its credentials before any
// slow check, and the consumer is served. The peer checks of the flood are
// made to hang, as a slow /proc or session lookup would: were they run,
// they would hold every check slot.
TEST(DrmServe, AnotherUsersFloodDoesNotCrowdOutTheServicesConsumer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make peers of another user";
  drmtest::FakeScript script;
  DevDri dri;
  auto host = flood_target(script, dri);
  ASSERT_TRUE(host);
  host->hold_checks = true;
  LogCapture log;

  // The accept loop of the service, serving each connection as it does.
  boost::asio::io_context server_io;
  boost::asio::local::stream_protocol::acceptor acceptor(server_io);
  acceptor.open();
  acceptor.bind(boost::asio::local::stream_protocol::endpoint(host->socket_path()));
  acceptor.listen(4096);
  ASSERT_EQ(::chmod(host->socket_path().c_str(), 0666), 0);
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, boost::asio::local::stream_protocol::socket sock) {
      if (ec) return;
      auto owned = std::make_shared<boost::asio::local::stream_protocol::socket>(std::move(sock));
      boost::asio::co_spawn(
          server_io, [host, owned]() -> vexo_common::Task<void> { (void)co_await serve_connection(host, owned->native_handle()); },
          boost::asio::detached);
      accept_next();
    });
  };
  accept_next();
  std::thread server([&] { server_io.run(); });
  int flooding[2], stop[2];
  ASSERT_EQ(::pipe2(flooding, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  pid_t child = -1;
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    ::close(stop[1]);
    ::close(flooding[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    host->release_checks();
    // The acceptor is closed on the loop that accepts: its handler starts
    // the next accept on it, and a close from this thread at that moment
    // raced the loop's use of it (a crash now and then at the test's end).
    std::atomic<bool> closed{false};
    boost::asio::post(server_io, [&] {
      boost::system::error_code ec;
      acceptor.close(ec);
      closed = true;
    });
    testsupport::wait_until([&] { return closed.load(); }, 30s);
    testsupport::wait_until(
        [&] { return DRM_ACTIVE_CONNECTIONS().load() == 0 && DRM_AUTHORIZATIONS_IN_FLIGHT().load() == 0; }, 30s);
    // The consumer's capture worker is retired to the background when its
    // connection ends: it must be gone before this test's host and folder.
    testsupport::wait_until([] { return testsupport::threads_named("drm-capture") == 0; }, 30s);
    server_io.stop();
    server.join();
  }};

  // The flood: connect and hang up, until told to stop (or a bounded count).
  const std::string path = host->socket_path();
  child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    int made = 0;
    for (int i = 0; i < 200000; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ++made == 200) {
        (void)!::write(flooding[1], "f", 1);
      }
      if (fd >= 0) ::close(fd);
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) break;
    }
    ::_exit(made >= 200 ? 0 : 2);
  }
  ::close(flooding[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(flooding[0], &byte, 1), 1) << "the flood did not get through to the socket";

  // The consumer, in the middle of the flood.
  boost::asio::io_context io;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto consumer = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(fd), vexo_common::system_clock()));
  ASSERT_TRUE(consumer);
  ASSERT_TRUE(block_on(io, consumer->send(ipc::data::DrmHello{false})));
  auto list = block_on(io, consumer->next(20000));
  ::close(stop[1]);
  stop[1] = -1;
  int status = -1;
  ::waitpid(child, &status, 0);
  child = -1;
  ASSERT_TRUE(list && *list) << (list ? "closed" : list.error());
  EXPECT_TRUE(std::holds_alternative<ipc::data::DrmDisplayList>((**list).data));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log.contains("Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_drm, "
                           "peer_uid=Some(65534), active_uid=Some(1000)"));
  {
    std::lock_guard lk(host->mu);
    EXPECT_EQ(host->checks_waiting, 0) << "a check of the flood ran";
  }
}

namespace {
// The descriptors of this process, counted through a listing opened
// beforehand: with none left, a new listing could not be opened.
class FdCounter {
 public:
  FdCounter() : dir_(::opendir("/proc/self/fd")) {}
  ~FdCounter() {
    if (dir_) ::closedir(dir_);
  }
  int count() {
    ::rewinddir(dir_);
    int n = 0;
    while (dirent* e = ::readdir(dir_))
      if (e->d_name[0] != '.') ++n;
    return n;
  }
  bool ok() const { return dir_ != nullptr; }

 private:
  DIR* dir_;
};
}  // namespace

// The service's own accept loop (start_server on a real "_drm" socket)
// under another account's connect-and-close flood while the active session
// is unknown, so that the flood's connections are not refused on their
// credentials but take the check slots (made to hang) and are then refused
// as too many in flight. The process may hold only a few hundred descriptors
// more than at the start: a refused connection must be closed at once, an
// accept with no descriptor left must wait rather than spin, and the
// service's consumer (root) still gets its display list.
TEST(DrmServe, AConnectAndCloseFloodIsClosedAsItComesAndTheConsumerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make peers of another user";
  drmtest::FakeScript script;
  DevDri dri;
  auto host = flood_target(script, dri);
  ASSERT_TRUE(host);
  host->active_uid.reset();
  host->hold_checks = true;
  // Counted, not kept: a flood writes records by the million.
  std::atomic<bool> started{false};
  std::atomic<int> refused{0}, failed_accepts{0};
  const std::string started_line = "Started drm ipc server at path: " + host->socket_path();
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view m) {
    if (m == started_line) started = true;
    if (m == "drm: too many _drm authorizations in flight; dropping this connection") ++refused;
    if (m.starts_with("Couldn't get drm client")) ++failed_accepts;
  });
  struct Unhook {
    ~Unhook() { vexo_common::log::set_capture_hook({}); }
  } unhook;
  FdCounter fds;
  ASSERT_TRUE(fds.ok());

  boost::asio::io_context server_io;
  boost::asio::co_spawn(server_io, start_server(host), boost::asio::detached);
  std::thread server([&] { server_io.run(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return started.load(); }, 30s));
  ASSERT_TRUE(testsupport::wait_until([] { return testsupport::threads_named("drm-prewarm") == 0; }, 30s));
  const int start = fds.count();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = rlim_t(start + 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int flooding[2], stop[2];
  ASSERT_EQ(::pipe2(flooding, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  pid_t child = -1;
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (stop[1] >= 0) ::close(stop[1]);
    ::close(flooding[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    (void)::setrlimit(RLIMIT_NOFILE, &saved);
    host->release_checks();
    testsupport::wait_until(
        [&] {
          return DRM_ACTIVE_CONNECTIONS().load() == 0 && DRM_AUTHORIZATIONS_IN_FLIGHT().load() == 0 &&
                 testsupport::threads_named("drm-peer-check") == 0 && testsupport::threads_named("drm-capture") == 0 &&
                 testsupport::threads_named("drm-cache-refre") == 0;
        },
        30s);
    server_io.stop();
    server.join();
  }};

  // The flood: connect and hang up without ever waiting (a full listen
  // queue refuses at once), until told to stop.
  const std::string path = host->socket_path();
  child = ::fork();
  if (child == 0) {
    ::close(stop[1]);  // the parent's close of its end is the stop
    ::close(flooding[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    int made = 0;
    for (int tries = 1;; ++tries) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++made;
      if (fd >= 0) ::close(fd);
      if (tries == 5000) (void)!::write(flooding[1], made > 0 ? "f" : "0", 1);
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) break;
    }
    ::_exit(made >= 5000 ? 0 : 2);
  }
  ::close(flooding[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(flooding[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'f') << "the flood did not get through to the socket";

  // In the middle of the flood: the service holds no more than a few
  // descriptors of it, and its consumer gets in and is served.
  EXPECT_TRUE(testsupport::wait_until([&] { return fds.count() < start + 100; }, 20s))
      << fds.count() << " descriptors, " << start << " at the start";
  int fd = -1;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  const bool connected = testsupport::wait_until(
      [&] {
        if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
      },
      20s);
  ASSERT_TRUE(connected) << "the consumer found the listen queue full throughout";
  boost::asio::io_context io;
  auto consumer = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(fd), vexo_common::system_clock()));
  ASSERT_TRUE(consumer);
  ASSERT_TRUE(block_on(io, consumer->send(ipc::data::DrmHello{false})));
  auto list = block_on(io, consumer->next(20000));
  ASSERT_TRUE(list && *list) << (list ? "closed" : list.error());
  EXPECT_TRUE(std::holds_alternative<ipc::data::DrmDisplayList>((**list).data));

  ::close(stop[1]);
  stop[1] = -1;
  int status = -1;
  ::waitpid(child, &status, 0);
  child = -1;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return fds.count() < start + 20; }, 30s))
      << fds.count() << " descriptors after the flood, " << start << " at the start";
  EXPECT_GT(refused.load(), 0);
  EXPECT_LT(failed_accepts.load(), 10);
}

namespace {
// Asks for refreshes from inside the worker's first pass.
class RequestingHost : public TestHost {
 public:
  using TestHost::TestHost;
  std::string dev_dri() const override {
    if (requests_left.exchange(0) > 0) {
      request_display_cache_refresh(self.lock());
      request_display_cache_refresh(self.lock());
    }
    return TestHost::dev_dri();
  }
  mutable std::atomic<int> requests_left{1};
  std::weak_ptr<DrmHost> self;
};
}  // namespace

TEST(DrmCache, RequestsDuringAPassMakeOneMoreAndEqualListsKeepTheGeneration) {
  drmtest::FakeScript script;
  reset_drm_state_for_tests();
  DevDri dri;
  script.set(kOneDisplay(dri));
  auto host = std::make_shared<RequestingHost>(dri.path);
  host->self = host;
  LogCapture log;
  const auto generation = DRM_DISPLAY_GENERATION().load();
  DRM_CACHE_REFRESH_RUNNING() = true;  // as request_display_cache_refresh leaves it for its worker
  display_cache_worker(host, true);
  EXPECT_EQ(log.count_starting("drm: enumerated "), 2);  // two requests, one more pass
  EXPECT_FALSE(DRM_CACHE_REFRESH_RUNNING());
  EXPECT_EQ(DRM_DISPLAY_GENERATION().load(), generation + 1);
  EXPECT_EQ(log.count_equal("drm: display cache refreshed (topology changed)"), 1);
  for (int i = 0; i < 2; ++i) display_cache_worker(host, false);
  EXPECT_EQ(DRM_DISPLAY_GENERATION().load(), generation + 1);
  script.set("");
  display_cache_worker(host, false);  // the display went away
  EXPECT_EQ(DRM_DISPLAY_GENERATION().load(), generation + 2);
  EXPECT_TRUE(DRM_DISPLAY_CACHE().get().empty());
}

TEST(DrmCache, PrewarmWaitsOutAnX11SessionForThirtySeconds) {
  drmtest::FakeScript script;
  DevDri dri;
  struct Case {
    std::chrono::seconds x11_for;
    std::string script, line;
  };
  const std::vector<Case> cases = {
      {29s, kOneDisplay(dri), "drm: pre-warm framebuffer primed in "},
      {31s, kOneDisplay(dri), "drm: session still reads as X11 after 30s; skipping the pre-warm (the _drm listener still runs)"},
      {0s, "open fail\n", "drm: pre-warm skipped (no reader; cache refresh requested)"},
  };
  for (const auto& c : cases) {
    script.set(c.script);
    auto clock = std::make_shared<vexo_common::ManualClock>();
    auto host = std::make_shared<TestHost>(dri.path, clock);
    host->x11_until = clock->now() + c.x11_for;
    LogCapture log;
    prewarm(host);
    EXPECT_EQ(log.count_starting(c.line), 1) << c.x11_for.count();
    testsupport::wait_until([] { return !DRM_CACHE_REFRESH_RUNNING(); }, 10s);
  }
}
