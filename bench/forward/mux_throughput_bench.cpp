// Forwarded throughput on the host: bytes a controlling peer sends on one
// multiplexed channel (as Data messages within its credit, taking the
// window updates) until a sink on loopback has read them all, against the
// same bytes written straight to the sink over TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <string>
#include <thread>

#include "peer_sender_calls.h"
#include "echo_server.h"
#include "message.pb.h"
#include "port_forward_mux/port_forward_mux.h"
#include "server/features/port_forward_tunnel.h"
#include "vexo_common/channel.h"

namespace pfm = port_forward_mux;
namespace asio = boost::asio;

namespace {
constexpr std::size_t kTotal = 64u << 20;

void wait_received(const testsupport::EchoServer& sink, std::uint64_t target) {
  while (sink.bytes_received() < target) std::this_thread::yield();
}
}  // namespace

static void BM_DirectCopy(benchmark::State& state) {
  testsupport::EchoServer sink(testsupport::EchoServer::Mode::Sink);
  const std::string chunk(pfm::READ_CHUNK, 'd');
  std::uint64_t expected = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sink.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      std::size_t off = 0;
      while (off < chunk.size()) off += static_cast<std::size_t>(::write(fd, chunk.data() + off, chunk.size() - off));
    }
    expected += kTotal;
    wait_received(sink, expected);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_MuxChannel(benchmark::State& state) {
  testsupport::EchoServer sink(testsupport::EchoServer::Mode::Sink);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto out = std::make_shared<vexo_common::Channel<server::SharedMessage>>();
  const server::ConnHandle conn = testsupport::conn_handle(1, [out](server::SharedMessage m) { out->send(std::move(m)); });
  server::PeerTunnels tunnels;
  auto tunnel = std::make_shared<server::features::HostTunnel>(
      "127.0.0.1:" + std::to_string(sink.port()), false, conn, [] { return true; },
      [&tunnels] { return tunnels.take("bench"); });
  auto dispatch = [&](jqb::PortForwardChannel m) {
    std::promise<void> done;
    asio::co_spawn(io, tunnel->on_message(m), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  };
  const std::string chunk(pfm::READ_CHUNK, 'm');
  std::uint64_t expected = 0;
  std::int32_t id = 0;
  for (auto _ : state) {
    ++id;
    jqb::PortForwardChannel open;
    open.mutable_open()->set_channel_id(id);
    open.mutable_open()->set_host("127.0.0.1");
    open.mutable_open()->set_port(sink.port());
    open.mutable_open()->set_window(pfm::MAX_WINDOW);
    dispatch(open);
    std::uint32_t credit = pfm::INITIAL_WINDOW;
    auto take_replies = [&](bool wait) {
      auto m = wait ? out->receive_blocking() : out->try_receive();
      while (m) {
        const auto& c = (*m)->port_forward_channel();
        // Late updates of an earlier iteration's channel are not this one's credit.
        if (c.has_opened() && c.opened().channel_id() == id && c.opened().success())
          credit += c.opened().window() - pfm::INITIAL_WINDOW;
        if (c.has_window_update() && c.window_update().channel_id() == id) credit += c.window_update().add();
        m = out->try_receive();
      }
    };
    for (std::size_t sent = 0; sent < kTotal;) {
      if (credit < pfm::charge(chunk.size())) {
        take_replies(true);
        continue;
      }
      jqb::PortForwardChannel data;
      data.mutable_data()->set_channel_id(id);
      data.mutable_data()->set_data(chunk);
      dispatch(std::move(data));
      credit -= pfm::charge(chunk.size());
      sent += chunk.size();
      take_replies(false);
    }
    expected += kTotal;
    wait_received(sink, expected);
    jqb::PortForwardChannel close;
    close.mutable_close()->set_channel_id(id);
    dispatch(close);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  asio::post(io, [tunnel] { tunnel->stop(); });
  work.reset();
  runner.join();
}
BENCHMARK(BM_MuxChannel)->Unit(benchmark::kMillisecond)->UseRealTime();
