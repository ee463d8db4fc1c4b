// The recent output of one host terminal, kept by lines so that a peer that
// re-opens the terminal (after a reconnect) is shown what the shell printed
// meanwhile. Bytes are stored raw, escape sequences included; lines are cut
// at LF only. Not synchronized: the owning session's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace server::terminal_service {

inline constexpr std::size_t MAX_TOTAL_SIZE = 1048576;
inline constexpr std::size_t MAX_LINES = 10000;
inline constexpr std::size_t KEEP_TAIL = 524288;
inline constexpr std::size_t REPLAY_LIMIT = 8192;

class OutputBuffer {
 public:
  // Adds output, then trims to the limits. Empty input changes nothing.
  void append(std::string_view data);
  // The replay text: the newest whole lines that fit in REPLAY_LIMIT bytes,
  // or the UTF-8-aligned tail of a single longer newest line.
  std::string recent() const;

  const std::deque<std::string>& lines() const { return lines_; }
  std::uint64_t total_size() const { return total_size_; }
  bool last_line_incomplete() const { return last_line_incomplete_; }

 private:
  void push_line(std::string line);
  void trim();

  std::deque<std::string> lines_;
  std::uint64_t total_size_ = 0;
  bool last_line_incomplete_ = false;
};

}  // namespace server::terminal_service
