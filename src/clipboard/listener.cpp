#include "clipboard/listener.h"

#include <cstdlib>
#include <thread>

#include "vexo_common/log.h"

namespace clipboard::clipboard_listener {

using vexo_common::Err;

std::atomic<std::uint64_t>& clipboard_event_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

ClipboardListenerHandler::~ClipboardListenerHandler() {
  if (ready_) ready_->close();
}

void ClipboardListenerHandler::report_ready() {
  ++clipboard_event_count();
  if (auto r = std::exchange(ready_, nullptr)) {
    (void)r->send(true);
    r->close();  // the value never changes again
  }
}

void ClipboardListenerHandler::notify_change() {
  ++clipboard_event_count();
  std::lock_guard lk(subs_->first);
  for (auto& [name, tx] : subs_->second) tx->send(Changed{});
}

void ClipboardListenerHandler::notify_initial_selection() {
  std::lock_guard lk(subs_->first);
  for (auto& [name, tx] : subs_->second)
    if (tx->send(InitialSelection{}) == vexo_common::SendResult::Closed)
      NV_DEBUG(LOG_TARGET, "Failed to notify initial clipboard selection: {} is gone", name);
}

ClipboardListenerHandler::HandlerVerdict ClipboardListenerHandler::notify_error(const std::string& error) {
  const std::string text = "Clipboard listener error: " + error;
  {
    std::lock_guard lk(subs_->first);
    for (auto& [name, tx] : subs_->second) tx->send(StoppedWithError{text});
  }
  if (ready_) return StopWithError{text};
  return Continue{};
}

namespace {

struct ListenerThread {
  std::shared_ptr<StopSignal> stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  // What ended the thread by an exception (written before `finished`).
  std::shared_ptr<std::string> crash;
};

struct ClipboardListener {
  std::mutex lock;
  std::optional<ListenerThread> handle;
  std::shared_ptr<std::pair<std::mutex, Subscribers>> subscribers =
      std::make_shared<std::pair<std::mutex, Subscribers>>();
  std::shared_ptr<Readiness> ready;
  EventSource test_source;
};

ClipboardListener& CLIPBOARD_LISTENER() {
  static ClipboardListener* l = new ClipboardListener();  // lives as long as the process
  return *l;
}

void run(EventSource source, std::shared_ptr<std::pair<std::mutex, Subscribers>> subs,
         std::shared_ptr<Readiness> ready, std::shared_ptr<StopSignal> stop) {
  NV_DEBUG(LOG_TARGET, "Clipboard listener started");
  vexo_common::Status st;
  {
    ClipboardListenerHandler handler(std::move(subs), std::move(ready));
    if (source) {
      st = source(handler, *stop);
    } else {
      bool x11 = true;
      if (const char* wd = std::getenv("WAYLAND_DISPLAY"); wd && *wd) {
        auto outcome = wayland::run_wayland_clipboard_source(handler, *stop);
        x11 = outcome.kind == wayland::WaylandOutcome::CannotStart;
        if (outcome.kind == wayland::WaylandOutcome::Failed) st = Err(outcome.error);
      }
      if (x11) st = x11::run_x11_clipboard_source(handler, *stop);
    }
  }
  if (!st) {
    NV_ERROR(LOG_TARGET, "Failed to run clipboard listener: {}", st.error());
  } else {
    NV_DEBUG(LOG_TARGET, "Clipboard listener stopped");
  }
}

}  // namespace

vexo_common::Status subscribe(const std::string& name, std::shared_ptr<EventChannel> sender) {
  NV_INFO(LOG_TARGET, "Subscribe clipboard listener: {}", name);
  auto& l = CLIPBOARD_LISTENER();
  std::lock_guard lk(l.lock);
  {
    std::lock_guard s(l.subscribers->first);
    l.subscribers->second[name] = std::move(sender);
  }
  // A source that fails before it is ready closes its readiness before its
  // thread is marked finished: such a thread is stale already, and a
  // subscriber joining it would never hear anything.
  const bool ending = l.ready && l.ready->closed() && l.ready->empty();
  if (l.handle && !l.handle->finished->load() && !ending) {
    NV_INFO(LOG_TARGET, "Clipboard listener subscribed: {}", name);
    return {};
  }
  if (l.handle) {
    NV_WARN(LOG_TARGET, "Cleaning up stale clipboard listener handle");
    if (l.handle->thread.joinable()) l.handle->thread.join();
    if (!l.handle->crash->empty())
      NV_ERROR(LOG_TARGET, "Clipboard listener thread panicked during stale cleanup: {}", *l.handle->crash);
    l.handle.reset();
  }
  NV_INFO(LOG_TARGET, "Start clipboard listener thread");
  auto ready = std::make_shared<Readiness>();
  auto stop = std::make_shared<StopSignal>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto crash = std::make_shared<std::string>();
  try {
    std::thread t([source = l.test_source, subs = l.subscribers, ready, stop, finished, crash] {
      // A source that throws ends this thread, not the process: the next
      // subscriber finds it stale, says what ended it and starts another.
      try {
        run(source, subs, ready, stop);
      } catch (const std::exception& e) {
        *crash = e.what()[0] ? e.what() : "exception";
      } catch (...) {
        *crash = "unknown exception";
      }
      finished->store(true);
    });
    l.handle = ListenerThread{stop, std::move(t), finished, crash};
  } catch (const std::system_error& e) {
    return Err(std::string("Failed to create clipboard listener: ") + e.what());
  }
  l.ready = ready;
  NV_INFO(LOG_TARGET, "Clipboard listener thread started");
  NV_INFO(LOG_TARGET, "Clipboard listener subscribed: {}", name);
  return {};
}

void unsubscribe(const std::string& name) {
  NV_INFO(LOG_TARGET, "Unsubscribe clipboard listener: {}", name);
  auto& l = CLIPBOARD_LISTENER();
  std::lock_guard lk(l.lock);
  std::size_t left = 0;
  {
    std::lock_guard s(l.subscribers->first);
    auto it = l.subscribers->second.find(name);
    if (it != l.subscribers->second.end()) {
      it->second->send(Stopped{});
      l.subscribers->second.erase(it);
    }
    left = l.subscribers->second.size();
  }
  if (left == 0 && l.handle) {
    auto h = std::move(*l.handle);
    l.handle.reset();
    NV_INFO(LOG_TARGET, "Stop clipboard listener thread");
    h.stop->close();
    if (h.thread.joinable()) h.thread.join();
    NV_INFO(LOG_TARGET, "Clipboard listener thread stopped");
  }
  NV_INFO(LOG_TARGET, "Clipboard listener unsubscribed: {}", name);
}

vexo_common::Result<std::shared_ptr<Readiness>> ready_receiver() {
  auto& l = CLIPBOARD_LISTENER();
  std::lock_guard lk(l.lock);
  if (!l.ready) return Err("Clipboard listener has not started");
  return l.ready;
}

bool is_ready() {
  auto& l = CLIPBOARD_LISTENER();
  std::lock_guard lk(l.lock);
  return l.handle && !l.handle->finished->load() && l.ready && !l.ready->empty();
}

void set_source_for_tests(EventSource source) {
  auto& l = CLIPBOARD_LISTENER();
  std::lock_guard lk(l.lock);
  l.test_source = std::move(source);
}

}  // namespace clipboard::clipboard_listener
