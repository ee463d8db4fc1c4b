#include "client/legs/peer_online.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/stream_messages.h"
#include "client/core/login.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace client {

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Task;
using vexo_common::stream::Stream;

vexo_common::Locked<std::shared_ptr<OnlineQueue>>& ONLINE_QUERY_SENDER() {
  static vexo_common::Locked<std::shared_ptr<OnlineQueue>> sender;
  return sender;
}

vexo_common::Status query_onlines(IdList ids) {
  // Under the sender's lock, so that two callers cannot both take the
  // waiting list; the worker only takes from the queue. When the worker took
  // it first, this list simply waits alone.
  return ONLINE_QUERY_SENDER().with([&](const std::shared_ptr<OnlineQueue>& queue) -> vexo_common::Status {
    if (!queue || queue->closed()) return Err("No tx_query_onlines");
    if (auto waiting = queue->try_receive()) {
      for (auto& id : ids)
        if (std::find(waiting->begin(), waiting->end(), id) == waiting->end()) waiting->push_back(std::move(id));
      ids = std::move(*waiting);
    }
    queue->send(std::move(ids));
    return vexo_common::Ok();
  });
}

Result<OnlineStates> split_online_states(const IdList& ids, const std::string& states) {
  const std::size_t need = (ids.size() + 7) / 8;
  if (states.size() < need)
    return Err("Invalid online response: expected at least " + std::to_string(need) + " state bytes, got " +
               std::to_string(states.size()));
  OnlineStates out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(states[i / 8]);
    const bool online = (byte >> (7 - i % 8)) & 1;
    (online ? out.onlines : out.offlines).push_back(ids[i]);
  }
  return out;
}

Task<Result<Stream>> create_online_stream(std::uint64_t connect_ms) {
  const ServerChoice choice = co_await choose_rendezvous_server(18000);
  const std::string& addr = choice.server;
  const std::size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos)
    co_return Err("Invalid server address: " + addr);
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    co_return Err("invalid port number: " + std::string(port_text));
  if (port == 0) co_return Err("Invalid server address: " + addr);
  co_return co_await connect_server(addr.substr(0, colon) + ":" + std::to_string(port - 1), connect_ms);
}

Task<Result<OnlineStates>> fetch_online_states(IdList ids, std::chrono::milliseconds limit, RendezvousTimings timings) {
  jqb::RendezvousMessage msg;
  auto* req = msg.mutable_online_request();
  req->set_id(vexo_common::config::Config::get_id());
  for (const auto& id : ids) req->add_peers(id);
  auto all_offline = [&ids] { return OnlineStates{{}, ids}; };

  auto stream = co_await create_online_stream(timings.connect_ms);
  if (!stream) {
    NV_DEBUG(PEER_ONLINE_TARGET, "Failed to create peers online stream, {}", stream.error());
    co_return all_offline();
  }
  auto sent = co_await vexo_common::stream::send_rendezvous(*stream, msg);
  if (!sent) {
    NV_DEBUG(PEER_ONLINE_TARGET, "Failed to send peers online states query, {}", sent.error());
    co_return all_offline();
  }
  for (int read = 0; read < 2; ++read) {
    auto answer = co_await next_server_message(*stream, timings.clock, timings.clock->now() + limit);
    if (!answer) co_return Err("Online stream receives None");
    if (answer->union_case() == jqb::RendezvousMessage::kOnlineResponse)
      co_return split_online_states(ids, answer->online_response().states());
  }
  co_return Err("Failed to query online states, no online response");
}

std::shared_ptr<OnlineQueue> install_online_queue() {
  auto queue = std::make_shared<OnlineQueue>();
  if (auto previous = ONLINE_QUERY_SENDER().exchange(queue)) previous->close();
  return queue;
}

Task<void> query_online_states(std::shared_ptr<LoginServices> services, RendezvousTimings timings) {
  co_await query_online_states(install_online_queue(), std::move(services), timings);
}

Task<void> query_online_states(std::shared_ptr<OnlineQueue> queue, std::shared_ptr<LoginServices> services,
                               RendezvousTimings timings) {
  for (;;) {
    auto ids = co_await queue->receive();
    if (!ids) co_return;
    auto states = co_await fetch_online_states(std::move(*ids), std::chrono::seconds(3), timings);
    if (!states) {
      NV_DEBUG(PEER_ONLINE_TARGET, "query onlines, {}", states.error());
      continue;
    }
    auto join = [](const IdList& l) {
      std::string s;
      for (const auto& id : l) s += (s.empty() ? "" : ",") + id;
      return s;
    };
    const nlohmann::json event = {
        {"name", "callback_query_onlines"}, {"onlines", join(states->onlines)}, {"offlines", join(states->offlines)}};
    if (services) services->push_global_event("main", event.dump());
  }
}

}  // namespace client
