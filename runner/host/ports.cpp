#include "host/ports.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/main_loop.h"

namespace host {

void WireValueDeleter::operator()(WireValue* value) const noexcept { PortRuntime::instance().release(value); }

struct PortRuntime::State {
  struct Port {
    std::shared_ptr<Receiver> receiver;
    bool one_shot = false;
    bool spent = false;  // a one-shot port that took its message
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
  state_->ports.emplace(id, State::Port{std::make_shared<Receiver>(std::move(receiver)), one_shot, false});
  return id;
}

void PortRuntime::close(int64_t port) {
  std::vector<WireValue*> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ports.erase(port) == 0) return;
    auto& q = state_->queue;
    for (auto it = q.begin(); it != q.end();) {
      if (it->port == port) {
        dropped.push_back(it->value);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released outside the lock: the release function is the core's.
  for (WireValue* v : dropped) release(v);
}

bool PortRuntime::is_open(int64_t port) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->ports.find(port);
  return it != state_->ports.end() && !it->second.spent;
}

bool PortRuntime::post(int64_t port, WireValue* value) noexcept {
  PortRuntime& self = instance();
  State& s = *self.state_;
  bool schedule = false;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.ports.find(port);
    if (it == s.ports.end() || it->second.spent) return false;
    if (it->second.one_shot) it->second.spent = true;
    s.queue.push_back({port, value});
    if (!s.dispatch_scheduled) {
      s.dispatch_scheduled = true;
      schedule = true;
    }
  }
  // One wake-up per burst: the dispatcher drains everything queued by then.
  if (schedule) {
    try {
      run_later([] { instance().dispatch_pending(); });
    } catch (...) {
      // Out of memory for the wake-up: the message stays queued and goes out
      // with the next post's wake-up.
      std::lock_guard lock(s.mutex);
      s.dispatch_scheduled = false;
    }
  }
  return true;
}

void PortRuntime::set_value_release(WireValueRelease release) { state_->release.store(release); }

void PortRuntime::release(WireValue* value) const noexcept {
  if (!value) return;
  if (WireValueRelease fn = state_->release.load()) fn(value);
}

std::size_t PortRuntime::dispatch_pending() {
  {
    std::lock_guard lock(state_->mutex);
    state_->dispatch_scheduled = false;
  }
  std::size_t delivered = 0;
  // One message at a time from the shared queue, so that a receiver which
  // runs a nested main loop (a modal dialog) cannot let later messages
  // overtake the ones this call has not handed out yet.
  for (;;) {
    State::Message message;
    std::shared_ptr<Receiver> receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) break;
      message = state_->queue.front();
      state_->queue.pop_front();
      auto it = state_->ports.find(message.port);
      if (it != state_->ports.end()) {
        receiver = it->second.receiver;
        if (it->second.one_shot) state_->ports.erase(it);
      }
    }
    WireValuePtr value(message.value);
    if (!receiver) continue;  // closed after the post: released here
    try {
      (*receiver)(std::move(value));
    } catch (const std::exception& e) {
      // One receiver's fault must not stop the messages of every other port.
      std::fprintf(stderr, "port %lld: receiver failed: %s\n", static_cast<long long>(message.port), e.what());
    }
    ++delivered;
  }
  return delivered;
}

}  // namespace host
