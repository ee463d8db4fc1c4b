// The "_drm" connection over real socket pairs: framing, descriptors passed
// beside frames, caps, time-outs on a manual clock, and acknowledgements.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "ipc/drm/connection.h"
#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"

using namespace ipc::drm;
using vexo_common::async_util::block_on;
using vexo_common::ManualClock;
using vexo_common::Task;
using ipc::Data;

namespace {

using testsupport::open_fd_count;

int memfd_with(const std::string& text) {
  const int fd = ::memfd_create("drm-test", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  return fd;
}

std::string read_fd(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Sends `bytes` with `fds` attached, in one sendmsg.
void raw_send(int sock, const std::string& bytes, const std::vector<int>& fds = {}) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(sock, &mh, MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::string be32(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
std::string frame(const std::string& body) { return be32(uint32_t(body.size())) + body; }

const std::string kHello = R"({"t":"DrmHello","c":{"wake":true}})";

// One connection end under test (on a manual clock) and the raw socket of
// its peer.
class DrmChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    auto c = block_on(io_, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), clock_));
    ASSERT_TRUE(c) << c.error();
    conn_.emplace(std::move(*c));
  }
  void TearDown() override {
    conn_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  template <class T>
  T run(Task<T> op) {
    return block_on(io_, std::move(op));
  }
  // Runs `op` while the manual clock moves on, until it finishes.
  template <class T>
  T run_while_time_passes(Task<T> op) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        clock_->advance(std::chrono::milliseconds(250));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    T r = block_on(io_, std::move(op));
    done = true;
    ticker.join();
    return r;
  }
  // One message through, so that the runtime has made its own descriptors
  // before a test counts them, and the unwinder's (a read that needs no
  // timer throws no exception).
  void warm_up() {
    raw_send(peer_, frame(kHello));
    auto m = run(conn_->next(60000));
    ASSERT_TRUE(m && *m);
    testsupport::warm_up_unwinder();
  }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

  boost::asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<DrmIpcConnection> conn_;
  int peer_ = -1;
};

}  // namespace

TEST_F(DrmChannel, HeaderSplitOverTwoReadsKeepsItsDescriptor) {
  const int fd = memfd_with("scanout");
  const std::string f = frame(kHello);
  raw_send(peer_, f.substr(0, 2), {fd});
  ::close(fd);
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raw_send(peer_, f.substr(2));
  });
  auto m = run(conn_->next(60000));
  rest.join();
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->data, Data(ipc::data::DrmHello{true}));
  ASSERT_TRUE((*m)->fd.valid());
  EXPECT_EQ(read_fd((*m)->fd.get()), "scanout");
}

TEST_F(DrmChannel, OnlyTheFirstOfSeveralDescriptorsIsKept) {
  warm_up();
  const int before = open_fd_count();
  const int a = memfd_with("first"), b = memfd_with("second");
  raw_send(peer_, frame(kHello), {a, b});
  ::close(a);
  ::close(b);
  {
    auto m = run(conn_->next(60000));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(read_fd((*m)->fd.get()), "first");
    EXPECT_EQ(open_fd_count(), before + 1);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DrmChannel, TruncatedControlDataFailsAndLeaksNothing) {
  warm_up();
  const int before = open_fd_count();
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(memfd_with("x"));
  raw_send(peer_, frame(kHello), fds);
  for (int fd : fds) ::close(fd);
  auto m = run(conn_->next(60000));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "drm: truncated SCM_RIGHTS control message (MSG_CTRUNC)");
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DrmChannel, LengthTable) {
  struct Case {
    std::string name, bytes, error;  // error empty: the message is read
  };
  std::string big = kHello;
  big.resize(kMaxMessage, ' ');
  const std::vector<Case> cases = {
      {"8 MiB exactly", frame(big), ""},
      {"one byte more", be32(kMaxMessage + 1), "drm: message length 8388609 exceeds cap 8388608"},
      {"trailing line feed", frame(kHello + "\n"), ""},
      {"trailing tabs and returns", frame(kHello + "\t\r\n "), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::thread writer([&] { raw_send(peer_, c.bytes); });
    auto m = run(conn_->next(60000));
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      ASSERT_TRUE(*m);
      EXPECT_EQ((*m)->data, Data(ipc::data::DrmHello{true}));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
    TearDown();
  }
  for (const std::string& bad : {frame(""), frame(kHello + "x"), frame("{\"t\":\"DrmHello\"")}) {
    SetUp();
    raw_send(peer_, bad);
    auto m = run(conn_->next(60000));
    EXPECT_FALSE(m) << bad;
    TearDown();
  }
}

TEST_F(DrmChannel, SilenceIsNothingButAStalledFrameIsAnError) {
  auto none = run_while_time_passes(conn_->next(200));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // Still usable.
  raw_send(peer_, frame(kHello));
  auto m = run(conn_->next(200));
  ASSERT_TRUE(m && *m);

  raw_send(peer_, std::string(1, '\0'));
  auto stalled = run_while_time_passes(conn_->next(200));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "drm: frame body stalled past 200ms after first byte; closing");
}

// On the system clock a wait ends through the connection's own timer, which
// must end only the wait it was set for.
TEST(DrmChannelSystemClock, EachWaitEndsAtItsOwnDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  boost::asio::io_context io;
  auto c = block_on(io, DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock()));
  ASSERT_TRUE(c) << c.error();
  const auto t0 = std::chrono::steady_clock::now();
  auto none = block_on(io, c->next(50));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  for (int round = 0; round < 3; ++round) {
    // The frame comes while the next wait is under way; a timer of an
    // earlier wait does not end it.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      raw_send(sv[1], frame(kHello));
    });
    auto m = block_on(io, c->next(60000));
    writer.join();
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(*m) << round;
    EXPECT_EQ((*m)->data, Data(ipc::data::DrmHello{true}));
    auto quiet = block_on(io, c->next(20));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(*quiet);
  }
  ::close(sv[1]);
}

