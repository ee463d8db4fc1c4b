// Process logging. Records carry a level and the module target of their writer
// ("vexo_common::config", "libnorvalis::ipc"). Until init_log has started the
// file logger of the process, log calls do nothing (a capture hook set by tests
// still sees them).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when a record of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

// Tests observe records through this hook; it sees every record regardless of
// the filter. Pass an empty function to remove it.
using CaptureHook = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture_hook(CaptureHook hook);

// The environment variable that holds the log filter (the logging library's
// own standard variable), read once by init_log.
inline constexpr const char* LOG_FILTER_ENV = "SPDLOG_LEVEL";

// The filter used when the environment gives none or gives one that does not
// parse. Our own modules log from debug upwards; the chatty third-party layers
// are quieter. Messages of those layers are routed into the log under these
// targets: "curl" (HTTP client), "curl::connection" (its connection layer),
// "openssl" (TLS), "webrtc" (WebRTC stack, with "webrtc::sctp",
// "webrtc::ice::agent" for the ICE agent's internals and
// "webrtc::peer_connection"), "wayland_client" (Wayland client toolkit).
inline constexpr const char* DEFAULT_LOG_FILTER =
    "debug,curl=warn,curl::connection=warn,openssl=warn,webrtc::sctp=warn,webrtc=warn,"
    "webrtc::ice::agent=error,webrtc::peer_connection=error,wayland_client=warn";

// A module-target filter: comma-separated parts, each a bare level (the
// default for every target) or "target=level", optionally followed by
// "/regex" that a record's message must match. A part's target matches every
// record whose target begins with it; the longest matching part decides.
class Filter {
 public:
  // Parses a filter text. A text with any faulty part fails as a whole; the
  // error holds one line per fault.
  static Result<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;
  bool matches(std::string_view message) const;  // the "/regex" part, if any
  Level max_level() const { return max_level_; }

  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  struct Regex;
  std::vector<Directive> directives_;  // ordered by target length, shortest first
  std::shared_ptr<const Regex> regex_;
  Level max_level_ = Level::Off;
};

// How the log file is rotated. The clock is injectable so that rotation by
// day can be tested without waiting for midnight.
struct RotationPolicy {
  std::uint64_t max_bytes = 16ull * 1024 * 1024;
  std::size_t keep = 90;
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

// Repeated records folded into counts. A record with the same level, source
// place and text as one written less than `period` before is not written
// but counted; the count goes out in one line with the text and " (x<n>)"
// (the number of records that line stands for) when the period is over:
// with the next such record, which starts a new period, or, with none, at
// the first look after the period. At most `kinds` records are followed at
// once; a new one beyond that lets the oldest go (its count written).
// Not thread-safe: the owner serialises calls.
class RepeatFold {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Line {
    Level level;
    const char* file;  // a source path of the program (static storage)
    int line;
    std::string message;
    // When it happened: for a count, when the last of the held records came.
    TimePoint time{};
  };
  explicit RepeatFold(std::chrono::nanoseconds period = std::chrono::seconds(10), std::size_t kinds = 64)
      : period_(period), kinds_(kinds) {}

  // The lines to write, in order, for a record arriving at `now`: counts of
  // other records whose period is over, then this record (when not held).
  std::vector<Line> record(Level level, const char* file, int line, std::string_view message, TimePoint now);
  // Counts whose period is over by `now`; with `all`, every count held.
  std::vector<Line> due(TimePoint now, bool all = false);

 private:
  struct Kind {
    Line first;
    TimePoint start;
    std::uint64_t held = 0;
    TimePoint last{};  // the latest held record
  };
  static bool same(const Line& a, Level level, const char* file, int line, std::string_view message);
  static Line held_line(const Kind& k);
  std::chrono::nanoseconds period_;
  std::size_t kinds_;
  std::vector<Kind> followed_;  // oldest first
};

// The file set of one process log: "<stem>_rCURRENT.log" is written; when it
// has grown past the size limit, or at the first write on a later local day
// than the day it was started, it is renamed to
// "<stem>_r%Y-%m-%d_%H-%M-%S.log" (local time of the rotation) and a new one
// is started. Only the newest `keep` rotated files are kept. Not thread-safe:
// the owner serialises writes.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path dir, std::string stem, RotationPolicy policy = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (appending to) the current file; fails when it cannot be created.
  Status open();
  // Writes one formatted record, rotating first when due.
  void write(std::string_view record);
  void flush();

  std::filesystem::path current_path() const;
  std::chrono::system_clock::time_point now() const;

 private:
  void rotate(std::chrono::system_clock::time_point now);
  void remove_old_files();
  // Opens the current file anew (truncated); false when no descriptor could be had.
  bool start_current(std::chrono::system_clock::time_point now);
  void write_all(std::string_view record);

  std::filesystem::path dir_;
  std::string stem_;
  RotationPolicy policy_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int start_year_ = 0;
  int start_yday_ = 0;
  // Without a file (no descriptor left, say), records are counted, and the
  // file is tried again only after a pause rather than at every record.
  std::optional<std::chrono::system_clock::time_point> retry_at_;
  std::uint64_t lost_ = 0;
};

// A record of the process's end, written to the process's log file (and to
// the journal, when that is standard error) with nothing but open(2) and
// write(2): no lock, no allocation, so that a signal handler may write it
// and a thread that ends the process while it holds the logger's lock still
// leaves it. A message longer than a few kilobytes is cut. Nothing is
// written before init_log.
void write_end_record(Level level, const char* file, int line, const char* message);
// Whether such a record was written (an end that has said why).
bool end_record_written();

// One formatted record as it appears in the file, newline included:
// "[2024-05-01 13:45:12.123456 +02:00] INFO [src/x.cpp:12] text".
std::string format_record(std::chrono::system_clock::time_point time, Level level, const char* file,
                          int line, std::string_view message);

}  // namespace vexo_common::log

namespace vexo_common {

// The running process logger, as handed out by init_log.
class LoggerHandle {
 public:
  struct Impl;
  explicit LoggerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void flush();
  // Flushes and stops writing; later records are dropped.
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the file logger of this process, once. `name` is the sub-folder of
// the log directory (empty: the log directory itself). Later calls, and a
// logger that cannot start, give no handle; the process then runs without a
// file log.
std::optional<LoggerHandle> init_log(bool is_async, std::string name);

}  // namespace vexo_common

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
