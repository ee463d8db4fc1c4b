#include "server/features/port_forward_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "message.pb.h"
#include "vexo_common/async_util.h"
#include "vexo_common/cloexec_socket.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

namespace server::features {

namespace asio = boost::asio;
namespace pfm = ::port_forward_mux;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;

Task<Result<tcp::socket>> connect_target(std::string host, std::string port, server::PeerTunnels::Slot* slot) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(ec.message());
  // Each address in turn, as a ranged connect would, on sockets of our own
  // opening: Asio's are inherited by what the host starts.
  boost::system::error_code last = asio::error::not_found;
  for (const auto& entry : results) {
    tcp::socket socket(ex);
    if (last = vexo_common::cloexec::open(socket, entry.endpoint().protocol()); last) continue;
    if (slot) {
      const tcp::endpoint any(entry.endpoint().protocol() == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                        : asio::ip::address(asio::ip::address_v4::any()),
                              0);
      if (socket.bind(any, last); last) continue;
      slot->set_local_end(vexo_common::address_of(socket.local_endpoint(last)));
    }
    auto [ec2] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (!ec2) {
      if (slot) {
        boost::system::error_code ec3;
        const auto local = socket.local_endpoint(ec3);
        if (!ec3) slot->set_local_end(vexo_common::address_of(local));
      }
      co_return std::move(socket);
    }
    last = ec2;
  }
  co_return Err(last.message());
}

std::string normalized_target(const std::string& host, std::int32_t port) {
  if (host == "RDP" && port == 0) return "localhost:3389";
  return (host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port);
}

// The connection's outgoing queue; refused once the tunnel has stopped.
class HostTunnel::ConnWriter final : public pfm::ChannelWriter {
 public:
  explicit ConnWriter(ConnHandle conn) : conn_(std::move(conn)) {}
  Task<vexo_common::Status> send(jqb::Message msg) override { co_return push_update(std::move(msg)); }
  vexo_common::Status push_update(jqb::Message msg) override {
    if (closed_.load() || !conn_.sender) return Err("connection writer gone");
    conn_.send(std::make_shared<const jqb::Message>(std::move(msg)));
    return vexo_common::Ok();
  }
  bool try_send(jqb::Message& msg) override {
    if (closed_.load() || !conn_.sender) return false;
    conn_.send(std::make_shared<const jqb::Message>(std::move(msg)));
    return true;
  }
  void close() { closed_.store(true); }

 private:
  ConnHandle conn_;
  std::atomic<bool> closed_{false};
};

namespace {

// Connects a new channel to the target while keeping what the peer sends
// meanwhile (at most INITIAL_WINDOW charged bytes), then runs it.
// The channel holds `slot` among its peer's tunnels until it ends.
Task<void> connect_step(std::int32_t id, std::string target, bool is_rdp, std::uint64_t limit_ms,
                        std::shared_ptr<pfm::EventQueue> events, std::shared_ptr<pfm::SendWindow> send,
                        std::shared_ptr<pfm::RecvWindow> recv, std::shared_ptr<pfm::ChannelWriter> writer,
                        std::shared_ptr<pfm::StopSignal> tunnel_stop, std::shared_ptr<pfm::InlineSink> sink,
                        server::PeerTunnels::Slot slot) {
  std::vector<std::shared_ptr<const std::string>> early;
  std::uint64_t early_total = 0;
  // 1: too much early data, 2: a violation, 3: closed or refused.
  auto collect = [&]() -> Task<int> {
    for (;;) {
      auto ev = co_await events->receive();
      if (!ev) co_return 3;
      if (ev->kind == pfm::ChannelEvent::Kind::Data) {
        early_total += pfm::charge(ev->bytes->size());
        if (early_total > pfm::INITIAL_WINDOW) {
          NV_WARN_THROTTLED(vexo_common::log::shared_throttle(), pfm::LOG_TARGET, "port forward channel {} sent more than INITIAL_WINDOW before opened", id);
          co_return 1;
        }
        early.push_back(ev->bytes);
      } else if (ev->kind == pfm::ChannelEvent::Kind::Violation) {
        co_return 2;
      } else {
        co_return 3;
      }
    }
  };
  const auto colon = target.rfind(':');
  auto connect = connect_target(target.substr(0, colon), target.substr(colon + 1), &slot);
  auto r = co_await (vexo_common::async_util::run_with_timeout<tcp::socket>(limit_ms, std::move(connect)) ||
                     collect() || tunnel_stop->ready());
  if (r.index() == 2) {
    events->close();
    co_return;
  }
  if (r.index() == 1) {
    events->close();
    if (std::get<1>(r) != 3) {
      auto st = co_await writer->send(pfm::close_message(id));
      if (!st) NV_DEBUG(TUNNEL_LOG_TARGET, "port forward channel {} close not sent: {}", id, st.error());
    }
    co_return;
  }
  auto& connected = std::get<0>(r);
  if (!connected) {
    events->close();
    NV_DEBUG(TUNNEL_LOG_TARGET, "port forward channel {} connect {} failed: {}", id, target, connected.error());
    // Built before the await: g++ 12 frees the temporaries of a conditional
    // inside a co_await expression twice.
    const std::string shown = is_rdp ? std::string("RDP") : target;
    jqb::Message refusal =
        pfm::opened_message(id, false, "Failed to access remote " + shown + ". Please make sure it is reachable/open.");
    auto st = co_await writer->send(std::move(refusal));
    (void)st;
    co_return;
  }
  {
    std::lock_guard lk(recv->mu);
    recv->allowance = pfm::saturating_add(recv->allowance, pfm::MAX_WINDOW - pfm::INITIAL_WINDOW);
  }
  if (!co_await writer->send(pfm::opened_message(id, true, ""))) {
    events->close();
    co_return;
  }
  co_await pfm::handle_channel(std::move(*connected), "", id, writer, tunnel_stop, send, recv, events,
                               std::move(early), std::move(sink));
}

}  // namespace

