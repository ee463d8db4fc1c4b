#include "server/services/terminal_service_buffer.h"

#include <vector>

#include "vexo_common/log.h"

namespace server::terminal_service {

namespace {
constexpr const char* TERMINAL_SERVICE_BUFFER_LOG_TARGET = "libnorvalis::server::terminal_service";
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

void OutputBuffer::push_line(std::string line) {
  total_size_ += line.size();
  lines_.push_back(std::move(line));
}

void OutputBuffer::append(std::string_view data) {
  if (data.empty()) return;
  std::string_view rest = data;
  if (last_line_incomplete_ && !lines_.empty()) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      lines_.back().append(rest);
      total_size_ += rest.size();
      trim();
      return;
    }
    lines_.back().append(rest.substr(0, lf + 1));
    total_size_ += lf + 1;
    last_line_incomplete_ = false;
    rest = rest.substr(lf + 1);
    if (rest.empty()) {
      trim();
      return;
    }
  }
  const bool ends_with_lf = rest.back() == '\n';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto lf = rest.find('\n', start);
    if (lf == std::string_view::npos) {
      segments.push_back(rest.substr(start));
      break;
    }
    segments.push_back(rest.substr(start, lf - start));
    start = lf + 1;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (last && segments[i].empty() && ends_with_lf) continue;
    if (last && !ends_with_lf) {
      last_line_incomplete_ = true;
      push_line(std::string(segments[i]));
    } else {
      std::string line(segments[i]);
      line.push_back('\n');
      push_line(std::move(line));
    }
  }
  trim();
}

void OutputBuffer::trim() {
  while (total_size_ > MAX_TOTAL_SIZE || lines_.size() > MAX_LINES) {
    if (lines_.size() == 1 && last_line_incomplete_) {
      auto& only = lines_.front();
      if (only.size() > KEEP_TAIL) only.erase(0, only.size() - KEEP_TAIL);
      total_size_ = only.size();
      return;
    }
    if (lines_.empty()) {
      NV_ERROR(TERMINAL_SERVICE_BUFFER_LOG_TARGET, "OutputBuffer trim invariant broken: total_size={}, lines_len=0", total_size_);
      total_size_ = 0;
      last_line_incomplete_ = false;
      return;
    }
    const std::size_t removed = lines_.front().size();
    lines_.pop_front();
    if (total_size_ >= removed) {
      total_size_ -= removed;
    } else {
      NV_ERROR(TERMINAL_SERVICE_BUFFER_LOG_TARGET, "OutputBuffer total_size underflow avoided: total_size={}, removed_len={}, lines_len={}",
               total_size_, removed, lines_.size());
      total_size_ = 0;
      for (const auto& l : lines_) total_size_ += l.size();
    }
    if (lines_.empty()) last_line_incomplete_ = false;
  }
}

std::string OutputBuffer::recent() const {
  std::size_t sum = 0;
  std::size_t taken = 0;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (sum + it->size() > REPLAY_LIMIT) break;
    sum += it->size();
    ++taken;
  }
  if (taken == 0) {
    if (lines_.empty()) return {};
    const std::string& newest = lines_.back();
    std::size_t pos = newest.size() - REPLAY_LIMIT;
    for (int skip = 0; skip < 3 && pos < newest.size() && is_continuation(static_cast<unsigned char>(newest[pos]));
         ++skip)
      ++pos;
    return newest.substr(pos);
  }
  std::string out;
  out.reserve(sum);
  for (std::size_t i = lines_.size() - taken; i < lines_.size(); ++i) out += lines_[i];
  return out;
}

}  // namespace server::terminal_service
