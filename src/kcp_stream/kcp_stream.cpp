#include "kcp_stream/kcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "common/public_ipv6.h"
#include "kcp/stream.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/notify.h"
#include "vexo_common/tcp.h"
#include "vexo_common/clock.h"

namespace kcp_stream {

namespace asio = boost::asio;
using asio::ip::udp;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;

namespace {

constexpr std::string_view kKcpStreamTarget = "libnorvalis::kcp_stream";
constexpr std::string_view kClientTarget = "libnorvalis::client";

vexo_common::config::LogThrottle& send_errors() {
  static vexo_common::config::LogThrottle t(std::chrono::seconds(5));
  return t;
}
vexo_common::config::LogThrottle& recv_errors() {
  static vexo_common::config::LogThrottle t(std::chrono::seconds(5));
  return t;
}

void stop_io(const std::shared_ptr<KcpStopHandle::Signal>& signal);

// The KCP byte stream together with the endpoint it belongs to: the
// endpoint (and its conversation) lives exactly as long as the stream.
class EndpointStream final : public vexo_common::tcp::ByteStream {
 public:
  EndpointStream(std::unique_ptr<kcp::KcpEndpoint> endpoint, std::unique_ptr<kcp::KcpStream> stream,
                 std::shared_ptr<KcpStopHandle::Signal> io_stop)
      : io_stop_(std::move(io_stop)), endpoint_(std::move(endpoint)), stream_(std::move(stream)) {}
  // The io loop ends with the stream (after the stream and its endpoint).
  ~EndpointStream() override {
    stream_.reset();
    endpoint_.reset();
    stop_io(io_stop_);
  }
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return stream_->read_some(buf); }
  Task<vexo_common::Status> write_all(std::span<const std::uint8_t> buf) override { return stream_->write_all(buf); }
  std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> buf) override {
    return stream_->try_read_some(buf);
  }
  Result<vexo_common::SocketAddr> peer_addr() const override { return stream_->peer_addr(); }
  void close() override { stream_->close(); }

 private:
  std::shared_ptr<KcpStopHandle::Signal> io_stop_;
  std::unique_ptr<kcp::KcpEndpoint> endpoint_;
  std::unique_ptr<kcp::KcpStream> stream_;
};

std::unique_ptr<kcp::KcpEndpoint> make_endpoint() {
  auto ep = std::make_unique<kcp::KcpEndpoint>();
  if (congestion_control_allowed()) ep->set_config_factory(profile_factory(true));
  return ep;
}

Result<vexo_common::stream::Stream> frame(std::unique_ptr<kcp::KcpEndpoint> ep, const kcp::ConnId& id,
                                          const udp::socket& socket, std::shared_ptr<KcpStopHandle::Signal> io_stop) {
  auto bytes = kcp::KcpStream::open(*ep, id);
  if (!bytes) {
    stop_io(io_stop);
    return Err("Failed to create KcpStream");
  }
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) bytes->set_peer_addr(vexo_common::address_of(peer));
  auto local = socket.local_endpoint(ec);
  vexo_common::SocketAddr local_addr = ec ? vexo_common::SocketAddr() : vexo_common::address_of(local);
  return vexo_common::stream::Stream(std::make_unique<vexo_common::tcp::FramedStream>(
      std::make_unique<EndpointStream>(std::move(ep), std::move(bytes), std::move(io_stop)), local_addr));
}

std::string error_text(const kcp::KcpError& e) {
  return e.kind == kcp::KcpErrorKind::Other ? e.message : e.text();
}

}  // namespace

struct KcpStopHandle::Signal {
  std::atomic<bool> fired{false};
  vexo_common::Notify notify;
};

KcpStopHandle::KcpStopHandle() : signal_(std::make_shared<Signal>()) {}
KcpStopHandle::KcpStopHandle(KcpStopHandle&& o) noexcept : signal_(std::move(o.signal_)) {}
KcpStopHandle& KcpStopHandle::operator=(KcpStopHandle&& o) noexcept {
  if (this != &o) {
    fire();
    signal_ = std::move(o.signal_);
  }
  return *this;
}
KcpStopHandle::~KcpStopHandle() { fire(); }
void KcpStopHandle::fire() { stop_io(signal_); }

namespace {
void stop_io(const std::shared_ptr<KcpStopHandle::Signal>& signal) {
  if (!signal) return;
  signal->fired = true;
  signal->notify.notify_waiters();
}
}  // namespace