TEST_F(DrmChannel, PeerCloseEndsAtOnce) {
  close_peer();
  auto m = run(conn_->next(60000));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "drm: socket closed by peer");
}

TEST_F(DrmChannel, SentMessagesAndBodiesArrive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto a = run(DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), clock_));
  auto b = run(DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[1]), clock_));
  ASSERT_TRUE(a && b);
  const int fd = memfd_with("pixels");
  ipc::DmabufDesc desc;
  desc.width = 64;
  desc.has_fd = true;
  ASSERT_TRUE(run(a->send(ipc::data::DrmFrameDmabuf{desc}, fd)));
  const std::vector<uint8_t> body(1000, 7);
  ASSERT_TRUE(run(a->send(ipc::data::DrmFrame{10, 25, std::nullopt, std::nullopt})));
  ASSERT_TRUE(run(a->write_frame(body)));
  EXPECT_EQ(read_fd(fd), "pixels");  // the sender keeps its descriptor
  ::close(fd);

  auto m = run(b->next(60000));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->data, Data(ipc::data::DrmFrameDmabuf{desc}));
  EXPECT_EQ(read_fd((*m)->fd.get()), "pixels");
  auto f = run(b->next(60000));
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE((*f)->fd.valid());
  auto raw = run(b->next_raw_body());
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(std::equal(raw->begin(), raw->end(), body.begin(), body.end()));
}

TEST_F(DrmChannel, RawBodyEdges) {
  testsupport::LogCapture log;
  warm_up();
  const int before = open_fd_count();
  const int fd = memfd_with("stray");
  raw_send(peer_, frame("abcd"), {fd});
  ::close(fd);
  auto raw = run(conn_->next_raw_body());
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "abcd");
  EXPECT_EQ(log.count_equal("drm: unexpected fd on a raw-body frame; dropping"), 1);
  EXPECT_EQ(open_fd_count(), before);

  raw_send(peer_, be32(kMaxRawBody + 1));
  auto big = run(conn_->next_raw_body());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "drm: raw body length 536870913 exceeds cap 536870912");

  SetUp();
  raw_send(peer_, be32(16) + "half");
  auto late = run_while_time_passes(conn_->next_raw_body());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "drm: raw body did not arrive within 5000ms of its header; closing");
}

TEST_F(DrmChannel, AWriteThePeerNeverTakesTimesOut) {
  const std::vector<uint8_t> body(8 << 20, 1);
  auto s = run_while_time_passes(conn_->write_frame(body));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("drm: peer did not accept the remaining ", 0), 0u) << s.error();
  EXPECT_NE(s.error().find(" byte(s) within 5000ms; closing"), std::string::npos);
  close_peer();
  auto closed = run(conn_->write_frame(body));
  EXPECT_FALSE(closed);
}

TEST(DrmAck, EncodingTable) {
  const std::vector<std::pair<int, int>> table = {{0, 0x01}, {1, 0x81}, {30, 0x9E}, {120, 0xF8}, {121, 0xF8}, {200, 0xF8}};
  for (auto [rate, byte] : table) EXPECT_EQ(encode_frame_ack(uint8_t(rate)), byte) << rate;
  for (int b : {0x01, 0x80, 0xFF, 0xF9, 0x7F}) EXPECT_FALSE(ack_rate(uint8_t(b))) << b;
  EXPECT_EQ(ack_rate(0x9E), 30);
}

TEST_F(DrmChannel, DrainingAcks) {
  struct Case {
    std::string bytes;
    int32_t count_before, count_after;
    uint8_t rate_after;
  };
  const std::vector<Case> cases = {
      {"\x9e\x01", 0, 2, 30},  // the newest rate-carrying byte wins, capped count
      {"\xff\x80", 0, 2, 7},   // acknowledgements without a rate
      {"\x81", 0, 1, 1},
      {"\x9e\xa8\x01", 1, 2, 40},
      {"", 1, 1, 7},  // nothing there: no wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    if (!c.bytes.empty()) raw_send(peer_, c.bytes);
    int32_t count = c.count_before;
    uint8_t rate = 7;
    ASSERT_TRUE(conn_->drain_frame_acks(count, rate));
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(rate, c.rate_after);
    int32_t rest = 0;
    ASSERT_TRUE(conn_->drain_frame_acks(rest, rate));  // empty the socket
  }
  close_peer();
  int32_t count = 0;
  uint8_t rate = 0;
  auto s = conn_->drain_frame_acks(count, rate);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "drm: _drm frame-ack peer closed");
}

TEST_F(DrmChannel, SentAcksCarryTheRate) {
  for (uint8_t rate : {uint8_t(0), uint8_t(30), uint8_t(200)}) ASSERT_TRUE(run(conn_->send_frame_ack(rate)));
  char got[3];
  ASSERT_EQ(::read(peer_, got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "\x01\x9e\xf8");
}

TEST(DrmConnect, RefusesAProducerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the producer as another user";
  testsupport::TempDir dir("drm-connect");
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = (dir / "ipc_drm").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    const int c = ::accept(s, nullptr, nullptr);
    char b;
    const ssize_t n = ::read(c, &b, 1);  // what the consumer sent: nothing
    ::_exit(n == 0 ? 0 : 4);
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  boost::asio::io_context io;
  {
    auto c = block_on(io, ipc::drm::connect(1000, path));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "drm: _drm producer is not root; refusing to consume");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto missing = block_on(io, ipc::drm::connect(1000, (dir / "none").string()));
  EXPECT_FALSE(missing);
}
