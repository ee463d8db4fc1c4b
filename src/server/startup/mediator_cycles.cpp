#include "server/startup/mediator_cycles.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/nat_test.h"
#include "common/process.h"
#include "lan/lan.h"

#include "message.pb.h"
#include "scrap/common/aomcodec.h"
#include "server/services/audio_service.h"
#include "server/startup/direct_server.h"
#include "vexo_common/tls.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"
#include "vexo_common/thread.h"
#include "ipc/server.h"  // ipc::ServerOptionsSnapshot

namespace server {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
using vexo_common::Ok;
using vexo_common::Status;
using vexo_common::Task;
using namespace std::chrono_literals;

std::atomic<bool>& MEDIATOR_EXIT() {
  static std::atomic<bool> v{false};
  return v;
}

std::atomic<bool>& MEDIATOR_RESTART() {
  static std::atomic<bool> v{false};
  return v;
}

vexo_common::Notify& MEDIATOR_RESTART_NOTIFY() {
  static vexo_common::Notify v;
  return v;
}

vexo_common::Locked<bool>& INSTALLING_SERVICE() {
  static vexo_common::Locked<bool> v;
  return v;
}

vexo_common::Locked<std::string>& PK_MISMATCH_HOST() {
  static vexo_common::Locked<std::string> v;
  return v;
}

void restart_mediators() {
  NV_INFO(MEDIATOR_LOG_TARGET, "server restart");
  MEDIATOR_EXIT().store(true);
  MEDIATOR_RESTART().store(true);
  MEDIATOR_RESTART_NOTIFY().notify_waiters();
}

std::atomic<bool>& AUDIO_RESTART_FLAG() { return media::audio_capture::restart_flag(); }

std::atomic<bool>& SERVER_REQUIRES_DEPLOYMENT() {
  static std::atomic<bool> v{false};
  return v;
}

void apply_server_options_change(const ipc::ServerOptionsSnapshot& before) {
  auto opt = [](const char* key) { return cfg::Config::get_option(key); };
  const bool tls_changed = opt("allow-insecure-tls-fallback") != before.allow_insecure_tls_fallback;
  const bool restart = tls_changed || opt("stop-service") != before.stop_service ||
                       cfg::Config::get_rendezvous_servers() != before.rendezvous_servers ||
                       opt("allow-websocket") != before.allow_websocket || opt("disable-udp") != before.disable_udp ||
                       opt("api-server") != before.api_server;
  if (tls_changed) vexo_common::tls::reset_tls_cache();
  if (restart) restart_mediators();
  if (opt("audio-input") != before.audio_input) {
    NV_INFO("libnorvalis::server::audio_service", "restart the audio service, freezing now...");
    AUDIO_RESTART_FLAG().store(true);
  }
  if (const std::string v = opt("voice-call-input"); v != before.voice_call_input) {
    audio_service::set_voice_call_input_device(v, true);
  }
}

namespace {
vexo_common::Locked<MediatorBody>& MEDIATOR_BODY() {
  static vexo_common::Locked<MediatorBody> v{MediatorBody(wait_for_mediator_exit)};
  return v;
}
}  // namespace

void set_mediator_body(MediatorBody body) { MEDIATOR_BODY().set(std::move(body)); }

MediatorBody mediator_body() { return MEDIATOR_BODY().get(); }

Task<Status> wait_for_mediator_exit(ServerPtr server, std::string host) {
  (void)server;
  (void)host;
  auto ex = co_await asio::this_coro::executor;
  using namespace vexo_common::async_util::operators;
  for (;;) {
    auto waiter = MEDIATOR_RESTART_NOTIFY().register_waiter(ex);
    if (MEDIATOR_EXIT().load()) co_return Ok();
    // The mediators of the cycle wake the waiters when one of them ends; the
    // look once a second only covers a flag set from elsewhere without one.
    co_await (waiter.wait() || vexo_common::sleep(vexo_common::system_clock(), 1s));
  }
}

Task<void> run_mediator_task(ServerPtr server, std::shared_ptr<MediatorTimeout> timeout, std::string host,
                             MediatorBody body, std::shared_ptr<vexo_common::log::ChangeNote> unreachable) {
  const std::shared_ptr<HostContext> context = server->read([](const Server& s) { return s.host; });
  Status st = co_await body(std::move(server), host);
  if (context) context->rendezvous_unreached.set(st.is(vexo_common::ErrorKind::Unreachable) ? host + ": " + st.error()
                                                                                          : std::string());
  if (st.is(vexo_common::ErrorKind::Unreachable)) {
    // A server out of reach stays so for many cycles (no name server, no
    // route): said when that starts or changes, not every 18 s.
    if (unreachable->changed(host, st.error())) {
      NV_WARN(MEDIATOR_LOG_TARGET, "rendezvous mediator error: {}", st.error());
    } else {
      NV_DEBUG(MEDIATOR_LOG_TARGET, "rendezvous mediator error: {}", st.error());
    }
  } else {
    unreachable->clear(host);
    if (!st) NV_ERROR(MEDIATOR_LOG_TARGET, "rendezvous mediator error: {}", st.error());
  }
  if (st.os_error() == MEDIATOR_CONNECTION_RESET_ERROR || st.os_error() == MEDIATOR_HOST_NOT_FOUND_ERROR) {
    timeout->set(MEDIATOR_SHORT_TIMEOUT_MS);
  }
  MEDIATOR_EXIT().store(true);
  // The other mediators of the cycle end with this one.
  MEDIATOR_RESTART_NOTIFY().notify_waiters();
}

CyclePause pause_after_cycle(bool restart_requested, std::uint64_t elapsed_ms, std::uint64_t timeout_ms) {
  if (restart_requested) return {CyclePause::Kind::Restart, std::chrono::seconds(0)};
  if (elapsed_ms >= timeout_ms) return {CyclePause::Kind::Immediate, std::chrono::seconds(0)};
  return {CyclePause::Kind::Wait, std::chrono::seconds((timeout_ms - elapsed_ms) / 1000)};
}

namespace {

bool service_stopped_or_installing() {
  if (cfg::Config::get_option("stop-service") == "Y") return true;
  return INSTALLING_SERVICE().get();
}

// Every live connection is told that the service stops.
void queue_stop_service(const ServerPtr& server) {
  auto msg = std::make_shared<jqb::Message>();
  msg->mutable_misc()->set_stop_service(true);
  std::unique_lock lk(server->lock);
  for (auto& [id, conn] : server->value.connections) {
    conn.send(msg);
  }
}

}  // namespace

Task<CycleEnd> run_mediator_cycle(ServerPtr server, MediatorBody body,
                                  std::shared_ptr<vexo_common::log::ChangeNote> unreachable) {
  auto ex = co_await asio::this_coro::executor;
  const auto clock = vexo_common::system_clock();
  auto timeout = std::make_shared<MediatorTimeout>(MEDIATOR_TIMEOUT_MS);
  const auto start = clock->now();

  // The flags are cleared at the start of every cycle, also while the
  // service is stopped: a restart request left over from stopping it would
  // otherwise end every following cycle after 33 ms for as long as it stays
  // stopped.
  MEDIATOR_EXIT().store(false);
  MEDIATOR_RESTART().store(false);
  PK_MISMATCH_HOST().set(std::string());

  if (!service_stopped_or_installing()) {
    const std::vector<std::string> servers = cfg::Config::get_rendezvous_servers();
    if (!servers.empty()) {
      // One item a server whose task has ended; the cycle waits for all.
      auto done = std::make_shared<vexo_common::Channel<bool>>();
      for (const auto& host : servers) {
        asio::co_spawn(vexo_common::async_util::own_strand(ex), run_mediator_task(server, timeout, host, body, unreachable),
                       [done](std::exception_ptr) { (void)done->send(true); });
      }
      for (std::size_t i = 0; i < servers.size(); ++i) {
        (void)co_await done->receive();
      }
    }
  } else {
    queue_stop_service(server);
  }

  cfg::Config::reset_online();

  CycleEnd end;
  end.waiter.emplace(MEDIATOR_RESTART_NOTIFY().register_waiter(ex));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
  end.pause = pause_after_cycle(MEDIATOR_RESTART().load(), static_cast<std::uint64_t>(elapsed), timeout->get());
  co_return end;
}

Task<void> wait_cycle_pause(CycleEnd end) {
  using namespace vexo_common::async_util::operators;
  const auto clock = vexo_common::system_clock();
  switch (end.pause.kind) {
    case CyclePause::Kind::Restart:
      co_await vexo_common::sleep(clock, std::chrono::milliseconds(MEDIATOR_RESTART_PAUSE_MS));
      break;
    case CyclePause::Kind::Immediate:
      break;
    case CyclePause::Kind::Wait:
      co_await (end.waiter->wait() || vexo_common::sleep(clock, end.pause.wait));
      break;
  }
}

// ---- background services and the cycles ---------------------------------------------

BackgroundServices start_background_services(const asio::any_io_executor& executor, std::shared_ptr<HostContext> host) {
  host->start_child_reaper();
  ServerPtr server = Server::create(std::move(host));
  // While the service is stopped no mediator measures the servers.
  if (cfg::Config::get_option("stop-service") == "Y") common::test_rendezvous_server();
  asio::co_spawn(asio::make_strand(executor), run_direct_server(server), asio::detached);
  // An installed program answers the LAN's pings; one run from where it was
  // built (a developer's build) stays off the network.
  vexo_common::Thread lan_listener;
  if (common::is_installed()) {
    lan_listener = lan::spawn_lan_listener();
  } else {
    NV_INFO("libnorvalis::lan", "LAN discovery does not answer: this build is not installed");
  }
  // Whether AV1 is fast enough here to be the default codec: measured once,
  // while no verdict is stored.
  scrap::aom::test_av1();
  return BackgroundServices{std::move(server), std::move(lan_listener)};
}

Task<void> run_mediator_cycles(std::shared_ptr<HostContext> host) {
  // The punch decides by the NAT type these tests store.
  common::start_nat_tests();
  // The account-sync channel joins here when its subsystem exists.
  if (is_outgoing_only()) {
    for (;;) co_await vexo_common::sleep(vexo_common::system_clock(), 1s);
  }
  // Held by the cycles, which never end: the listeners go with the process.
  auto background = start_background_services(co_await asio::this_coro::executor, std::move(host));
  const ServerPtr server = background.server;
  const auto unreachable = std::make_shared<vexo_common::log::ChangeNote>();
  for (;;) {
    CycleEnd end = co_await run_mediator_cycle(server, mediator_body(), unreachable);
    co_await wait_cycle_pause(std::move(end));
  }
}

}  // namespace server