bool congestion_control_allowed() { return vexo_common::config::Config::get_option("allow-kcp-congestion-control") == "Y"; }

kcp::ConfigFactory profile_factory(bool congestion_control) {
  return congestion_control ? kcp::ConfigFactory(kcp::congestion_control_config) : kcp::ConfigFactory(kcp::default_config);
}

namespace {

Task<void> io_receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> input) {
  std::vector<std::uint8_t> buf(kRecvBuffer);
  for (;;) {
    auto [ec, n] = co_await socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      auto [emit, count] = recv_errors().tick();
      if (emit) NV_DEBUG(kKcpStreamTarget, "KCP recv error x{} (treated as loss), last: {}", count, ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (n < kMinDatagram) continue;
    if (auto packet = kcp::KcpPacket::from_datagram(std::span(buf.data(), n))) {
      const bool queued = co_await input->send_async(std::move(*packet)) == vexo_common::SendResult::Sent;
      (void)queued;  // a closed endpoint drops it
    }
  }
}

Task<void> io_send(std::shared_ptr<udp::socket> socket, std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> output) {
  for (;;) {
    auto packet = co_await output->receive();
    if (!packet) break;
    auto [ec, n] = co_await socket->async_send(asio::buffer(packet->bytes()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      auto [emit, count] = send_errors().tick();
      if (emit) NV_DEBUG(kKcpStreamTarget, "KCP send error x{} (treated as loss), last: {}", count, ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // The output channel is closed: nothing more to send; keep receiving until
  // stopped.
  vexo_common::Notify never;
  auto w = never.register_waiter(co_await asio::this_coro::executor);
  co_await w.wait();
}

Task<void> wait_stop(std::shared_ptr<KcpStopHandle::Signal> stop) {
  auto w = stop->notify.register_waiter(co_await asio::this_coro::executor);
  while (!stop->fired) co_await w.wait();
}

Task<void> kcp_io_loop(std::shared_ptr<udp::socket> socket, std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> output,
                       std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> input,
                       std::shared_ptr<KcpStopHandle::Signal> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (wait_stop(stop) || (io_receive(socket, input) && io_send(socket, output)));
  if (r.index() == 0)
    NV_DEBUG(kKcpStreamTarget, "KCP io loop received stop signal");
  else
    NV_DEBUG(kKcpStreamTarget, "KCP endpoint input closed");
}

}  // namespace

void spawn_kcp_io_loop(const asio::any_io_executor& ex, std::shared_ptr<udp::socket> socket,
                       std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> output,
                       std::shared_ptr<vexo_common::Channel<kcp::KcpPacket>> input,
                       std::shared_ptr<KcpStopHandle::Signal> stop) {
  asio::co_spawn(ex, kcp_io_loop(std::move(socket), std::move(output), std::move(input), std::move(stop)),
                 asio::detached);
}

namespace {

// Runs `t` on `strand` and waits for it there. Every KCP wait that may lose
// a select (the io loop's stop, the handshake's time-outs) then runs on one
// strand with the wake-ups of its own endpoint's side, never on two threads
// at once with the cancellation of the same wait.
template <class T>
Task<T> on_strand(asio::any_io_executor strand, Task<T> t) {
  // Through an optional: the result types here have no empty state.
  auto r = co_await asio::co_spawn(
      strand, [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); }(std::move(t)),
      asio::use_awaitable);
  co_return std::move(*r);
}

Task<Result<KcpLeg>> connect_here(std::shared_ptr<udp::socket> socket, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = make_endpoint();
  ep->run(ex);
  auto output = ep->take_output_receiver();
  if (!output) co_return Err("Failed to get output receiver");
  KcpStopHandle stop;
  spawn_kcp_io_loop(ex, socket, output, ep->input_sender(), stop.signal());
  auto r = co_await ep->connect(timeout, {});
  if (!r) co_return Err(error_text(r.error));
  LastHeard last_heard = ep->last_packet_reader(*r.id);
  auto stream = frame(std::move(ep), *r.id, *socket, stop.release());
  if (!stream) co_return stream.err();
  // The stream owns its io loop's stop from here; the leg's own handle is spare.
  co_return KcpLeg{std::move(*stream), KcpStopHandle(), std::move(last_heard)};
}

Task<Result<KcpLeg>> accept_here(std::shared_ptr<udp::socket> socket,
                                 std::optional<std::vector<std::uint8_t>> first, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = make_endpoint();
  ep->run(ex);
  auto output = ep->take_output_receiver();
  if (!output) co_return Err("Failed to get output receiver");
  KcpStopHandle stop;
  if (first && first->size() >= kMinDatagram) {
    auto packet = kcp::KcpPacket::from_datagram(*first);
    const bool queued = co_await ep->input_sender()->send_async(std::move(*packet)) == vexo_common::SendResult::Sent;
    if (!queued) co_return Err("send first packet failed");
  }
  spawn_kcp_io_loop(ex, socket, output, ep->input_sender(), stop.signal());
  auto accepted = co_await vexo_common::async_util::run_with_timeout<kcp::ConnId>(
      static_cast<std::uint64_t>(timeout.count()),
      [](kcp::KcpEndpoint& ep) -> Task<Result<kcp::ConnId>> {
        auto r = co_await ep.accept();
        if (!r) co_return Err(error_text(r.error));
        co_return *r.id;
      }(*ep));
  if (!accepted) co_return accepted.err();
  LastHeard last_heard = ep->last_packet_reader(*accepted);
  auto stream = frame(std::move(ep), *accepted, *socket, stop.release());
  if (!stream) co_return stream.err();
  // The stream owns its io loop's stop from here; the leg's own handle is spare.
  co_return KcpLeg{std::move(*stream), KcpStopHandle(), std::move(last_heard)};
}

}  // namespace

Task<Result<KcpLeg>> connect(std::shared_ptr<udp::socket> socket, std::chrono::milliseconds timeout) {
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_return co_await on_strand(strand, connect_here(std::move(socket), timeout));
}

Task<Result<KcpLeg>> accept(std::shared_ptr<udp::socket> socket, std::optional<std::vector<std::uint8_t>> first,
                            std::chrono::milliseconds timeout) {
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_return co_await on_strand(strand, accept_here(std::move(socket), std::move(first), timeout));
}

Task<Result<LabelledLeg>> connect_kcp_leg(std::string label, std::shared_ptr<udp::socket> socket,
                                          std::uint64_t timeout_ms) {
  auto confirmed = co_await common::confirm_udp_punch(socket, false);
  if (!confirmed) {
    NV_DEBUG(kClientTarget, "{}", confirmed.error());
    co_return confirmed.err();
  }
  auto leg = co_await connect(std::move(socket), std::chrono::milliseconds(timeout_ms));
  if (!leg) {
    NV_DEBUG(kClientTarget, "Failed to connect KCP stream: {}", leg.error());
    co_return leg.err();
  }
  co_return LabelledLeg{std::move(label), std::move(*leg)};
}

namespace {

Task<vexo_common::Status> run_kcp_listener_here(AcceptSession session, std::shared_ptr<udp::socket> socket,
                                                vexo_common::SocketAddr peer,
                                                std::chrono::milliseconds accept_timeout) {
  const auto start = vexo_common::system_clock()->now();
  auto fail = [&](const std::string& error) -> vexo_common::Status {
    boost::system::error_code ec;
    auto local = socket->local_endpoint(ec);
    std::string local_text = ec ? ec.message() : vexo_common::address_of(local).to_string();
    const double elapsed = std::chrono::duration<double>(vexo_common::system_clock()->now() - start).count();
    return Err(fmt::format("Stop listening on {} for remote {} with KCP, {:.3f}s elapsed: {}", local_text,
                           peer.to_string(), elapsed, error));
  };
  boost::system::error_code ec;
  socket->connect(vexo_common::endpoint_of<udp::endpoint>(peer), ec);
  if (ec) co_return fail(ec.message());
  auto confirmed = co_await common::confirm_udp_punch(socket, true);
  if (!confirmed) co_return fail(confirmed.error());
  auto leg = co_await accept_here(socket, std::move(confirmed->peer_data), accept_timeout);
  if (!leg) co_return fail(leg.error());
  auto st = co_await session(std::move(leg->stream), peer);
  if (!st) co_return fail(st.error());
  co_return vexo_common::Ok();
}

}  // namespace

Task<vexo_common::Status> run_kcp_listener(AcceptSession session, std::shared_ptr<udp::socket> socket,
                                           vexo_common::SocketAddr peer, std::chrono::milliseconds accept_timeout) {
  // The listener, the endpoint's io loop and the session on the stream take
  // turns on one strand of their own.
  auto strand = vexo_common::async_util::own_strand(co_await asio::this_coro::executor);
  co_return co_await on_strand(strand, run_kcp_listener_here(std::move(session), std::move(socket), std::move(peer),
                                                             accept_timeout));
}

}  // namespace kcp_stream
