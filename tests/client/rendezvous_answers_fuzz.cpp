// libFuzzer target over the client's lookup of a peer through a rendezvous
// server: the input is a list of frames (each a 16-bit big-endian length and
// its bytes, most often a `RendezvousMessage`: a punch answer, a relay
// answer, early ICE candidates, anything else) that a server on loopback
// writes to every connection it takes, before it ends its side and reads
// until the client hangs up. One lookup runs per input, on to the legs the
// answers name (a direct TCP connection, a relay, which the same server
// answers when they name it). The process runs in a network of its own with
// only loopback, so that no address an answer names is ever reached outside
// it, and an unreachable one fails at once. Stops on crashes and sanitizer
// reports.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/legs/rendezvous.h"
#include "client/io_loop/session_runner.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "vexo_common/async_util.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/config_store.h"

namespace asio = boost::asio;
namespace vc = vexo_common;
using vc::Task;

namespace {

// Brings loopback up in the network namespace the process just entered.
void loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  ::close(fd);
}

// The server: every connection gets the framed bytes of the current input.
class AnsweringServer {
 public:
  AnsweringServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void set_answers(std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    answers_ = std::move(bytes);
  }

 private:
  Task<void> serve() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lk(mu_);
        bytes = answers_;
      }
      asio::co_spawn(io_, answer(std::move(sock), std::move(bytes)), asio::detached);
    }
  }
  static Task<void> answer(asio::ip::tcp::socket sock, std::vector<std::uint8_t> bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // What the client sends is read to its end: closing with unread bytes
    // would reset the connection before the client read the answers.
    std::uint8_t sink[4096];
    for (;;) {
      co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::uint8_t> answers_;
  std::thread thread_;
};

AnsweringServer* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvalis_test::own_home("rendezvous_answers_fuzz");
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (needs root)");
    std::abort();
  }
  loopback_up();
  {
    // No host server of this machine answers the questions about the NAT
    // type.
    auto& a = vc::config::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = "NvRzF" + std::to_string(::getpid());
  }
  server = new AnsweringServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> framed;
  for (auto r : norvalis_test::length_prefixed(data, size, 64)) {
    std::uint8_t header[vc::bytes_codec::BytesCodec::kMaxHeader];
    auto n = vc::bytes_codec::BytesCodec::encode_header(r.size(), header);
    if (!n) std::abort();
    framed.insert(framed.end(), header, header + *n);
    framed.insert(framed.end(), r.begin(), r.end());
  }
  if (framed.empty()) return 0;
  server->set_answers(std::move(framed));

  asio::io_context io;
  client::Session session = client::Session::add(client::make_client_context(),
                                                 {"123456789", client::DEFAULT_CONN, "", false, {}, {}, ""});
  client::LookupRequest req;
  req.peer_id = "123456789";
  req.servers = {server->address(), {}, true};
  // Bounds for an answer that leaves the client waiting on a step; no input
  // should need them.
  client::ConnectTimings timings;
  timings.handshake_step_ms = 3000;
  timings.rendezvous.connect_ms = 3000;
  timings.rendezvous.relay_answer = std::chrono::milliseconds(3000);
  auto out = vc::async_util::block_on(io, client::connect_via_rendezvous(std::move(req), session, timings));
  if (out) out->stream.close();
  return 0;
}
