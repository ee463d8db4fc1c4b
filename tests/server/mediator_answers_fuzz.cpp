// libFuzzer target over the rendezvous mediator's handling of what its
// server sends: the input is a list of `RendezvousMessage`s (each a 16-bit
// big-endian length and its bytes) handed in order to one mediator, whose
// answers (the key registration) go to a stream that takes and drops them.
// The registration answers (a request for the key, the key's verdict with
// its keep-alive, a changed machine), ICE candidates, and the session
// requests (punch hole, relay, local address) are handled here. The session
// requests dial the addresses they name, so the target runs in a network of
// its own (a namespace with only loopback, where nothing leaves the machine):
// its rendezvous server is a loopback listener that accepts and hangs up, and
// where no such network can be made the session requests are left out. They
// keep their UDP ports, IPv6 addresses and WebRTC offers: a UDP punch waits
// for a peer's datagrams on real time, and so does a WebRTC answer for its
// channel, so the target shortens both waits, as nobody answers here. The
// mediator's time is a manual clock that moves on whenever the handlers
// wait, and each input lasts until every handler it started has ended. Each input starts from a mediator and process
// state of its own. Besides crashes, sanitizer reports and leaks it stops
// when the keep-alive leaves the range of positive milliseconds, and when a
// handler outlives the longest wait a request may take.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/public_ipv6.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_byte_stream.h"
#include "rendezvous.pb.h"
#include "rendezvous_mediator/mediator.h"
#include "rendezvous_mediator/guards.h"
#include "rendezvous_mediator/webrtc_answer.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;
namespace rm = rendezvous_mediator;

namespace {

// The port of the loopback rendezvous server; 0 without a network of the
// target's own.
std::uint16_t& server_port() {
  static std::uint16_t port = 0;
  return port;
}

// Whether the target handles `m`.
bool handled_here(const jqb::RendezvousMessage& m) {
  switch (m.union_case()) {
    case jqb::RendezvousMessage::kRegisterPeerResponse:
    case jqb::RendezvousMessage::kRegisterPkResponse:
    case jqb::RendezvousMessage::kIceCandidate:
      return true;
    case jqb::RendezvousMessage::kPunchHole:
    case jqb::RendezvousMessage::kFetchLocalAddr:
    case jqb::RendezvousMessage::kRequestRelay:
      return server_port() != 0;
    default:
      return false;
  }
}

// A namespace of the process's own with loopback up, and a rendezvous
// server there that accepts each connection and closes it: its port, or 0
// when no such network can be made (the process lacks the right).
std::uint16_t private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return 0;
  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) std::abort();
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) std::abort();
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) std::abort();
  ::close(ctl);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  std::thread([fd] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

vc::Task<void> handle(std::vector<jqb::RendezvousMessage> msgs) {
  vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
      std::make_unique<norvalis_test::MemoryByteStream>(std::vector<std::uint8_t>{}, 1),
      vc::SocketAddr::v4({127, 0, 0, 1}, 21116)));
  rm::Sink sink(stream);
  rm::RendezvousMediator m;
  m.host = server_port() != 0 ? "127.0.0.1:" + std::to_string(server_port()) : "rs.example.net:21116";
  m.host_prefix = rm::get_host_prefix(m.host);
  m.addr = "127.0.0.1:40000";
  int answers = 0;
  for (const auto& msg : msgs) {
    auto st = co_await rm::handle_response(m, msg, sink, nullptr, [&] { ++answers; });
    if (m.keep_alive <= 0) std::abort();
    if (!st) break;
  }
  stream.close();
}

std::shared_ptr<vc::ManualClock>& mediator_time() {
  static auto c = std::make_shared<vc::ManualClock>();
  return c;
}

}  // namespace

// The ID, key pair and key confirmations it changes live in a configuration
// of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  const std::string& home = norvalis_test::own_home("mediator_answers_fuzz");
  vc::password_security::set_machine_id_files_for_tests({home + "/machine-id"});
  server_port() = private_network();
  rm::set_mediator_clock_for_tests(mediator_time());
  // Waits on real time for a peer that never answers here.
  common::set_udp_punch_deadline_for_tests(20);
  rm::set_webrtc_connect_wait_for_tests(20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<jqb::RendezvousMessage> msgs;
  for (auto r : norvalis_test::length_prefixed(data, size, 16)) {
    jqb::RendezvousMessage m;
    if (m.ParseFromArray(r.data(), static_cast<int>(r.size())) && handled_here(m)) msgs.push_back(std::move(m));
  }
  rm::SERVER_REQUIRES_DEPLOYMENT().store(false);
  rm::PK_MISMATCH_HOST().set(std::string());
  rm::UNDEPLOYED_REGISTER_TIME().set(std::nullopt);
  rm::reset_repeat_filter_for_tests();
  rm::reset_offered_relay_servers_for_tests();
  rm::reset_decline_throttles_for_tests();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handle(std::move(msgs)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The handlers' waits pass on the manual clock; the dials, all on
  // loopback or to nowhere, end at once. A handler still running after a
  // few minutes of that waits for something that never comes.
  for (int i = 0; i < 600 && !io.stopped(); ++i) {
    if (io.poll() == 0 && io.run_one_for(std::chrono::milliseconds(1)) == 0)
      mediator_time()->advance(std::chrono::seconds(1));
  }
  if (!io.stopped()) std::abort();
  return 0;
}
