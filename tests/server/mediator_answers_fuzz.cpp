// libFuzzer target over the rendezvous mediator's handling of what its
// server sends: the input is a list of `RendezvousMessage`s (each a 16-bit
// big-endian length and its bytes) handed in order to one mediator, whose
// answers (the key registration) go to a stream that takes and drops them.
// The registration answers (a request for the key, the key's verdict with
// its keep-alive, a changed machine) and ICE candidates are handled here;
// punch-hole, relay and local-address requests, which dial the addresses
// they name, are left out. Each input starts from a mediator and process
// state of its own. Besides crashes and sanitizer reports it stops when the
// keep-alive leaves the range of positive milliseconds.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_byte_stream.h"
#include "rendezvous.pb.h"
#include "rendezvous_mediator/mediator.h"
#include "vexo_common/async_util.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;
namespace rm = rendezvous_mediator;

namespace {

bool handled_here(const jqb::RendezvousMessage& m) {
  switch (m.union_case()) {
    case jqb::RendezvousMessage::kRegisterPeerResponse:
    case jqb::RendezvousMessage::kRegisterPkResponse:
    case jqb::RendezvousMessage::kIceCandidate:
      return true;
    default:
      return false;
  }
}

vc::Task<void> handle(std::vector<jqb::RendezvousMessage> msgs) {
  vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
      std::make_unique<norvalis_test::MemoryByteStream>(std::vector<std::uint8_t>{}, 1),
      vc::SocketAddr::v4({127, 0, 0, 1}, 21116)));
  rm::Sink sink(stream);
  rm::RendezvousMediator m;
  m.host = "rs.example.net:21116";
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

}  // namespace

// The ID, key pair and key confirmations it changes live in a configuration
// of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  const std::string& home = norvalis_test::own_home("mediator_answers_fuzz");
  vc::password_security::set_machine_id_files_for_tests({home + "/machine-id"});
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
  boost::asio::io_context io;
  vc::async_util::block_on(io, handle(std::move(msgs)));
  return 0;
}
