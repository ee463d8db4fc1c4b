// The far end of the stream tests: a separate process that connects to the
// test's listener on loopback, sends one plain frame, installs the session
// key as the connecting side and then behaves as its mode says.
//
//   stream_peer echo   PORT KEY_HEX INITIATOR_PK_HEX ACCEPTOR_PK_HEX
//     answers every message with "echo:" + message until the stream ends.
//   stream_peer tamper PORT KEY_HEX INITIATOR_PK_HEX ACCEPTOR_PK_HEX
//     sends one good sealed message, then a sealed one with a flipped byte,
//     then waits for the other side to close the stream.
// Exit status 0 when it went as expected; what happened goes to stdout.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "vexo_common/async_util.h"
#include "vexo_common/connect_direct.h"
#include "vexo_common/secure.h"
#include "vexo_common/tcp.h"

using namespace vexo_common;

namespace {

secure::Bytes from_hex(const std::string& hex) {
  secure::Bytes out(hex.size() / 2);
  size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.c_str(), hex.size(), nullptr, &len, nullptr) != 0) return {};
  out.resize(len);
  return out;
}

stream::Bytes text(const std::string& s) { return stream::Bytes(s.begin(), s.end()); }

Task<int> run(std::string mode, int port, secure::Bytes key, secure::KeyExchangeTranscript t) {
  auto connected = co_await tcp::connect_direct("127.0.0.1:" + std::to_string(port), std::nullopt, 10000);
  if (!connected) {
    std::printf("connect failed: %s\n", connected.error().c_str());
    co_return 2;
  }
  auto s = std::move(*connected);
  // The key message itself goes out unsealed; the key is installed right
  // after it.
  if (auto st = co_await s.send_bytes(text("hello")); !st) co_return 2;
  auto shared = secure::SecretKey::from_bytes(key);
  if (!shared) co_return 2;
  if (auto st = s.set_key(std::move(*shared), true, t); !st) {
    std::printf("set_key failed: %s\n", st.error().c_str());
    co_return 2;
  }
  s.reset_message_limits();

  if (mode == "echo") {
    for (;;) {
      auto m = co_await s.next();
      if (!m) {
        std::printf("receive error: %s\n", m.error().c_str());
        co_return 3;
      }
      if (!*m) {
        std::printf("closed\n");
        co_return 0;
      }
      auto reply = text("echo:");
      reply.insert(reply.end(), (*m)->begin(), (*m)->end());
      if (auto st = co_await s.send_bytes(std::move(reply)); !st) co_return 3;
    }
  }

  if (mode == "tamper") {
    if (auto st = co_await s.send_bytes(text("first")); !st) co_return 3;
    // Seal the next frame exactly as the stream would, then flip one byte.
    auto& framed = static_cast<tcp::FramedStream&>(s.transport());
    auto key_copy = *framed.session_key();
    auto sealed = secure::encrypt(key_copy, text("second"));
    sealed[sealed.size() - 1] ^= 0x01;
    if (auto st = co_await s.send_raw(std::move(sealed)); !st) co_return 3;
    auto m = co_await s.next();
    if (m && !*m) {
      std::printf("closed\n");
      co_return 0;
    }
    std::printf("unexpected: %s\n", m ? "a message" : m.error().c_str());
    co_return 3;
  }
  co_return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || sodium_init() < 0) return 64;
  secure::KeyExchangeTranscript t;
  t.initiator_public_key = from_hex(argv[4]);
  t.acceptor_public_key = from_hex(argv[5]);
  t.offered_version = 1;
  t.chosen_version = 1;
  asio::io_context io;
  int rc = async_util::block_on(io, run(argv[1], std::stoi(argv[2]), from_hex(argv[3]), t));
  std::fflush(stdout);
  return rc;
}
