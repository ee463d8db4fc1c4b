// Listeners, connections and peer admission with real sockets and real
// second processes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "channel_test_util.h"
#include "ipc/ipc_auth.h"

namespace ipctest {
namespace {

class ChannelServerTest : public ChannelTest {
 protected:
  void TearDown() override {
    ipc::set_cached_active_username_source({});
    ipc::reset_rejection_throttle_for_tests();
    ChannelTest::TearDown();
  }

  // Runs the helper as a client of "_service" (as `uid` when given).
  std::string helper_sync(const std::string& uid = "") {
    std::vector<std::string> argv{helper_path().string(), "--sync", app_};
    if (!uid.empty()) argv.push_back(uid);
    auto r = testsupport::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
};

TEST_F(ChannelServerTest, LiveSocketIsKeptAndStaleOneReplaced) {
  auto home = child_home();
  auto child = serve_in_child("", home->path());
  const std::string sock = cfg::Config::ipc_path("");

  // A second server must not steal the socket of a live one.
  auto second = run(ipc::new_listener(""));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
  EXPECT_TRUE(logged("Failed to start ipc server at path " + sock));
  EXPECT_EQ(testsupport::read_file(sock + ".pid"), std::to_string(child->pid()));
  EXPECT_TRUE(run(ipc::connect(1000, "")));

  // Once its server is gone the socket is stale and is replaced.
  child->signal(SIGKILL);
  child->wait();
  ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(sock)));
  auto fresh = run(ipc::new_listener(""));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(testsupport::read_file(sock + ".pid"), std::to_string(::getpid()));
}

TEST_F(ChannelServerTest, FramesThatAreNotMessagesAreSkipped) {
  auto listener = run(ipc::new_listener("_cm"));
  ASSERT_TRUE(listener) << listener.error();
  Conn client = run(ipc::connect(1000, "_cm"));
  ASSERT_TRUE(client) << client.error();
  Conn server = run(listener->accept());
  ASSERT_TRUE(server) << server.error();

  const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  for (auto raw : {bytes("{}"), bytes("not json"), std::vector<std::uint8_t>{0xff, 0xfe, 0x22}, bytes("")}) {
    ASSERT_TRUE(run(client->send_raw(raw)));
    auto next = run(server->next());
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(*next);
  }
  // Nothing arrives in time: an error, and the connection stays usable.
  auto idle = run(server->next_timeout(20));
  ASSERT_FALSE(idle);
  EXPECT_TRUE(vexo_common::async_util::is_deadline_elapsed(idle));

  ASSERT_TRUE(run(client->send_config("unlock-pin", "1234")));
  auto next = run(server->next_timeout(5000));
  ASSERT_TRUE(next && *next) << next.error();
  EXPECT_EQ(**next, Data(data::Config{"unlock-pin", std::string("1234")}));

  ASSERT_TRUE(run(client->send_raw(bytes("raw body"))));
  auto raw = run(server->next_raw());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, bytes("raw body"));

  client = Conn(vexo_common::Err("dropped"));
  auto end = run(server->next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "reset by the peer");
  EXPECT_TRUE(end.is(vexo_common::ErrorKind::Closed)) << vexo_common::error_kind_name(end.kind());
  auto raw_end = run(server->next_raw());
  EXPECT_EQ(raw_end.error(), "reset by the peer");
  EXPECT_TRUE(raw_end.is(vexo_common::ErrorKind::Closed));
}

// Frames sent from the caller's bytes, alone or several in one write, and
// read where they lie in the connection's buffer: whole, in order, also when
// several arrive in one read, when one spans many reads, and mixed with the
// copying reads.
TEST_F(ChannelServerTest, RawFramesReadInPlaceComeWholeAndInOrder) {
  auto listener = run(ipc::new_listener("_cm"));
  ASSERT_TRUE(listener) << listener.error();
  Conn client = run(ipc::connect(1000, "_cm"));
  ASSERT_TRUE(client) << client.error();
  Conn server = run(listener->accept());
  ASSERT_TRUE(server) << server.error();

  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t n : {std::size_t{3840}, std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3840}}) {
    std::vector<std::uint8_t> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + frames.size());
    frames.push_back(std::move(f));
  }
  ASSERT_TRUE(run(client->send_raw_view(frames[0])));
  // The rest in one write: an empty frame among them, one larger than the
  // socket takes at once.
  const std::vector<std::span<const std::uint8_t>> batch(frames.begin() + 1, frames.end());
  ASSERT_TRUE(run(client->send_raw_views(batch)));
  ASSERT_TRUE(run(client->send_config("audio-input", "after")));

  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 2) {
      auto copied = run(server->next_raw());
      ASSERT_TRUE(copied) << copied.error();
      EXPECT_EQ(*copied, frames[i]);
      continue;
    }
    auto view = run(server->next_raw_view());
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(std::vector<std::uint8_t>(view->begin(), view->end()), frames[i]) << "frame " << i;
  }
  auto next = run(server->next_timeout(5000));
  ASSERT_TRUE(next && *next) << next.error();
  EXPECT_EQ(**next, Data(data::Config{"audio-input", std::string("after")}));

  client = Conn(vexo_common::Err("dropped"));
  auto end = run(server->next_raw_view());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.is(vexo_common::ErrorKind::Closed));
}

