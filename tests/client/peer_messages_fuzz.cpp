// libFuzzer target over the client's handling of the rest of what a host
// sends once a session runs: the input is a list of records (each a 16-bit
// big-endian length and its bytes), each a kind byte and the message's
// bytes, handed in order to one session's io loop as messages from the peer
// until it ends the session. The kind's low three bits: 0 a `Misc` (display
// switches, permissions, encodings, chat, the close reason, ...), 1 a
// `MessageBox`, 2 a `ScreenshotResponse`, 3 a `TerminalResponse`, 4 and 5
// the voice call's request and answer, 6 a `FileResponse`, 7 a `FileAction`.
// Before the records the loop has what the user asked for, so that the
// answers have something to meet: a voice call, a download of a remote
// folder into the fuzzer's home, a printer job and an upload of a small
// file. What the loop sends back goes nowhere; what it downloads is removed
// after each input. Stops on crashes and sanitizer reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/io_loop.h"
#include "client/io_loop/session_runner.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "memory_byte_stream.h"
#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;
namespace fs = std::filesystem;

namespace {

std::string home;

std::optional<jqb::Message> message_of(std::span<const std::uint8_t> record) {
  if (record.empty()) return std::nullopt;
  const auto* body = record.data() + 1;
  const int n = static_cast<int>(record.size() - 1);
  jqb::Message m;
  bool ok = false;
  switch (record[0] & 7) {
    case 0: ok = m.mutable_misc()->ParseFromArray(body, n); break;
    case 1: ok = m.mutable_message_box()->ParseFromArray(body, n); break;
    case 2: ok = m.mutable_screenshot_response()->ParseFromArray(body, n); break;
    case 3: ok = m.mutable_terminal_response()->ParseFromArray(body, n); break;
    case 4: ok = m.mutable_voice_call_request()->ParseFromArray(body, n); break;
    case 5: ok = m.mutable_voice_call_response()->ParseFromArray(body, n); break;
    case 6: ok = m.mutable_file_response()->ParseFromArray(body, n); break;
    default: ok = m.mutable_file_action()->ParseFromArray(body, n); break;
  }
  if (!ok) return std::nullopt;
  return m;
}

// The user's requests the answers refer to: job 1 downloads the remote
// folder "shared" into <home>/recv, job 2 a printer job, job 3 uploads
// <home>/send.txt.
std::vector<client::SessionCommand> user_requests() {
  std::vector<client::SessionCommand> out;
  out.emplace_back(client::cmd::NewVoiceCall{});
  out.emplace_back(client::cmd::SendFiles{"shared", home + "/recv", 0, 1, 0, false, true});
  out.emplace_back(client::cmd::SendFiles{"print", "", 1, 2, 0, false, true});
  out.emplace_back(client::cmd::SendFiles{home + "/send.txt", "uploaded", 0, 3, 0, false, false});
  return out;
}

}  // namespace

// The peer records and transfer jobs the session keeps go to a configuration
// of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  home = norvalis_test::own_home("peer_messages_fuzz");
  std::ofstream(home + "/send.txt") << "a file to upload\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> frames;
  for (auto r : norvalis_test::length_prefixed(data, size, 64))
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
    for (auto& c : user_requests()) (void)vc::async_util::block_on(io, loop.handle_msg_from_ui(std::move(c), stream));
    for (const auto& f : frames) {
      const std::vector<std::uint8_t> bytes(f.begin(), f.end());
      if (!vc::async_util::block_on(io, loop.handle_msg_from_peer(bytes, stream))) break;
    }
    stream.close();
  }
  std::error_code ec;
  fs::remove_all(home + "/recv", ec);
  return 0;
}
