// Process logging. Records carry a level and the module target of their writer
// ("vexo_common::config", "libnorvalis::ipc"). Until init_log has started the
// file logger of the process, log calls do nothing (a capture hook set by tests
// still sees them).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vexo_common::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when a record of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

// Tests observe records through this hook; it sees every record regardless of
// the filter. Pass an empty function to remove it.
using CaptureHook = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture_hook(CaptureHook hook);

}  // namespace vexo_common::log

#define NV_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::vexo_common::log::enabled(level, target))                                       \
      ::vexo_common::log::write(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define NV_ERROR(target, ...) NV_LOG(::vexo_common::log::Level::Error, target, __VA_ARGS__)
#define NV_WARN(target, ...) NV_LOG(::vexo_common::log::Level::Warn, target, __VA_ARGS__)
#define NV_INFO(target, ...) NV_LOG(::vexo_common::log::Level::Info, target, __VA_ARGS__)
#define NV_DEBUG(target, ...) NV_LOG(::vexo_common::log::Level::Debug, target, __VA_ARGS__)
#define NV_TRACE(target, ...) NV_LOG(::vexo_common::log::Level::Trace, target, __VA_ARGS__)
