#include "common/debug_print.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace app {

namespace {

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}

DebugPrintSink& sink() {
  static DebugPrintSink s;
  return s;
}

}  // namespace

void debugPrint(const std::string& line) {
  DebugPrintSink s;
  {
    std::lock_guard lk(sink_mu());
    s = sink();
  }
  if (s) {
    s(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

DebugPrintSink set_debug_print_sink(DebugPrintSink s) {
  std::lock_guard lk(sink_mu());
  return std::exchange(sink(), std::move(s));
}

}  // namespace app
