#include "generated_bridge/debug_print.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace generated_bridge {
namespace {

struct SinkState {
  std::mutex mutex;
  LogSink sink;
};

SinkState& sink_state() {
  static SinkState* state = new SinkState();  // outlives late loggers at exit
  return *state;
}

}  // namespace

void debug_print(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard lock(sink_state().mutex);
    sink = sink_state().sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_state().mutex);
  std::swap(sink_state().sink, sink);
  return sink;
}

std::string current_stack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace generated_bridge
