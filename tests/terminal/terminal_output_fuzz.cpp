// Fuzz target over what a shell may print: the input, cut into reads at the
// positions its first bytes choose, goes through the reader's UTF-8 hold-back
// and into the replay buffer. It stops when a chunk loses or reorders bytes,
// when the buffer breaks its invariants or limits, or when the replay text
// is longer than its limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/services/terminal_service_buffer.h"
#include "server/services/terminal_service_pty.h"

namespace ts = server::terminal_service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ts::OutputBuffer buffer;
  std::string tail, passed;
  for (std::size_t pos = 0; pos < input.size(); pos += step) {
    std::string chunk = tail + std::string(input.substr(pos, step));
    const bool had_tail = !tail.empty();
    const std::size_t hold = ts::utf8_hold_back(chunk, had_tail);
    if (hold > 3 || hold > chunk.size()) std::abort();
    tail = chunk.substr(chunk.size() - hold);
    chunk.resize(chunk.size() - hold);
    passed += chunk;
    buffer.append(chunk);
  }
  passed += tail;
  buffer.append(tail);
  if (passed != input) std::abort();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < buffer.lines().size(); ++i) {
    const std::string& line = buffer.lines()[i];
    if (line.empty()) std::abort();
    const bool newest_open = i + 1 == buffer.lines().size() && buffer.last_line_incomplete();
    const auto lf = line.find('\n');
    if (newest_open ? lf != std::string::npos : lf != line.size() - 1) std::abort();
    sum += line.size();
  }
  if (sum != buffer.total_size() || sum > ts::MAX_TOTAL_SIZE || buffer.lines().size() > ts::MAX_LINES) std::abort();
  if (buffer.lines().empty() && buffer.last_line_incomplete()) std::abort();
  if (buffer.recent().size() > ts::REPLAY_LIMIT) std::abort();
  return 0;
}
