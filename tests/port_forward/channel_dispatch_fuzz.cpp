// Fuzz target over the host's dispatch of a peer's port-forward channel
// messages: each input is a permission byte followed by frames (a length
// byte and the encoded PortForwardChannel), dispatched in order on one
// tunnel whose login target is 127.0.0.1:1 (nothing listens there). Stops on
// crashes and sanitizer reports, on more live channels than the limit, and
// on an answer that is not an Opened refusal, a Close or a window update.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "message.pb.h"
#include "server/features/port_forward_tunnel.h"

namespace {
// The connection's normal queue, kept for the checks; the tunnel sends
// nothing on the video queue.
class Kept final : public server::PeerSender {
 public:
  explicit Kept(std::shared_ptr<std::vector<jqb::Message>> sent) : sent_(std::move(sent)) {}
  void enqueue(server::SharedMessage msg) override { sent_->push_back(*msg); }
  void enqueue_video(server::SharedMessage) override { std::abort(); }

 private:
  std::shared_ptr<std::vector<jqb::Message>> sent_;
};

boost::asio::awaitable<void> dispatch(std::shared_ptr<server::features::HostTunnel> tunnel,
                                      std::vector<jqb::PortForwardChannel> frames) {
  for (const auto& f : frames) {
    co_await tunnel->on_message(f);
    if (tunnel->channel_count() > 256) std::abort();
  }
  tunnel->stop();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool permitted = data[0] & 1;
  std::vector<jqb::PortForwardChannel> frames;
  for (std::size_t pos = 1; pos < size;) {
    const std::size_t len = data[pos++];
    if (pos + len > size) break;
    jqb::PortForwardChannel m;
    if (m.ParseFromArray(data + pos, static_cast<int>(len))) frames.push_back(std::move(m));
    pos += len;
  }
  boost::asio::io_context io;
  auto sent = std::make_shared<std::vector<jqb::Message>>();
  const server::ConnHandle conn{1, std::make_shared<Kept>(sent)};
  server::PeerTunnels tunnels;
  auto tunnel = std::make_shared<server::features::HostTunnel>(
      "127.0.0.1:1", false, conn, [permitted] { return permitted; }, [&tunnels] { return tunnels.take("peer"); });
  boost::asio::co_spawn(io, dispatch(tunnel, std::move(frames)), boost::asio::detached);
  io.run();
  for (const auto& m : *sent) {
    if (!m.has_port_forward_channel()) std::abort();
    const auto& c = m.port_forward_channel();
    if (c.has_opened() && c.opened().success()) std::abort();
    if (c.has_data() || c.has_open()) std::abort();
  }
  return 0;
}
