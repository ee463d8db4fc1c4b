// libFuzzer target over the client's handling of what a host answers its
// login with: the input is a list of records (each a 16-bit big-endian
// length and its bytes), each a kind byte (its low two bits: 0 and 3 a
// `LoginResponse`, 1 a `PeerInfo`, 2 the login challenge, a `Hash`) and the
// message's bytes, handed in order to one session's io loop as messages from
// the peer until it ends the session. What the loop sends back goes nowhere.
// Stops on crashes and sanitizer reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/core/client_context.h"
#include "client/io_loop/io_loop.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_byte_stream.h"
#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;

namespace {

std::optional<jqb::Message> message_of(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  const auto* body = record.data() + 1;
  const int n = static_cast<int>(record.size() - 1);
  jqb::Message m;
  bool ok = false;
  switch (record[0] & 3) {
    case 1: ok = m.mutable_peer_info()->ParseFromArray(body, n); break;
    case 2: ok = m.mutable_hash()->ParseFromArray(body, n); break;
    default: ok = m.mutable_login_response()->ParseFromArray(body, n); break;
  }
  if (!ok) return std::nullopt;
  return m;
}

}  // namespace

// The peer records the session keeps go to a configuration of the fuzzer's
// own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvalis_test::own_home("login_response_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> frames;
  for (auto r : norvalis_test::length_prefixed(data, size, 16))
    if (auto m = message_of(r)) frames.push_back(m->SerializeAsString());
  if (frames.empty()) return 0;
  boost::asio::io_context io;
  client::Session session = client::Session::add(client::make_client_context(),
                                                 {"123456789", client::DEFAULT_CONN, "pw", false, {}, {}, ""});
  auto channel = std::make_shared<client::CommandChannel>();
  {
    client::io_loop::IoLoop loop(session, channel);
    vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
        std::make_unique<norvalis_test::MemoryByteStream>(std::vector<std::uint8_t>{}, 1),
        vc::SocketAddr::v4({127, 0, 0, 1}, 21118)));
    for (const auto& f : frames) {
      const std::vector<std::uint8_t> bytes(f.begin(), f.end());
      if (!vc::async_util::block_on(io, loop.handle_msg_from_peer(bytes, stream))) break;
    }
    stream.close();
  }
  return 0;
}
