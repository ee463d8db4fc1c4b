#include "ui_interface/status.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/channel.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "ui_interface/options.h"
#include "vexo_common/async_util.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/loop_thread.h"
#include "vexo_common/log.h"

namespace ui_interface {

namespace asio = boost::asio;
using vexo_common::Task;
using namespace vexo_common::async_util::operators;

namespace {

constexpr std::uint64_t kConnectTimeoutMs = 1000;
constexpr auto kTickPeriod = std::chrono::milliseconds(1000);
// A tick closer than this to the last one sent is dropped (no burst after a
// suspension).
constexpr auto kMinTickGap = std::chrono::milliseconds(900);

// One item of the thread's inbox: a message to forward, or none for a tick.
using Item = std::optional<ipc::Data>;

// The status thread's inbox (the sender side of the UI status link).
vexo_common::Channel<Item>& UI_STATUS_SENDER() {
  static vexo_common::Channel<Item> ch;
  return ch;
}

struct LoopState {
  std::int64_t mouse_time = 0;
  std::uint64_t video_conn_count = 0;
  std::string direct_server_error;
  std::string rendezvous_unreached;
  bool is_cm = false;
};

void handle_answer(LoopState& st, ipc::Data& d) {
  namespace data = ipc::data;
  if (auto* m = std::get_if<data::MouseMoveTime>(&d)) {
    st.mouse_time = m->value;
    UI_STATUS().with([&](UiStatus& s) { s.mouse_time = m->value; });
  } else if (auto* o = std::get_if<data::OnlineStatus>(&d)) {
    if (!o->value) return;
    const std::int64_t state = o->value->first;
    UI_STATUS().set(UiStatus{state > 0 ? 1 : static_cast<std::int32_t>(state), st.mouse_time, st.video_conn_count,
                             true, st.direct_server_error, st.rendezvous_unreached});
  } else if (auto* c = std::get_if<data::Config>(&d)) {
    if (c->value && c->name == "temporary-password") UI_TEMPORARY_PASSWORD().set(*c->value);
    if (ipc::config_item(c->name) == ipc::ConfigItem::DirectServerState) {
      const auto state = c->value ? ipc::parse_direct_server_state(*c->value) : std::nullopt;
      st.direct_server_error = state ? ipc::direct_server_failure_text(*state) : std::string();
      UI_STATUS().with([&](UiStatus& s) { s.direct_server_error = st.direct_server_error; });
    }
    if (ipc::config_item(c->name) == ipc::ConfigItem::RendezvousUnreached) {
      st.rendezvous_unreached = c->value.value_or(std::string());
      UI_STATUS().with([&](UiStatus& s) { s.rendezvous_unreached = st.rendezvous_unreached; });
    }
  } else if (auto* op = std::get_if<data::Options>(&d)) {
    if (!op->value) return;
    OPTION_CACHE().set(OptionMap(op->value->begin(), op->value->end()));
    OPTION_SYNCED().set(true);
  } else if (auto* v = std::get_if<data::VideoConnCount>(&d)) {
    if (v->value) st.video_conn_count = *v->value;
  } else if (auto* r = std::get_if<data::ControlPermissionsRemoteModify>(&d)) {
    REMOTE_MODIFY_STATE().set(r->value);
  }
}

Task<void> send_tick(ipc::IpcConnection& conn) {
  namespace data = ipc::data;
  const ipc::Data requests[] = {
      data::OnlineStatus{std::nullopt},        data::Options{std::nullopt},
      data::Config{"id", std::nullopt},        data::Config{"temporary-password", std::nullopt},
      data::VideoConnCount{std::nullopt},      data::ControlPermissionsRemoteModify{std::nullopt},
      data::Config{std::string(ipc::config_item_name(ipc::ConfigItem::DirectServerState)), std::nullopt},
      data::Config{std::string(ipc::config_item_name(ipc::ConfigItem::RendezvousUnreached)), std::nullopt},
  };
  for (const auto& r : requests) (void)co_await conn.send(r);
}

// Pushes a tick into the inbox every period until the link ends.
Task<void> ticker(std::shared_ptr<bool> linked) {
  auto clock = vexo_common::system_clock();
  while (*linked) {
    co_await vexo_common::sleep(clock, kTickPeriod);
    if (*linked) UI_STATUS_SENDER().send(std::nullopt);
  }
}

// One link: returns when it breaks.
Task<void> serve_link(ipc::IpcConnection conn, LoopState& st) {
  // Ticks left from an earlier link are stale; queued messages go out in order.
  for (auto& item : UI_STATUS_SENDER().drain()) {
    if (!item) continue;
    if (auto sent = co_await conn.send(*item); !sent) {
      NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", sent.error(), LOG_TARGET, __FILE__, __LINE__);
    }
  }
  auto linked = std::make_shared<bool>(true);
  asio::co_spawn(co_await asio::this_coro::executor, ticker(linked), asio::detached);
  auto clock = vexo_common::system_clock();
  co_await send_tick(conn);
  auto last_tick = clock->now();
  for (;;) {
    auto which = co_await (conn.next() || UI_STATUS_SENDER().ready());
    if (which.index() == 0) {
      auto& r = std::get<0>(which);
      if (!r) {
        NV_ERROR(LOG_TARGET, "ipc connection closed: {}", r.error());
        if (st.is_cm) ui_cm_interface::quit_cm();
        break;
      }
      if (*r) handle_answer(st, **r);
    }
    while (auto item = UI_STATUS_SENDER().try_receive()) {
      if (!*item) {
        const auto now = clock->now();
        if (now - last_tick < kMinTickGap) continue;
        last_tick = now;
        co_await send_tick(conn);
      } else if (auto sent = co_await conn.send(**item); !sent) {
        NV_DEBUG(LOG_TARGET, "{}, {}:{}:{}", sent.error(), LOG_TARGET, __FILE__, __LINE__);
      }
    }
  }
  *linked = false;
}

Task<void> status_loop() {
  LoopState st;
  st.is_cm = IS_CM().load();
  auto clock = vexo_common::system_clock();
  for (;;) {
    auto conn = co_await ipc::connect(kConnectTimeoutMs, "");
    if (conn) co_await serve_link(std::move(*conn), st);
    st.direct_server_error.clear();
    st.rendezvous_unreached.clear();
    UI_STATUS().set(UiStatus{-1, st.mouse_time, st.video_conn_count, false, {}, {}});
    co_await vexo_common::sleep(clock, std::chrono::milliseconds(1000));
  }
}

// The status loop is the process's: stopped and joined at a normal exit (a
// UI process ends by quick_exit, with the loop running to the end).
void start_thread() {
  static vexo_common::LoopThread loop;
  loop = vexo_common::LoopThread("ui-status", status_loop);
}

}  // namespace

vexo_common::Locked<UiStatus>& UI_STATUS() {
  static vexo_common::Locked<UiStatus> v;
  return v;
}
vexo_common::Locked<std::string>& UI_TEMPORARY_PASSWORD() {
  static vexo_common::Locked<std::string> v;
  return v;
}
vexo_common::Locked<bool>& OPTION_SYNCED() {
  static vexo_common::Locked<bool> v(false);
  return v;
}
vexo_common::Locked<std::optional<bool>>& REMOTE_MODIFY_STATE() {
  static vexo_common::Locked<std::optional<bool>> v;
  return v;
}
std::atomic<bool>& IS_CM() {
  static std::atomic<bool> v{false};
  return v;
}

void check_connect_status() {
  static std::once_flag started;
  std::call_once(started, start_thread);
}

vexo_common::Status send_to_status_loop(ipc::Data message) {
  check_connect_status();
  if (UI_STATUS_SENDER().send(std::move(message)) == vexo_common::SendResult::Closed) return vexo_common::Err("status thread ended");
  return vexo_common::Ok();
}

std::string get_connect_status_json() {
  const UiStatus s = UI_STATUS().get();
  nlohmann::ordered_json j;
  j["status_num"] = s.status_num;
  j["mouse_time"] = s.mouse_time;
  j["video_conn_count"] = s.video_conn_count;
  j["host_linked"] = s.host_linked;
  j["direct_server_error"] = s.direct_server_error;
  j["rendezvous_unreached"] = s.rendezvous_unreached;
  return j.dump();
}

std::string get_temporary_password() { return UI_TEMPORARY_PASSWORD().get(); }
bool is_option_synced() { return OPTION_SYNCED().get(); }
std::int64_t get_mouse_time() { return UI_STATUS().get().mouse_time; }
void check_mouse_time() { (void)send_to_status_loop(ipc::data::MouseMoveTime{0}); }

}  // namespace ui_interface