TEST_F(ChannelServerTest, RootServedChannelCapsFrameLength) {
  ASSERT_EQ(::geteuid(), 0u) << "the channel tests run as root";
  auto home = child_home();
  auto child = serve_in_child("", home->path());

  // A large but allowed request is answered.
  const std::string big(1024 * 1024, 'n');
  {
    Conn conn = run(ipc::connect(1000, ""));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(run(conn->send(Data{data::Config{big, std::nullopt}})));
    auto answer = run(conn->next_timeout(10000));
    ASSERT_TRUE(answer && *answer) << answer.error();
    EXPECT_EQ(**answer, Data(data::Config{big, std::nullopt}));
  }
  // A frame above the limit ends the connection without being buffered.
  {
    Conn conn = run(ipc::connect(1000, ""));
    ASSERT_TRUE(conn) << conn.error();
    const std::string huge(ipc::kRootServedMaxFrame + 1024, 'n');
    auto sent = run(conn->send(Data{data::Config{huge, std::nullopt}}));
    if (sent) {
      auto answer = run(conn->next_timeout(10000));
      ASSERT_FALSE(answer);
      EXPECT_FALSE(vexo_common::async_util::is_deadline_elapsed(answer)) << "the server kept reading";
    }
  }
  // The server goes on serving.
  Conn conn = run(ipc::connect(1000, ""));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(run(conn->send(Data{data::NatType{}})));
  auto answer = run(conn->next_timeout(5000));
  ASSERT_TRUE(answer && *answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<data::NatType>(**answer));
  EXPECT_TRUE(child->running());
}

TEST_F(ChannelServerTest, ProtectedServiceChannelAdmitsOnlyRootOrActiveUserOfThisProgram) {
  ASSERT_EQ(::geteuid(), 0u) << "the channel tests run as root";
  ipc::set_cached_active_username_source(
      [] { return std::optional<std::pair<std::string, std::string>>({"4242", "someone"}); });
  InProcessServer server("_service");
  const std::string pid_file = cfg::Config::ipc_path("_service") + ".pid";
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(pid_file) == std::to_string(::getpid()); }));

  // Root running this program: admitted, and the sync request is answered.
  {
    Conn conn = run(ipc::connect_service_root(1000));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(run(conn->send(Data{data::SyncConfig{}})));
    auto answer = run(conn->next_timeout(5000));
    ASSERT_TRUE(answer && *answer) << answer.error();
    auto* sync = std::get_if<data::SyncConfig>(&**answer);
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->value.has_value());
  }
  // A live root service is never replaced.
  EXPECT_FALSE(run(ipc::new_listener("_service")));

  // Root or the active user running another program: refused.
  EXPECT_EQ(helper_sync(), "refused\n");
  EXPECT_TRUE(wait_logged("due to executable mismatch: postfix=_service"));
  EXPECT_EQ(helper_sync("4242"), "refused\n");

  // Any other user: refused, with a rate-limited warning.
  EXPECT_EQ(helper_sync("65534"), "refused\n");
  EXPECT_TRUE(wait_logged("Rejected unauthorized connection on protected service-scoped IPC channel: "
                          "postfix=_service, peer_uid=Some(65534), active_uid=Some(4242)"));
  EXPECT_EQ(helper_sync("65534"), "refused\n");
  {
    std::lock_guard lk(log_mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find("peer_uid=Some(65534)") != std::string::npos;
    EXPECT_EQ(n, 1) << "the second rejection within 5 s is not logged";
  }

  // An admitted peer that sends anything but a sync is cut off.
  Conn conn = run(ipc::connect_service_root(1000));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(run(conn->send(Data{data::Options{}})));
  auto answer = run(conn->next_timeout(5000));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "reset by the peer");
  EXPECT_TRUE(wait_logged("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                          "data_kind=Discriminant(11), peer_uid=Some(0)"));
  EXPECT_FALSE(server.ended());
}

// A listener whose queue is full (connections made and hung up before it
// took them) takes a client's connection once it accepts one: the client
// waits within its time limit, and ends connected to the listener or at
// that limit, never at once nor holding a socket that never connected.
TEST_F(ChannelServerTest, ConnectWaitsForRoomInAFullListenQueue) {
  auto listener = run(ipc::new_listener(""));
  ASSERT_TRUE(listener) << listener.error();
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::string path = cfg::Config::ipc_path("");
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  for (int queued = 0;; ++queued) {
    ASSERT_LT(queued, 1 << 20) << "the listen queue never filled";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const int e = errno;
    ::close(fd);
    if (rc == 0) continue;
    ASSERT_EQ(e, EAGAIN) << std::strerror(e);
    break;
  }

  // No room is made: the client's time limit ends its wait.
  {
    Conn early = run(ipc::connect(200, ""));
    ASSERT_FALSE(early) << "connected while the queue was full, to pid "
                        << ipc::peer_cred(early->native_handle()).pid.value_or(0);
    EXPECT_EQ(early.error(), vexo_common::async_util::kDeadlineElapsed);
  }

  asio::io_context client_io;  // outlives the client's connection
  std::optional<Conn> client;
  std::atomic<bool> done{false};
  std::thread connecting([&] {
    client = vexo_common::async_util::block_on(client_io, ipc::connect(30000, ""));
    done = true;
  });
  // Room for one: the first queued connection is taken.
  auto taken = run(listener->accept());
  EXPECT_TRUE(taken) << taken.error();
  EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }, std::chrono::seconds(30)));
  connecting.join();
  ASSERT_TRUE(client && *client) << (client ? client->error() : "no result");
  EXPECT_EQ(ipc::peer_cred((*client)->native_handle()).pid, ::getpid()) << "not connected to the listener";
}

}  // namespace
}  // namespace ipctest
