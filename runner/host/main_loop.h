// Work handed to the GTK thread. Everything the host layer delivers (port
// messages, method calls and their answers, window calls, the start of an
// application entry) runs from GLib's default main context, in a later
// iteration than the one that asked for it, never inline in the caller.
#pragma once

#include <functional>

namespace host {

// Queues `fn` on GLib's default main context. Callable from any thread; jobs
// queued from one thread run in the order they were queued.
void run_later(std::function<void()> fn);
// Like run_later, but ahead of the default-priority work already queued (the
// core's events, GDK's own): for short jobs whose delay the user sees, such
// as the wake-up that has a new picture painted.
void run_soon(std::function<void()> fn);

// Like run_later, but once the default-priority work queued by then and
// after (events, calls, timers due) and GDK's redraws are done: for set-up
// that can wait until what the user sees first is under way.
void run_when_idle(std::function<void()> fn);

// Runs the default main context until nothing is ready to run. For tests and
// shutdown paths that drive the loop by hand; never blocks.
void drain_main_context();

}  // namespace host
