#include "host/start_timeline.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace host {

bool start_timeline_on() {
  static const bool on = [] {
    const char* f = std::getenv("SPDLOG_LEVEL");
    return f && std::string_view(f).find("trace") != std::string_view::npos;
  }();
  return on;
}

void start_mark(std::string_view what) {
  if (!start_timeline_on()) return;
  const gint64 now = g_get_monotonic_time();
  static std::mutex lock;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard lk(lock);
    if (!seen.emplace(what).second) return;
  }
  std::fprintf(stderr, "start timeline: %.*s %lld\n", static_cast<int>(what.size()), what.data(),
               static_cast<long long>(now));
}

}  // namespace host
