#include "models/common/debug_print.h"

#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

namespace app {

namespace {

// Both outlive late loggers at exit.
std::mutex& sink_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}

DebugPrintSink& sink() {
  static auto* s = new DebugPrintSink();
  return *s;
}

bool wanted() {
  // Read once: the environment of a running process does not change under it.
  static const bool on = debug_lines_wanted(std::getenv("SPDLOG_LEVEL"));
  return on;
}

}  // namespace

bool debug_lines_wanted(const char* filter) {
  if (!filter) return false;
  // A bare level (no "target=") is the level of every target.
  std::string_view rest(filter);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    part = part.substr(0, part.find('/'));
    std::string level;
    for (char c : part)
      if (c != ' ') level += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (level == "debug" || level == "trace") return true;
  }
  return false;
}

namespace {

void print(const std::string& line, bool to_stderr) {
  DebugPrintSink s;
  {
    std::lock_guard lk(sink_mu());
    s = sink();
  }
  if (s) {
    s(line);
    return;
  }
  if (!to_stderr) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void debugPrint(const std::string& line) { print(line, wanted()); }

void tracePrint(const std::string& line) { print(line, true); }

std::string cutAtCharacter(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

DebugPrintSink set_debug_print_sink(DebugPrintSink s) {
  std::lock_guard lk(sink_mu());
  return std::exchange(sink(), std::move(s));
}

std::string currentStack() {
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

}  // namespace app
