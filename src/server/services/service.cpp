#include "server/services/service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "message.pb.h"
#include "vexo_common/log.h"

namespace server {

bool is_video_queue_message(const jqb::Message& msg) {
  return msg.has_video_frame() || (msg.has_misc() && msg.misc().has_switch_display());
}

PeerSender::~PeerSender() = default;

vexo_common::Status PeerSender::try_enqueue(SharedMessage msg) {
  enqueue(std::move(msg));
  return vexo_common::Ok();
}

vexo_common::Status ConnHandle::try_send(SharedMessage msg) const {
  if (!sender) return vexo_common::Err(RECEIVER_GONE);
  return sender->try_enqueue(std::move(msg));
}

void enqueue_message_to_peer(const ConnHandle& conn, SharedMessage msg) {
  if (!msg) return;
  if (is_video_queue_message(*msg)) {
    conn.send_video(std::move(msg));
  } else {
    conn.send(std::move(msg));
  }
}

namespace {
constexpr std::chrono::milliseconds kIdle{30};       // pause between runs
constexpr std::chrono::milliseconds kIdleWait{1000};  // longest idle wait, should a wake-up be missed
constexpr std::chrono::milliseconds kBackoffStart{30};
constexpr std::chrono::milliseconds kBackoffMax{1000};
constexpr std::chrono::milliseconds kRepeatErrorPause{1000};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Through the connection's video queue for a video service, else its normal one.
void send_to(const ConnHandle& conn, bool video, const SharedMessage& msg) {
  if (video) {
    conn.send_video(msg);
  } else {
    conn.send(msg);
  }
}
}  // namespace

bool is_video_service_name(const std::string& name) {
  return (name.size() > 6 && (starts_with(name, "monitor") || starts_with(name, "camera"))) || name == "camera";
}

ServiceCore::ServiceCore(std::string n, bool snapshot, std::shared_ptr<HostContext> h)
    : name(std::move(n)),
      need_snapshot(snapshot),
      video(is_video_service_name(name)),
      host(std::move(h)) {}

bool ServiceCore::is_active() const {
  std::shared_lock lk(lock);
  return active;
}

bool ServiceCore::has_subscribers() const {
  std::shared_lock lk(lock);
  return !subscribers.empty() || !new_subscribers.empty();
}

bool ServiceCore::has_new_subscribers() const {
  std::shared_lock lk(lock);
  return !new_subscribers.empty();
}

bool ServiceCore::ok() const {
  std::shared_lock lk(lock);
  return active && (!subscribers.empty() || !new_subscribers.empty());
}

bool ServiceCore::is_subscribed(std::int32_t id) const {
  std::shared_lock lk(lock);
  return subscribers.contains(id) || new_subscribers.contains(id);
}

namespace {
// With the core's lock held.
void note_change(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}
}  // namespace

void ServiceCore::on_subscribe(ConnHandle conn) {
  std::unique_lock lk(lock);
  if (subscribers.contains(conn.id)) return;
  note_change(change_fd);
  const std::int32_t id = conn.id;
  if (!new_subscribers.contains(id)) ++arrivals;
  if (need_snapshot) {
    new_subscribers.insert_or_assign(id, std::move(conn));
  } else {
    subscribers.insert_or_assign(id, std::move(conn));
  }
  lk.unlock();
  wake.send(true);
}

void ServiceCore::on_unsubscribe(std::int32_t id) {
  std::unique_lock lk(lock);
  if (subscribers.erase(id) == 0) new_subscribers.erase(id);
  note_change(change_fd);
}

void ServiceCore::broadcast(const SharedMessage& msg) {
  std::unique_lock lk(lock);
  for (auto& [id, conn] : subscribers) {
    send_to(conn, video, msg);
  }
}

void ServiceCore::send_to_new_subscribers(const SharedMessage& msg) {
  std::unique_lock lk(lock);
  for (auto& [id, conn] : new_subscribers) {
    send_to(conn, video, msg);
  }
}

void ServiceCore::commit_new_subscribers(std::shared_ptr<ServiceCore> core) {
  std::unique_lock lk(core->lock);
  for (auto& [id, conn] : core->new_subscribers) core->subscribers.insert_or_assign(id, std::move(conn));
  core->new_subscribers.clear();
}

std::set<std::int32_t> ServiceCore::broadcast_with_ids(const SharedMessage& msg) {
  std::set<std::int32_t> ids;
  std::unique_lock lk(lock);
  for (auto& [id, conn] : subscribers) {
    send_to(conn, video, msg);
    ids.insert(id);
  }
  return ids;
}

void ServiceCore::send_to_others(const SharedMessage& msg, std::int32_t except) {
  std::unique_lock lk(lock);
  for (auto& [id, conn] : subscribers) {
    if (id == except) continue;
    send_to(conn, video, msg);
  }
}

std::optional<std::string> ServiceCore::get_option(const std::string& key) const {
  std::shared_lock lk(lock);
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServiceCore::set_option(const std::string& key, const std::string& value) {
  std::unique_lock lk(lock);
  note_change(change_fd);
  auto it = options.find(key);
  if (it == options.end()) {
    options.emplace(key, value);
    return std::nullopt;
  }
  return std::exchange(it->second, value);
}

vexo_common::Status ServiceCore::snapshot(const std::shared_ptr<ServiceCore>& core,
                                          const std::function<vexo_common::Status(NewSubscribers&)>& body) {
  {
    std::shared_lock lk(core->lock);
    if (core->new_subscribers.empty()) return vexo_common::Ok();
  }
  NV_INFO(SERVICE_LOG_TARGET, "Call snapshot of {} service", core->name);
  vexo_common::Status st;
  {
    NewSubscribers waiting(core);
    st = body(waiting);
  }
  commit_new_subscribers(core);
  return st;
}

bool NewSubscribers::has_live_subscribers() const {
  std::shared_lock lk(core_->lock);
  return !core_->subscribers.empty();
}

// ---- worker loop -------------------------------------------------------------

namespace {
std::uint64_t arrivals_of(const ServiceCore& core) {
  std::shared_lock lk(core.lock);
  return core.arrivals;
}
}  // namespace

void service_worker_loop(std::shared_ptr<ServiceCore> core, ServiceBody body, vexo_common::Clock& clock) {
  auto backoff = kBackoffStart;
  // Whether the last run ended in a restart without pause (see below).
  bool restarted_at_once = false;
  for (;;) {
    bool active;
    {
      std::shared_lock lk(core->lock);
      active = core->active;
    }
    if (!active) {
      NV_INFO(SERVICE_LOG_TARGET, "Service {} exit", core->name);
      return;
    }
    if (core->has_subscribers()) {
      NV_DEBUG(SERVICE_LOG_TARGET, "Enter {} service inner loop", core->name);
      const auto start = clock.now();
      const auto arrivals_before = arrivals_of(*core);
      vexo_common::Status st = body(core);
      if (st) {
        NV_DEBUG(SERVICE_LOG_TARGET, "Exit {} service inner loop", core->name);
        restarted_at_once = false;
      } else {
        // A run ended to be rebuilt (a viewer joined, the source changed) is
        // an ordinary event of the service; its cause, when it is a failure,
        // was logged as an error where it happened.
        if (st.is(vexo_common::ErrorKind::NeedSwitch)) {
          NV_INFO(SERVICE_LOG_TARGET, "Error of {} service: {}", core->name, st.error());
        } else {
          NV_ERROR(SERVICE_LOG_TARGET, "Error of {} service: {}", core->name, st.error());
        }
        const auto now = clock.now();
        const auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
        // A run that ended because its capturer or encoder no longer fits
        // (a new viewer, a refresh, a codec change) is followed by the next
        // one at once: the pause would only delay the viewer's picture. A
        // second such end right after a restart without pause backs off as
        // any error does, so a run that keeps switching cannot spin.
        // A viewer who subscribed during the run is another matter: one
        // leaving and the next arriving (a reconnect) rebuilds the run, and
        // the newcomer's own refresh may end the next one too. Those
        // restarts follow the peers' arrivals, not a failure, so they go at
        // once and leave the back-off as it was; a run that keeps failing
        // by itself still backs off.
        if (st.is(vexo_common::ErrorKind::NeedSwitch) && arrivals_of(*core) != arrivals_before) {
          restarted_at_once = false;
          continue;
        }
        if (st.is(vexo_common::ErrorKind::NeedSwitch) &&
            (!restarted_at_once || elapsed > std::chrono::seconds(1))) {
          restarted_at_once = true;
          if (elapsed > std::chrono::seconds(1)) backoff = kBackoffStart;
          continue;
        }
        restarted_at_once = false;
        backoff = elapsed > std::chrono::seconds(1) ? kBackoffStart : backoff * 2;
        backoff = std::min(backoff, kBackoffMax);
        clock.sleep_for(backoff);
      }
      clock.sleep_for(kIdle);
    } else {
      // Nobody to serve: sleeps until a subscriber comes or the service is
      // stopped, instead of looking every few milliseconds.
      (void)core->wake.receive_for(clock, kIdleWait);
    }
  }
}

void service_repeat_loop(std::shared_ptr<ServiceCore> core, std::chrono::milliseconds interval, RepeatStep step,
                         std::function<void()> reset, vexo_common::Clock& clock, IdleWait idle_wait) {
  bool may_reset = false;
  while (core->is_active()) {
    const auto start = clock.now();
    if (core->has_subscribers()) {
      may_reset = true;
      vexo_common::Status st = step(core);
      if (!st) {
        NV_ERROR(SERVICE_LOG_TARGET, "Error of {} service: {}", core->name, st.error());
        clock.sleep_for(kRepeatErrorPause);
      }
    } else if (may_reset) {
      // Once per period without subscribers: the next one starts afresh.
      if (reset) reset();
      may_reset = false;
    }
    const auto now = clock.now();
    const auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    if (elapsed < interval) {
      clock.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(interval - elapsed));
    }
    if (idle_wait) {
      if (const auto limit = idle_wait(); limit.count() > 0 && core->is_active()) {
        (void)core->wake.receive_for(clock, limit);
      }
    }
  }
  NV_INFO(SERVICE_LOG_TARGET, "Service {} exit", core->name);
}

// ---- services ----------------------------------------------------------------

Service::~Service() = default;

std::optional<std::string> Service::get_option(const std::string&) const { return std::nullopt; }
std::optional<std::string> Service::set_option(const std::string&, const std::string&) { return std::nullopt; }

std::unique_ptr<CoreService> CoreService::spawn(std::shared_ptr<ServiceCore> core, std::function<void()> loop) {
  // A body that throws ends only its own service: the thread records why and
  // join reports it.
  auto thread_main = [core, loop = std::move(loop)] {
    std::optional<std::string> failure;
    try {
      loop();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure) {
      std::unique_lock lk(core->lock);
      core->failure = std::move(failure);
    }
  };
  vexo_common::Thread t;
  try {
    t = vexo_common::Thread(core->name, std::move(thread_main));
  } catch (const std::system_error&) {
    NV_ERROR(SERVICE_LOG_TARGET, "failed to spawn thread");
    std::abort();
  }
  std::optional<vexo_common::Thread> before;
  {
    std::unique_lock lk(core->lock);
    before = std::exchange(core->handle, std::move(t));
  }
  if (before) vexo_common::retire(std::move(*before));
  return std::unique_ptr<CoreService>(new CoreService(std::move(core)));
}

std::unique_ptr<CoreService> CoreService::start(std::string name, bool need_snapshot, ServiceBody body,
                                                std::shared_ptr<HostContext> host) {
  auto core = std::make_shared<ServiceCore>(std::move(name), need_snapshot, std::move(host));
  return spawn(core, [core, body = std::move(body)] { service_worker_loop(core, body); });
}

std::unique_ptr<CoreService> CoreService::start_repeating(std::string name, bool need_snapshot,
                                                          std::chrono::milliseconds interval, RepeatStep step,
                                                          std::function<void()> reset, IdleWait idle_wait,
                                                          std::shared_ptr<HostContext> host) {
  auto core = std::make_shared<ServiceCore>(std::move(name), need_snapshot, std::move(host));
  return spawn(core, [core, interval, step = std::move(step), reset = std::move(reset),
                      idle_wait = std::move(idle_wait)] {
    service_repeat_loop(core, interval, step, reset, *vexo_common::system_clock(), idle_wait);
  });
}

std::unique_ptr<CoreService> CoreService::without_worker(std::string name, bool need_snapshot) {
  return std::unique_ptr<CoreService>(
      new CoreService(std::make_shared<ServiceCore>(std::move(name), need_snapshot)));
}

void CoreService::join() {
  std::optional<vexo_common::Thread> t;
  {
    std::unique_lock lk(core_->lock);
    core_->active = false;
    t = std::move(core_->handle);
    core_->handle.reset();
  }
  core_->wake.send(true);
  if (t && t->joinable()) {
    if (t->id() == std::this_thread::get_id()) {
      NV_ERROR(SERVICE_LOG_TARGET, "Failed to join thread for service {}, {}", core_->name,
               "the service's own thread cannot join itself");
      return;  // dropped on its own thread: the kit joins it once it has ended
    }
    t->join();
    std::optional<std::string> failure;
    {
      std::unique_lock lk(core_->lock);
      failure = std::exchange(core_->failure, std::nullopt);
    }
    if (failure) NV_ERROR(SERVICE_LOG_TARGET, "Failed to join thread for service {}, {}", core_->name, *failure);
  }
}

CoreService::~CoreService() {
  std::optional<vexo_common::Thread> t;
  {
    std::unique_lock lk(core_->lock);
    core_->active = false;
    t = std::move(core_->handle);
    core_->handle.reset();
  }
  core_->wake.send(true);
  if (t) vexo_common::retire(std::move(*t));
}

}  // namespace server
