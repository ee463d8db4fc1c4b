#include "whiteboard/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace whiteboard {

vexo_common::RwLocked<std::shared_ptr<EventLoopProxy>>& EVENT_LOOP_PROXY() {
  static auto* proxy = new vexo_common::RwLocked<std::shared_ptr<EventLoopProxy>>();
  return *proxy;
}

namespace server {

namespace asio = boost::asio;
using vexo_common::Task;

namespace {

void post_to_loop(WhiteboardMessage message) {
  EVENT_LOOP_PROXY().read([&](const std::shared_ptr<EventLoopProxy>& proxy) {
    if (!proxy) return;
    if (auto st = proxy->post(std::move(message)); !st) {
      NV_DEBUG(LOG_TARGET, "{}, {}:{}", st.error(), __FILE__, __LINE__);
    }
  });
}

Task<void> accept_loop(std::shared_ptr<ExitSignal> exit) {
  using namespace vexo_common::async_util::operators;
  auto listener = co_await ipc::new_listener(kChannelPostfix);
  if (!listener) {
    NV_ERROR(LOG_TARGET, "Failed to start whiteboard ipc server: {}", listener.error());
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto which = co_await (exit->receive() || listener->accept());
    if (which.index() == 0) {
      NV_INFO(LOG_TARGET, "Exiting IPC");
      co_return;
    }
    auto& accepted = std::get<1>(which);
    if (!accepted) {
      if (listener->ended()) {
        NV_ERROR(LOG_TARGET, "Failed to get whiteboard client");
        co_return;
      }
      NV_ERROR(LOG_TARGET, "Couldn't get whiteboard client: {}", accepted.error());
      continue;
    }
    NV_DEBUG(LOG_TARGET, "Got new connection");
    asio::co_spawn(executor, serve_channel_connection(std::move(*accepted)), asio::detached);
  }
}

}  // namespace

Task<void> serve_channel_connection(ipc::IpcConnection conn) {
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      NV_INFO(LOG_TARGET, "whiteboard ipc connection closed: {}", next.error());
      break;
    }
    if (!next->has_value()) {
      NV_INFO(LOG_TARGET, "whiteboard ipc connection closed");
      break;
    }
    auto* message = std::get_if<WhiteboardMessage>(&**next);
    if (!message) continue;  // another kind of message has no business here
    if (std::holds_alternative<custom_event::Exit>(message->event)) {
      NV_INFO(LOG_TARGET, "whiteboard ipc connection closed");
      break;
    }
    post_to_loop(std::move(*message));
  }
  post_to_loop(WhiteboardMessage{"", custom_event::Exit{}});
}

void run_channel_server(std::shared_ptr<ExitSignal> exit) {
  try {
    asio::io_context io(1);
    // The accept loop's end ends the runtime: connections still being read
    // are dropped with it.
    asio::co_spawn(io, accept_loop(std::move(exit)), [&io](std::exception_ptr) { io.stop(); });
    io.run();
  } catch (const std::exception& e) {
    NV_ERROR(LOG_TARGET, "Failed building the Runtime: {}", e.what());
  }
}

}  // namespace server
}  // namespace whiteboard
