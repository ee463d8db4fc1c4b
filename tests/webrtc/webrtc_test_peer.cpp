// A WebRTC peer in a process of its own, for tests that end a peer the hard
// way:
//
//   webrtc_test_peer IN_FILE
//
// IN_FILE grows line by line: the first line is the offer endpoint, each
// further line one of the offerer's candidates. The peer answers the offer
// and writes to stdout "answer <endpoint>", then "candidate <text>" for each
// of its candidates and "open" once the channel is open. It then echoes
// every message until it is killed or the channel ends.
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/webrtc/webrtc_stream.h"

namespace {

namespace asio = boost::asio;
using vexo_common::Task;
using vexo_common::webrtc::WebRtcStream;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The complete lines of the file (a line still being written is left out).
std::vector<std::string> lines_of(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t from = 0;
  for (std::size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1)
    if (nl > from) out.push_back(all.substr(from, nl - from));
  return out;
}

Task<void> say_candidates(WebRtcStream s) {
  while (auto c = co_await s.local_candidates().receive()) say("candidate " + *c);
}

Task<int> run(const char* path) {
  std::vector<std::string> in;
  while ((in = lines_of(path)).empty()) co_await vexo_common::async_util::sleep_ms(20);
  auto answer = co_await WebRtcStream::create(in[0], 0, false);
  if (!answer) {
    say("error " + answer.err().text);
    co_return 1;
  }
  say("answer " + answer->local_endpoint());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, say_candidates(*answer), asio::detached);
  // The offerer's candidates, as they are appended.
  std::size_t added = 1;
  while (answer->state() == vexo_common::webrtc::ConnState::Connecting) {
    in = lines_of(path);
    for (; added < in.size(); ++added) (void)co_await answer->add_remote_ice_candidate(in[added]);
    co_await vexo_common::async_util::sleep_ms(20);
  }
  if (!co_await answer->wait_connected(0)) co_return 1;
  say("open");
  while (auto m = co_await answer->next()) {
    if (!*m) break;
    if (!co_await answer->send(std::move(**m))) break;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webrtc_test_peer IN_FILE\n");
    return 2;
  }
  asio::io_context io;
  return vexo_common::async_util::block_on(io, run(argv[1]));
}
