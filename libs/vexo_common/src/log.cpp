#include "log.h"

#include <atomic>
#include <mutex>

namespace vexo_common::log {
namespace {
std::mutex g_hook_mutex;
CaptureHook g_hook;
std::atomic<bool> g_hook_set{false};
}  // namespace

bool enabled(Level level, std::string_view target) {
  (void)level;
  (void)target;
  return g_hook_set.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  (void)file;
  (void)line;
  if (g_hook_set.load(std::memory_order_relaxed)) {
    std::lock_guard lk(g_hook_mutex);
    if (g_hook) g_hook(level, target, message);
  }
}

void set_capture_hook(CaptureHook hook) {
  std::lock_guard lk(g_hook_mutex);
  g_hook = std::move(hook);
  g_hook_set.store(static_cast<bool>(g_hook), std::memory_order_relaxed);
}

}  // namespace vexo_common::log