HostTunnel::HostTunnel(std::string target, bool is_rdp, ConnHandle conn, std::function<bool()> tunnel_permission,
                       std::function<std::optional<server::PeerTunnels::Slot>()> take_slot,
                       std::uint64_t connect_limit_ms)
    : target_(std::move(target)),
      is_rdp_(is_rdp),
      tunnel_permission_(std::move(tunnel_permission)),
      take_slot_(std::move(take_slot)),
      connect_limit_ms_(connect_limit_ms),
      writer_(std::make_shared<ConnWriter>(std::move(conn))),
      stop_(std::make_shared<pfm::StopSignal>()) {}

HostTunnel::~HostTunnel() { stop(); }

void HostTunnel::stop() {
  table_.clear();
  stop_->close();
  writer_->close();
}

Task<void> HostTunnel::on_message(jqb::PortForwardChannel msg) {
  if (!executor_) executor_ = co_await asio::this_coro::executor;
  switch (msg.union_case()) {
    case jqb::PortForwardChannel::kOpen:
      on_open(msg.open());
      break;
    case jqb::PortForwardChannel::kOpened:
      NV_DEBUG(TUNNEL_LOG_TARGET, "ignoring opened for channel {} on the controlled side", msg.opened().channel_id());
      break;
    case jqb::PortForwardChannel::kData:
      pfm::receive_data(table_, *msg.mutable_data(), TUNNEL_LOG_TARGET, writer_.get());
      break;
    case jqb::PortForwardChannel::kClose: {
      auto it = table_.find(msg.close().channel_id());
      if (it == table_.end()) {
        NV_DEBUG(TUNNEL_LOG_TARGET, "port forward close for unknown channel {}", msg.close().channel_id());
        break;
      }
      auto entry = std::move(it->second);
      table_.erase(it);
      entry.events.push(pfm::ChannelEvent::close());
      break;
    }
    case jqb::PortForwardChannel::kWindowUpdate: {
      auto it = table_.find(msg.window_update().channel_id());
      if (it == table_.end()) {
        NV_DEBUG(TUNNEL_LOG_TARGET, "port forward window update for unknown channel {}", msg.window_update().channel_id());
        break;
      }
      it->second.send->grant(msg.window_update().add());
      break;
    }
    default:
      break;
  }
}

void HostTunnel::on_data(std::int32_t channel_id, std::string_view bytes) {
  pfm::receive_data(table_, channel_id, bytes, nullptr, TUNNEL_LOG_TARGET, writer_.get());
}

void HostTunnel::on_open(const jqb::PortForwardOpen& open) {
  const std::int32_t id = open.channel_id();
  if (!table_.empty()) std::erase_if(table_, [](const auto& kv) { return kv.second.events.closed(); });
  auto refuse = [&](const std::string& why) { (void)writer_->push_update(pfm::opened_message(id, false, why)); };
  if (!tunnel_permission_()) return refuse("No permission of IP tunneling");
  if (table_.size() >= pfm::MAX_CHANNELS) return refuse("Too many port forward channels");
  if (table_.count(id)) {
    NV_DEBUG(TUNNEL_LOG_TARGET, "ignoring open for live channel {}", id);
    return;
  }
  const std::string requested = normalized_target(open.host(), open.port());
  if (requested != target_) {
    NV_WARN_THROTTLED(vexo_common::log::shared_throttle(), TUNNEL_LOG_TARGET, "port forward channel {} asked for {} on a tunnel logged in for {}", id, requested, target_);
    return refuse("Port forward target not authorized");
  }
  auto slot = take_slot_();
  if (!slot) return refuse(TOO_MANY_TUNNELS);
  const std::uint32_t window = std::clamp(open.window(), pfm::INITIAL_WINDOW, pfm::MAX_WINDOW);
  auto events = std::make_shared<pfm::EventQueue>();
  auto send = std::make_shared<pfm::SendWindow>(window);
  auto recv = std::make_shared<pfm::RecvWindow>(pfm::INITIAL_WINDOW);
  // The channel runs on this connection's strand, as the dispatch does: its
  // chunks may be written to the target straight from the dispatch.
  auto sink = std::make_shared<pfm::InlineSink>();
  table_.emplace(id, pfm::ChannelEntry{pfm::EventSender(events), send, recv, false, sink});
  asio::co_spawn(*executor_,
                 connect_step(id, target_, is_rdp_, connect_limit_ms_, events, send, recv, writer_, stop_,
                              std::move(sink), std::move(*slot)),
                 asio::detached);
}

}  // namespace server::features
