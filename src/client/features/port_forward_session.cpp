#include "client/features/port_forward_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <map>

#include "client/features/port_forward.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/log.h"

namespace client::port_forward_session {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Task;

namespace {

std::optional<std::int32_t> parse_i32(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

struct Inputs {
  Session session;
  std::string key, token;
  std::shared_ptr<port_forward::SessionShared> shared;
};

// One listener until it ends; its failure to listen is shown to the user.
Task<void> start_one_port_forward(Inputs in, std::int32_t local_port, std::string remote_host,
                                  std::int32_t remote_port, std::shared_ptr<CommandChannel> receiver) {
  port_forward::ListenArgs args{get_id(in.session.login_context()),
                                in.session.password(),
                                local_port,
                                in.session.clone(),
                                std::move(receiver),
                                in.key,
                                in.token,
                                std::move(remote_host),
                                remote_port,
                                in.shared};
  std::function<void(std::uint16_t)> on_bound;
  auto st = co_await port_forward::listen(std::move(args), std::move(on_bound));
  if (!st)
    in.session.msgbox("error", "Error", "Failed to listen on " + std::to_string(local_port) + ": " + st.error(), "");
  NV_INFO(port_forward::LOG_TARGET, "port forward (:{}) exit", local_port);
}

}  // namespace

std::int32_t parse_rdp_port(const std::string& text) { return parse_i32(text).value_or(3389); }

Task<void> run(Session session, std::shared_ptr<CommandChannel> channel, std::string key, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<port_forward::SessionShared>();
  shared->multiplex = cfg::LocalConfig::get_option("enable-port-forward-mux") != "N";
  Inputs in{session, key, token, shared};
  const auto lc = session.login_context();
  const ConnType kind = session.conn_type();
  if (kind == ConnType::RDP) {
    std::string port_text;
    lc->read([&](const LoginContext& c) {
      port_text = c.get_option("rdp_port");
      shared->rdp_username = c.get_option("rdp_username");
      shared->rdp_password = c.get_option("rdp_password");
    });
    const std::int32_t port = parse_rdp_port(port_text);
    NV_INFO(LOG_TARGET, "Remote rdp port: {}", port);
    co_await start_one_port_forward(in, 0, "", port, channel);
  } else if (!session.args().empty()) {
    const auto& args = session.args();
    const std::int32_t local_port = parse_i32(args[0]).value_or(0);
    const auto remote_port = args.size() == 3 ? parse_i32(args[2]) : std::nullopt;
    if (args.size() != 3 || local_port <= 0 || !remote_port || *remote_port <= 0) {
      session.msgbox("error", "Error", USAGE, "");
    } else {
      co_await start_one_port_forward(in, local_port, args[1], *remote_port, channel);
    }
  } else {
    std::vector<cfg::PortForward> saved;
    lc->read([&](const LoginContext& c) { saved = c.config.port_forwards; });
    for (const auto& pf : saved) channel->send(cmd::AddPortForward{pf.local_port, pf.remote_host, pf.remote_port});
    std::map<std::int32_t, std::shared_ptr<CommandChannel>> forwards;
    for (;;) {
      auto c = co_await channel->receive();
      if (!c || std::holds_alternative<cmd::Close>(*c)) {
        for (auto& [port, tx] : forwards) {
          tx->send(cmd::Close{});
          tx->close();
        }
        break;
      }
      if (auto* add = std::get_if<cmd::AddPortForward>(&*c)) {
        if (add->local_port <= 0 || add->remote_port <= 0) continue;
        auto tx = std::make_shared<CommandChannel>();
        if (auto old = forwards.find(add->local_port); old != forwards.end()) old->second->close();
        forwards[add->local_port] = tx;
        asio::co_spawn(ex, start_one_port_forward(in, add->local_port, add->remote_host, add->remote_port, tx),
                       asio::detached);
      } else if (auto* remove = std::get_if<cmd::RemovePortForward>(&*c)) {
        if (auto it = forwards.find(remove->local_port); it != forwards.end()) {
          it->second->send(cmd::Close{});
          it->second->close();
          forwards.erase(it);
        }
      } else {
        for (auto& [port, tx] : forwards) tx->send(*c);
      }
    }
  }
  co_await vexo_common::async_util::sleep_ms(100);
  // The session's runtime ends with the road: forwarding tasks, tunnels and
  // channels still running go with it.
  if (auto* io = ex.target<asio::io_context::executor_type>()) io->context().stop();
}

}  // namespace client::port_forward_session
