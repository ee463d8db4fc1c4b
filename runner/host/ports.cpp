#include "host/ports.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace host {

void WireValueDeleter::operator()(WireValue* value) const noexcept { PortRuntime::instance().release(value); }

struct PortRuntime::State {
  struct Port {
    std::shared_ptr<Receiver> receiver;
    bool one_shot = false;
  };
  struct Message {
    int64_t port;
    WireValue* value;
  };

  mutable std::mutex mutex;
  std::unordered_map<int64_t, Port> ports;
  std::deque<Message> queue;
  bool dispatch_scheduled = false;
  int64_t next_port = 1;
  std::atomic<WireValueRelease> release{nullptr};
};

PortRuntime::PortRuntime() : state_(std::make_unique<State>()) {}
PortRuntime::~PortRuntime() = default;

PortRuntime& PortRuntime::instance() {
  // Never destroyed: core threads may still post while the process exits.
  static PortRuntime* runtime = new PortRuntime();
  return *runtime;
}

int64_t PortRuntime::open(Receiver receiver, bool one_shot) {
  std::lock_guard lock(state_->mutex);
  int64_t id = state_->next_port++;
  state_->ports.emplace(id, State::Port{std::make_shared<Receiver>(std::move(receiver)), one_shot});
  return id;
}

void PortRuntime::close(int64_t port) {
  std::lock_guard lock(state_->mutex);
  state_->ports.erase(port);
}

bool PortRuntime::is_open(int64_t port) const {
  std::lock_guard lock(state_->mutex);
  return state_->ports.count(port) != 0;
}

bool PortRuntime::post(int64_t port, WireValue* value) noexcept {
  PortRuntime& self = instance();
  State& s = *self.state_;
  bool schedule = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.ports.count(port) == 0) return false;
    s.queue.push_back({port, value});
    if (!s.dispatch_scheduled) {
      s.dispatch_scheduled = true;
      schedule = true;
    }
  }
  // One wake-up per burst: the dispatcher drains everything queued by then.
  if (schedule) {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          instance().dispatch_pending();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  return true;
}

void PortRuntime::set_value_release(WireValueRelease release) { state_->release.store(release); }

void PortRuntime::release(WireValue* value) const noexcept {
  if (!value) return;
  if (WireValueRelease fn = state_->release.load()) fn(value);
}

std::size_t PortRuntime::dispatch_pending() {
  std::deque<State::Message> batch;
  {
    std::lock_guard lock(state_->mutex);
    batch.swap(state_->queue);
    state_->dispatch_scheduled = false;
  }
  std::size_t delivered = 0;
  for (auto& message : batch) {
    std::shared_ptr<Receiver> receiver;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->ports.find(message.port);
      if (it != state_->ports.end()) {
        receiver = it->second.receiver;
        if (it->second.one_shot) state_->ports.erase(it);
      }
    }
    WireValuePtr value(message.value);
    if (!receiver) continue;  // closed after the post: released here
    (*receiver)(std::move(value));
    ++delivered;
  }
  return delivered;
}

}  // namespace host
