// Whole host connections in-process: the real admission and key exchange on
// a loopback listener hand each stream to the connection task, which runs
// on a manual clock; and a test peer that speaks the protocol from the
// other end.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "server/connection/connection.h"
#include "server/connection/handoff.h"
#include "server/connection/handshake.h"
#include "server/connection/login_failure_check.h"
#include "server_test_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/locked.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/tcp.h"

namespace servertest {

namespace asio = boost::asio;
namespace cn = server::connection;
using namespace std::chrono_literals;

// The host's time: it moves only when the test says so (advancing wakes the
// waiters), and its wall clock starts at the start of a minute.
inline std::shared_ptr<vexo_common::ManualClock> minute_aligned_clock() {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  clock->set_unix_ms(1'700'000'040'000);
  return clock;
}

// The host side: a registry, a loopback listener and one runtime thread.
// The overlay as the connections see it: what they asked of it.
class RecordingWhiteboard : public server::WhiteboardHost {
 public:
  bool supported() override { return can_show.load(); }
  void add_peer(const std::string& key) override { record("add " + key); }
  void remove_peer(const std::string& key) override { record("remove " + key); }
  void update(const std::string& key, whiteboard::CustomEvent event) override {
    std::lock_guard lk(mu_);
    updates_.emplace_back(key, std::move(event));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, whiteboard::CustomEvent>> updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::atomic<bool> can_show{true};

 private:
  void record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, whiteboard::CustomEvent>> updates_;
};

class TestHost {
 public:
  // `bind` "::" listens on both families, so that IPv4 peers arrive in the
  // mapped form ::ffff:a.b.c.d.
  explicit TestHost(const char* bind = "127.0.0.1")
      : server(server::Server::create_empty(100)),
        acceptor_(io_),
        work_(asio::make_work_guard(io_)) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address(bind), 0);
    acceptor_.open(at.protocol());
    if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind(at);
    acceptor_.listen();
    server::set_connection_starter_for_tests(
        [this](vexo_common::stream::Stream s, vexo_common::SocketAddr a, server::WeakServer w, std::int32_t id,
               std::optional<jqb::ControlPermissions> cp, std::optional<std::string> ref,
               std::optional<server::UnauthenticatedGuard> ev) {
          cn::ConnectionDeps deps;
          deps.server = std::move(w);
          deps.clock = clock;
          deps.desktop_displays = displays_.get();
          deps.audit_poster = audit_poster_.get();
          deps.whiteboard = whiteboard;
          // This program is the test binary: a missing connection manager is
          // never started from it.
          deps.cm_link.start_process = [] { return vexo_common::Result<std::optional<pid_t>>(std::optional<pid_t>{}); };
          if (auto nologin = cm_nologin_shell_.get()) deps.cm_link.nologin_shell = nologin;
          deps.display_server = display_server_.get();
          auto conn = std::make_unique<cn::Connection>(std::move(s), a, id, std::move(cp), std::move(ref),
                                                       std::move(ev), std::move(deps));
          last_inbox_.set(conn->inbox());
          return cn::Connection::start(std::move(conn));
        });
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestHost() {
    work_.reset();
    io_.stop();
    thread_.join();
    server::set_connection_starter_for_tests({});
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The display list the desktop logins from now on are given (an empty
  // function: the system's).
  void set_desktop_displays(cn::DesktopDisplaysSource source) { displays_.set(std::move(source)); }

  // Where the audit records of the connections started from now on go (an
  // empty function: the system's).
  void set_audit_poster(cn::AuditPoster poster) { audit_poster_.set(std::move(poster)); }

  // What the connection-manager links of the connections started from now on
  // ask to know whether a login screen is showing (an empty function: the
  // system's).
  void set_cm_nologin_shell(std::function<bool()> f) { cm_nologin_shell_.set(std::move(f)); }

  // The display server the logins from now on find (an empty function: the
  // environment's, "x11" in these programs: ForcedX11).
  void set_display_server(std::string name) {
    display_server_.set([name = std::move(name)] { return name; });
  }

  // The inbox of the connection the host started last.
  std::shared_ptr<cn::Inbox> last_inbox() const { return last_inbox_.get(); }

  // Keeps the host's runtime thread busy until the returned guard goes, so
  // that what arrives meanwhile is all there when the connection runs again.
  class Hold {
   public:
    explicit Hold(asio::io_context& io) {
      std::promise<void> entered;
      asio::post(io, [gate = gate_, &entered] {
        entered.set_value();
        gate->get_future().wait();
      });
      entered.get_future().wait();
    }
    ~Hold() { gate_->set_value(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<std::promise<void>> gate_ = std::make_shared<std::promise<void>>();
  };
  std::unique_ptr<Hold> hold() { return std::make_unique<Hold>(io_); }

  std::shared_ptr<vexo_common::ManualClock> clock = minute_aligned_clock();
  std::shared_ptr<RecordingWhiteboard> whiteboard = std::make_shared<RecordingWhiteboard>();
  server::ServerPtr server;

 private:
  Task<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto addr = vexo_common::tcp::from_endpoint(socket.remote_endpoint());
      asio::co_spawn(io_,
                     server::accept_peer_connection(server, vexo_common::tcp::wrap(std::move(socket)), addr, true,
                                                    std::nullopt, std::nullopt),
                     asio::detached);
    }
  }

  vexo_common::HookSlot<cn::DesktopDisplaysSource> displays_;
  vexo_common::HookSlot<cn::AuditPoster> audit_poster_;
  vexo_common::HookSlot<std::function<bool()>> cm_nologin_shell_;
  vexo_common::HookSlot<std::function<std::string()>> display_server_;
  vexo_common::Locked<std::shared_ptr<cn::Inbox>> last_inbox_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The proof a peer sends for a password.
inline std::string login_proof(const std::string& password, const jqb::Hash& hash) {
  namespace pp = vexo_common::password_proof;
  return std::string(pp::as_view(pp::proof(pp::salted_hash(password, hash.salt()), hash.challenge())));
}

// The controlling side of one session, driven step by step.
class TestPeer {
 public:
  // Connects (from `local` when given) and runs the key exchange; the host's
  // challenge comes next.
  ::testing::AssertionResult connect(std::uint16_t port, const std::string& host = "127.0.0.1",
                                     std::optional<vexo_common::SocketAddr> local = std::nullopt) {
    auto r = vexo_common::async_util::block_on(io_, [&]() -> Task<Result<bool>> {
      auto s = co_await vexo_common::tcp::connect_direct(host + ":" + std::to_string(port), local, 3000);
      if (!s) co_return s.err();
      stream_.emplace(std::move(*s));
      auto ex = co_await client_exchange(*stream_, ClientPlan{});
      if (!ex) co_return ex.err();
      co_return ex->keyed;
    }());
    if (!r || !*r) return ::testing::AssertionFailure() << "exchange failed: " << r.error();
    return ::testing::AssertionSuccess();
  }

  // Accepts the frames of a logged-in session (larger than the limit before
  // login), as a controlling side does once it is logged in.
  void lift_frame_limit() { stream_->reset_message_limits(); }

  // The next message; none at the end of the stream or after `ms`.
  struct Next {
    std::optional<jqb::Message> msg;
    bool ended = false;
  };
  Next next(std::uint64_t ms = 5000) {
    auto r = vexo_common::async_util::block_on(io_, vexo_common::async_util::run_with_timeout(ms, stream_->next()));
    Next out;
    if (!r) {
      out.ended = !vexo_common::async_util::is_deadline_elapsed(r);
      return out;
    }
    if (!*r) {
      out.ended = true;
      return out;
    }
    auto m = base::protos::decode_message(std::string((*r)->begin(), (*r)->end()));
    if (m) out.msg = std::move(*m);
    return out;
  }

  // The next message that `pred` accepts, skipping the others (probes,
  // permission notices).
  std::optional<jqb::Message> expect(const std::function<bool(const jqb::Message&)>& pred, std::uint64_t ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = next(ms);
      if (n.ended) return std::nullopt;
      if (n.msg && pred(*n.msg)) return n.msg;
      if (n.msg) skipped.push_back(*n.msg);
    }
    return std::nullopt;
  }

  // Whether the host ends the stream within `ms` (messages are skipped).
  bool ended_within(std::uint64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = next(ms);
      if (n.ended) return true;
      if (!n.msg) return false;
      skipped.push_back(*n.msg);
    }
    return false;
  }

  void send(const jqb::Message& m) {
    auto st = vexo_common::async_util::block_on(io_, vexo_common::stream::send(*stream_, m));
    EXPECT_TRUE(st.ok()) << st.error();
  }

  // Bytes sent as one frame as they are, for messages too large to build
  // here as a message.
  void send_bytes(std::vector<std::uint8_t> bytes) {
    auto st = vexo_common::async_util::block_on(io_, stream_->send_bytes(std::move(bytes)));
    EXPECT_TRUE(st.ok()) << st.error();
  }
  // The size of the next frame, not decoded; none at the end or after `ms`.
  std::optional<std::size_t> next_frame_size(std::uint64_t ms = 5000) {
    auto r = vexo_common::async_util::block_on(io_, vexo_common::async_util::run_with_timeout(ms, stream_->next()));
    if (!r || !*r) return std::nullopt;
    return (*r)->size();
  }

  // A probe the host echoes: proves every earlier message was handled.
  bool round_trip(std::int64_t mark) {
    jqb::Message m;
    m.mutable_test_delay()->set_time(mark);
    m.mutable_test_delay()->set_from_client(true);
    send(m);
    return expect([&](const jqb::Message& r) {
             return r.has_test_delay() && r.test_delay().from_client() && r.test_delay().time() == mark;
           }).has_value();
  }

  jqb::Hash read_challenge() {
    auto m = expect([](const jqb::Message& r) { return r.has_hash(); });
    EXPECT_TRUE(m.has_value());
    return m ? m->hash() : jqb::Hash{};
  }

  // Sends a login request with the proof of `password` (none when empty).
  void login(const jqb::Hash& hash, const std::string& password,
             const std::function<void(jqb::LoginRequest&)>& kind = {}) {
    jqb::Message m;
    auto* lr = m.mutable_login_request();
    lr->set_username("127.0.0.1:21118");
    lr->set_my_id("987654321");
    lr->set_my_name("tester");
    lr->set_my_platform("Linux");
    lr->set_session_id(42);
    lr->set_version("1.3.8");
    if (!password.empty()) lr->set_password(login_proof(password, hash));
    if (kind) kind(*lr);
    send(m);
  }

  std::optional<jqb::LoginResponse> login_response(std::uint64_t ms = 5000) {
    auto m = expect([](const jqb::Message& r) { return r.has_login_response(); }, ms);
    if (!m) return std::nullopt;
    return m->login_response();
  }

  // Ends the connection the way a killed process does: a reset, no goodbye.
  void kill() {
    if (!stream_) return;
    if (const int fd = native_fd(); fd >= 0) {
      struct linger l {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    stream_.reset();
  }

  // Writes bytes to the socket as they are, past the stream's framing and
  // seal (a frame header of the test's own).
  bool write_raw(const std::string& bytes) {
    const int fd = native_fd();
    return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  std::vector<jqb::Message> skipped;

 private:
  // The descriptor of the stream's socket, found by its local address.
  int native_fd() {
    auto local = stream_->local_addr();
    if (!local) return -1;
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
      auto a = vexo_common::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      if (!a || !(*a == *local)) continue;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return fd;
    }
    return -1;
  }

  asio::io_context io_;
  std::optional<vexo_common::stream::Stream> stream_;
};

// One display for desktop logins, standing in for the capture layer: these
// tests run without an X server (the process tests list real Xvfb monitors).
inline vexo_common::Result<cn::DesktopDisplays> one_test_display() {
  cn::DesktopDisplays d;
  d.displays.emplace_back().set_name("DP-1");
  return d;
}

// The host's session is X11 for the whole program: set once before its first
// test, as the home is (ServerHome), since the threads a host leaves behind
// (the connection manager's link, the wake lock) read the environment. A test
// that needs another display server gives it to the host
// (TestHost::set_display_server).
class ForcedX11 : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("NORVALIS_FORCED_DISPLAY_SERVER", "x11", 1); }
};
[[maybe_unused]] inline ::testing::Environment* const kForcedX11 = ::testing::AddGlobalTestEnvironment(new ForcedX11);

// Sessions against a TestHost on X11 whose permanent password is
// "Secret-1", with the process-wide login state (failure tables,
// registries, temporary password) fresh for each test.
class ConnectionHostTest : public ServerEnvTest {
 protected:
  void SetUp() override {
    ServerEnvTest::SetUp();
    server::login_failure_check::clear_for_tests();
    cn::clear_registries_for_tests();
    vexo_common::password_security::reset_temporary_password_for_tests();
    ASSERT_TRUE(cfg::Config::set_permanent_password("Secret-1"));
  }
  void TearDown() override {
    host_.reset();
    server::login_failure_check::clear_for_tests();
    cn::clear_registries_for_tests();
    ServerEnvTest::TearDown();
  }
  // The host, started on first use with one_test_display for desktops.
  TestHost& host() {
    if (!host_) {
      host_ = std::make_unique<TestHost>();
      host_->set_desktop_displays(one_test_display);
    }
    return *host_;
  }

  std::unique_ptr<TestHost> host_;
};

}  // namespace servertest

namespace server::connection {
// The record's state that the tests set up directly.
struct ConnectionTestAccess {
  static jqb::LoginRequest& login_request(Connection& c) { return c.login_request(); }
  static bool& chat_unanswered(Connection& c) { return c.chat().unanswered; }
  static bool& lock_after_session_end(Connection& c) { return c.peer_options().lock_after_session_end; }
  // One right of the record's set, assigned like a flag.
  struct PermissionRef {
    Connection& c;
    Permission permission;
    PermissionRef& operator=(bool on) {
      c.set_permission(permission, on);
      return *this;
    }
  };
  static PermissionRef keyboard(Connection& c) { return {c, Permission::Keyboard}; }
};
}  // namespace server::connection
