// libFuzzer target over the client's UDP NAT test: the input is a list of
// datagrams (each a 16-bit big-endian length and its bytes) that a server on
// loopback answers the test's first request with, followed by a well-formed
// `TestNatResponse` (also the answer to every later request) that ends the
// test when none of them did. Stops on
// crashes and sanitizer reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/legs/udp_nat_test.h"
#include "fuzz_records.h"
#include "rendezvous.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/udp.h"

namespace vc = vexo_common;
using vc::Task;

namespace {

// Answers the test's first request with `answers`, and each later one (a
// datagram lost on a full socket buffer keeps the test asking) with `end`.
Task<void> answer(vc::udp::FramedSocket& server, std::vector<vc::udp::Bytes> answers, vc::udp::Bytes end) {
  auto request = co_await server.next();
  if (!request) co_return;
  for (auto& a : answers) (void)co_await server.send(std::move(a), request->second);
  for (;;) {
    (void)co_await server.send(end, request->second);
    request = co_await server.next();
    if (!request) co_return;
  }
}

// One NAT test against a server on loopback that answers with `answers`.
Task<void> nat_test(std::vector<vc::udp::Bytes> answers, vc::udp::Bytes end) {
  using namespace vc::async_util::operators;
  auto server = co_await vc::udp::FramedSocket::bind(std::string("127.0.0.1:0"));
  auto client = co_await vc::udp::FramedSocket::bind(std::string("127.0.0.1:0"));
  if (!server || !client) std::abort();
  const auto target = server->local_addr();
  if (!target) std::abort();
  auto socket = std::make_shared<vc::udp::FramedSocket>(std::move(*client));
  auto slot = std::make_shared<client::UdpPortSlot>(0);
  auto stop = std::make_shared<vc::Channel<int>>();
  (void)co_await (client::udp_nat_test(socket, *target, slot, stop, vc::system_clock()) ||
                  answer(*server, std::move(answers), std::move(end)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vc::udp::Bytes> answers;
  for (auto r : norvalis_test::length_prefixed(data, size, 32)) answers.emplace_back(r.begin(), r.end());
  jqb::RendezvousMessage last;
  last.mutable_test_nat_response()->set_port(0);
  const std::string end = last.SerializeAsString();

  boost::asio::io_context io;
  vc::async_util::block_on(io, nat_test(std::move(answers), vc::udp::Bytes(end.begin(), end.end())));
  return 0;
}
