#include "models/common/scheduler.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace app {

// ---- GLib ---------------------------------------------------------------------

struct GlibScheduler::Source {
  GlibScheduler* owner;
  std::weak_ptr<bool> owner_alive;
  TimerId id;
  bool repeat;
  std::function<void()> fn;
};

GlibScheduler::GlibScheduler() : alive_(std::make_shared<bool>(true)) {}

GlibScheduler::~GlibScheduler() {
  alive_.reset();
  // Removing a source frees its callback (and so completes nothing: work that
  // waited on it is dropped).
  auto sources = std::exchange(sources_, {});
  for (const auto& [id, source] : sources) g_source_remove(source);
}

std::int64_t GlibScheduler::monotonic_ms() const { return g_get_monotonic_time() / 1000; }

std::int64_t GlibScheduler::unix_ms() const {
  const gint64 us = g_get_real_time();
  return us > 0 ? us / 1000 : 0;
}

int GlibScheduler::fire(void* data) {
  auto* s = static_cast<Source*>(data);
  // A copy: the callback may cancel its own timer, which frees `s`.
  const bool repeat = s->repeat;
  if (!repeat) {
    // A one-shot is done once it runs; forget it first so cancel() from the
    // callback does not remove a source that is already finishing.
    if (s->owner_alive.lock()) s->owner->sources_.erase(s->id);
    auto fn = std::move(s->fn);
    fn();
    return G_SOURCE_REMOVE;
  }
  auto fn = s->fn;
  fn();
  return G_SOURCE_CONTINUE;
}

void GlibScheduler::release(void* data) {
  auto* s = static_cast<Source*>(data);
  if (s->repeat && s->owner_alive.lock()) s->owner->sources_.erase(s->id);
  delete s;
}

Scheduler::TimerId GlibScheduler::schedule(Millis delay, std::function<void()> fn, bool repeat) {
  const TimerId id = ++next_id_;
  std::int64_t ms = std::max<std::int64_t>(delay.count(), 0);
  if (repeat) ms = std::max<std::int64_t>(ms, 1);
  auto* s = new Source{this, alive_, id, repeat, std::move(fn)};
  const unsigned source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)),
                                             &GlibScheduler::fire, s, &GlibScheduler::release);
  sources_[id] = source;
  return id;
}

void GlibScheduler::cancel(TimerId id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  const unsigned source = it->second;
  sources_.erase(it);
  g_source_remove(source);
}

Scheduler& glib_scheduler() {
  // Never destroyed: timers may still be pending while the process exits.
  static auto* s = new GlibScheduler();
  return *s;
}

// ---- manual -------------------------------------------------------------------

ManualScheduler::ManualScheduler() : unix_(1'700'000'000'000) {}

Scheduler::TimerId ManualScheduler::schedule(Millis delay, std::function<void()> fn, bool repeat) {
  const TimerId id = ++next_id_;
  std::int64_t ms = std::max<std::int64_t>(delay.count(), 0);
  if (repeat) ms = std::max<std::int64_t>(ms, 1);
  const auto key = std::make_tuple(now_ + ms, ++seq_);
  queue_[key] = id;
  timers_.emplace(id, std::make_pair(key, Timer{std::move(fn), repeat ? ms : 0}));
  return id;
}

void ManualScheduler::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  queue_.erase(it->second.first);
  timers_.erase(it);
}

void ManualScheduler::advance(Millis d) {
  const std::int64_t target = now_ + std::max<std::int64_t>(d.count(), 0);
  while (!queue_.empty()) {
    auto first = queue_.begin();
    const std::int64_t due = std::get<0>(first->first);
    if (due > target) break;
    const TimerId id = first->second;
    queue_.erase(first);
    const std::int64_t moved = due - now_;
    if (moved > 0) {
      now_ = due;
      unix_ += moved;
    }
    auto it = timers_.find(id);
    std::function<void()> fn;
    if (it->second.second.period > 0) {
      // Rescheduled before it runs, so the callback can cancel it.
      const auto key = std::make_tuple(due + it->second.second.period, ++seq_);
      it->second.first = key;
      queue_[key] = id;
      fn = it->second.second.fn;
    } else {
      fn = std::move(it->second.second.fn);
      timers_.erase(it);
    }
    fn();
  }
  unix_ += target - now_;
  now_ = target;
}

Task<void> delay(Scheduler& s, Millis d) {
  Completer<void> done;
  s.schedule(d, [done] { done.complete({}); });
  return done.task();
}

}  // namespace app
