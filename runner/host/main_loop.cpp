#include "host/main_loop.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace host {

namespace {

void queue_idle(int priority, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Idle sources rather than g_main_context_invoke: the latter runs the
// function at once on the calling thread whenever that thread can acquire
// the context (before the loop runs, or between runs), which would hand work
// to a core thread or run it inside the caller.
void run_later(std::function<void()> fn) { queue_idle(G_PRIORITY_DEFAULT, std::move(fn)); }

void run_soon(std::function<void()> fn) { queue_idle(G_PRIORITY_HIGH, std::move(fn)); }

void run_when_idle(std::function<void()> fn) { queue_idle(G_PRIORITY_DEFAULT_IDLE, std::move(fn)); }

void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace host
