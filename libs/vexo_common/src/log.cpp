#include "vexo_common/log.h"
#include "vexo_common/ignored_failure.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "vexo_common/config_store.h"
#include "vexo_common/locked.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace vexo_common::log {
namespace {

// The hook runs under its lock, so that once set_capture_hook returns the
// hook it replaced is no longer running (tests capture into locals).
Locked<CaptureHook>& CAPTURE_HOOK() {
  static Locked<CaptureHook> hook;
  return hook;
}
std::atomic<bool> g_hook_set{false};

// ---------------------------------------------------------------------------
// Levels

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Source paths are shown relative to the source tree; the tree's root is
// found from this file's own path. A file compiled with a relative path (from
// a build folder inside the tree, or rewritten so by the compiler cache) names
// its folder from the build folder: the leading "../" go as well, so that one
// file is named one way however it was compiled.
std::string_view relative_source(const char* file) {
  if (!file) return {};
  static constexpr std::string_view kThis = __FILE__;
  static constexpr std::string_view kTail = "libs/vexo_common/src/log.cpp";
  std::string_view f(file);
  if (kThis.size() > kTail.size() && kThis.substr(kThis.size() - kTail.size()) == kTail) {
    auto root = kThis.substr(0, kThis.size() - kTail.size());
    if (f.substr(0, root.size()) == root) f.remove_prefix(root.size());
  }
  while (f.substr(0, 3) == "../") f.remove_prefix(3);
  return f;
}

bool local_time(system_clock::time_point t, std::tm& out) {
  std::time_t tt = system_clock::to_time_t(t);
  return localtime_r(&tt, &out) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter

struct Filter::Regex {
  pcre2_code* code = nullptr;
  ~Regex() { pcre2_code_free(code); }
};

Result<Filter> Filter::parse(std::string_view spec) {
  std::vector<std::string> faults;
  Filter filter;

  std::vector<std::string_view> slash_parts;
  {
    std::size_t start = 0;
    while (true) {
      auto pos = spec.find('/', start);
      slash_parts.push_back(spec.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
  }
  if (slash_parts.size() > 2) {
    return Err("invalid log spec '" + std::string(spec) + "' (too many '/'s), ignoring it");
  }

  std::string_view mods = slash_parts[0];
  std::size_t start = 0;
  while (start <= mods.size()) {
    auto pos = mods.find(',', start);
    auto raw = mods.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    start = pos == std::string_view::npos ? mods.size() + 1 : pos + 1;
    auto part = trim(raw);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        filter.directives_.push_back({"", *lvl});
      } else {
        faults.push_back("invalid part in log spec '" + std::string(part) + "', ignoring it");
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level_text = trim(part.substr(eq + 1));
    if (target.empty() || level_text.find('=') != std::string_view::npos) {
      faults.push_back("invalid part in log spec '" + std::string(part) + "', ignoring it");
      continue;
    }
    if (auto lvl = parse_level(level_text)) {
      filter.directives_.push_back({std::string(target), *lvl});
    } else {
      faults.push_back("unknown level filter: " + std::string(level_text));
    }
  }

  if (slash_parts.size() == 2) {
    std::string pattern(slash_parts[1]);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                                   &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      faults.push_back("invalid regex filter - " + std::string(reinterpret_cast<const char*>(buf)) +
                       " at offset " + std::to_string(offset));
    } else {
      auto holder = std::make_shared<Regex>();
      holder->code = re;
      filter.regex_ = std::move(holder);
    }
  }

  if (!faults.empty()) {
    std::string text;
    for (const auto& f : faults) {
      if (!text.empty()) text += '\n';
      text += f;
    }
    return Err(std::move(text));
  }

  // Without any level part, only errors are written.
  if (filter.directives_.empty()) filter.directives_.push_back({"", Level::Error});
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off || level > max_level_) return false;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (target.substr(0, it->target.size()) == it->target) return level <= it->level;
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  if (!regex_) return true;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(regex_->code, nullptr);
  if (!md) return true;
  int rc = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0,
                       0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

// ---------------------------------------------------------------------------
// Record format

namespace {

// What an end record needs, set once by init_log: the current file's path
// (rotation renames the file, a new one takes the path) and the local time's
// offset from UTC as the last record had it (the zone is not read again in a
// signal handler).
char g_end_path[4096];
std::atomic<bool> g_end_path_set{false};
std::atomic<bool> g_end_to_journal{false};
std::atomic<long> g_utc_offset{0};
std::atomic<bool> g_end_written{false};

// A record assembled on the stack, cut at its capacity.
struct EndBuffer {
  char data[8192];
  std::size_t n = 0;
  void put(const char* s) {
    while (s && *s && n < sizeof data - 1) data[n++] = *s++;
  }
  void num(unsigned long long v, int width) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && k < 24);
    for (int pad = width - k; pad > 0; --pad) put("0");
    while (k > 0 && n < sizeof data - 1) data[n++] = digits[--k];
  }
};

void write_fd(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void write_end_record(Level level, const char* file, int line, const char* message) {
  g_end_written.store(true);
  if (!g_end_path_set.load()) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long off = g_utc_offset.load(std::memory_order_relaxed);
  // The civil date of the local day, from the days since 1970-01-01.
  long long local = static_cast<long long>(ts.tv_sec) + off;
  long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long secs = local - days * 86400;
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2);
  EndBuffer b;
  b.put("[");
  b.num(static_cast<unsigned long long>(year), 4);
  b.put("-");
  b.num(static_cast<unsigned long long>(month), 2);
  b.put("-");
  b.num(static_cast<unsigned long long>(day), 2);
  b.put(" ");
  b.num(static_cast<unsigned long long>(secs / 3600), 2);
  b.put(":");
  b.num(static_cast<unsigned long long>(secs / 60 % 60), 2);
  b.put(":");
  b.num(static_cast<unsigned long long>(secs % 60), 2);
  b.put(".");
  b.num(static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
  b.put(off < 0 ? " -" : " +");
  if (off < 0) off = -off;
  b.num(static_cast<unsigned long long>(off / 3600), 2);
  b.put(":");
  b.num(static_cast<unsigned long long>(off % 3600 / 60), 2);
  b.put("] ");
  const std::size_t level_at = b.n;
  b.put(level_name(level));
  b.put(" [");
  const auto src = relative_source(file);
  if (src.empty()) {
    b.put("<unnamed>:0");
  } else {
    for (char c : src) {
      if (b.n < sizeof b.data - 1) b.data[b.n++] = c;
    }
    b.put(":");
    b.num(static_cast<unsigned long long>(line < 0 ? 0 : line), 0);
  }
  b.put("] ");
  b.put(message);
  b.data[b.n++] = '\n';
  const int fd = ::open(g_end_path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    write_fd(fd, b.data, b.n);
    ::close(fd);
  }
  if (g_end_to_journal.load()) {
    // The journal keeps its own time: the record from its level on, led by
    // the error priority.
    write_fd(STDERR_FILENO, level == Level::Error ? "<3>" : "<6>", 3);
    write_fd(STDERR_FILENO, b.data + level_at, b.n - level_at);
  }
}

bool end_record_written() { return g_end_written.load(); }

std::string format_record(system_clock::time_point time, Level level, const char* file, int line,
                          std::string_view message) {
  std::tm tm{};
  local_time(time, tm);
  g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  auto src = relative_source(file);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign, off / 3600,
                     (off % 3600) / 60, level_name(level), src.empty() ? std::string_view("<unnamed>") : src,
                     src.empty() ? 0 : line, message);
}

// ---------------------------------------------------------------------------
// Rotating file

RotatingFile::RotatingFile(fs::path dir, std::string stem, RotationPolicy policy)
    : dir_(std::move(dir)), stem_(std::move(stem)), policy_(std::move(policy)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::current_path() const { return dir_ / (stem_ + "_rCURRENT.log"); }

system_clock::time_point RotatingFile::now() const {
  return policy_.clock ? policy_.clock() : system_clock::now();
}

Status RotatingFile::open() {
  auto path = current_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Err("cannot open log file " + path.string() + ": " + std::strerror(errno));
  // Records carry peers' addresses and IDs: a file left readable by an
  // older version is closed to others too.
  (void)::fchmod(fd, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  struct stat st {};
  std::tm tm{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // An existing file was started no later than its last write; a write on
    // a later day would have rotated it, so that day is its start day.
    size_ = static_cast<std::uint64_t>(st.st_size);
    local_time(system_clock::from_time_t(st.st_mtime), tm);
  } else {
    size_ = 0;
    local_time(now(), tm);
  }
  start_year_ = tm.tm_year;
  start_yday_ = tm.tm_yday;
  return Ok();
}

void RotatingFile::write(std::string_view record) {
  auto t = now();
  std::tm tm{};
  local_time(t, tm);
  bool later_day = tm.tm_year > start_year_ || (tm.tm_year == start_year_ && tm.tm_yday > start_yday_);
  if (fd_ < 0 ? !retry_at_ || t >= *retry_at_ : size_ > policy_.max_bytes || later_day) rotate(t);
  if (fd_ < 0) {
    ++lost_;
    return;
  }
  if (lost_ > 0) {
    const std::string note = format_record(
        t, Level::Warn, nullptr, 0,
        fmt::format("log: {} record(s) were lost while no log file could be opened", std::exchange(lost_, 0)));
    write_all(note);
  }
  write_all(record);
}

void RotatingFile::write_all(std::string_view record) {
  const char* p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFile::flush() {
  // Records go straight to the file with write(2); nothing is buffered here.
}

void RotatingFile::rotate(system_clock::time_point t) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::tm tm{};
  local_time(t, tm);
  char ts[64];
  std::strftime(ts, sizeof ts, "%Y-%m-%d_%H-%M-%S", &tm);
  std::error_code ec;
  if (fs::exists(current_path(), ec)) {
    // Two rotations within one second get a counter rather than overwriting.
    fs::path target = dir_ / (stem_ + "_r" + ts + ".log");
    for (int n = 1; fs::exists(target, ec); ++n) target = dir_ / (stem_ + "_r" + ts + "_" + std::to_string(n) + ".log");
    fs::rename(current_path(), target, ec);
  }
  remove_old_files();
  if (!start_current(t)) return;
  start_year_ = tm.tm_year;
  start_yday_ = tm.tm_yday;
}

bool RotatingFile::start_current(system_clock::time_point t) {
  int fd = ::open(current_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    retry_at_ = t + std::chrono::seconds(1);
    return false;
  }
  retry_at_.reset();
  fd_ = fd;
  size_ = 0;
  return true;
}

void RotatingFile::remove_old_files() {
  // Rotated names: <stem>_r<YYYY-MM-DD_HH-MM-SS>[_<n>].log
  struct Rotated {
    std::string stamp;
    long counter;
    std::string name;
  };
  std::vector<Rotated> files;
  const std::string prefix = stem_ + "_r";
  // Read with the system's own calls: no descriptor left (a flood of
  // connections, say) is a plain failure here, and the old files stay until
  // the next rotation.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() < prefix.size() + 19 + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - 4, 4, ".log") != 0) continue;
    std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    std::string stamp = rest.substr(0, 19);
    bool ok = true;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      char c = stamp[i];
      bool sep = i == 4 || i == 7 || i == 13 || i == 16 ? c == '-' : i == 10 ? c == '_' : std::isdigit(static_cast<unsigned char>(c)) != 0;
      if (!sep) ok = false;
    }
    if (!ok) continue;
    long counter = 0;
    if (rest.size() > 19) {
      if (rest[19] != '_' || rest.size() == 20) continue;
      for (std::size_t i = 20; i < rest.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) ok = false;
      if (!ok || rest.size() > 29) continue;
      counter = std::strtol(rest.c_str() + 20, nullptr, 10);
    }
    files.push_back({stamp, counter, name});
  }
  dir.reset();
  if (files.size() <= policy_.keep) return;
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
  });
  for (std::size_t i = 0; i + policy_.keep < files.size(); ++i) (void)::unlink((dir_ / files[i].name).c_str());
}

// ---------------------------------------------------------------------------
// Repeated records

bool RepeatFold::same(const Line& a, Level level, const char* file, int line, std::string_view message) {
  if (a.level != level || a.line != line || a.message != message) return false;
  if (a.file == file) return true;
  return a.file && file && std::strcmp(a.file, file) == 0;
}

// The count of a kind's held records, dated by the last of them: written
// later, it would otherwise read as happening then.
RepeatFold::Line RepeatFold::held_line(const Kind& k) {
  Line l = k.first;
  l.message = config::with_repeat_count(std::move(l.message), k.held);
  l.time = k.last;
  return l;
}

std::vector<RepeatFold::Line> RepeatFold::due(TimePoint now, bool all) {
  std::vector<Line> out;
  for (auto it = followed_.begin(); it != followed_.end();) {
    // A clock that went backwards counts as no time elapsed.
    if (!all && !(now > it->start && now - it->start >= period_)) {
      ++it;
      continue;
    }
    if (it->held > 0) out.push_back(held_line(*it));
    it = followed_.erase(it);
  }
  return out;
}

std::vector<RepeatFold::Line> RepeatFold::record(Level level, const char* file, int line, std::string_view message,
                                                 TimePoint now) {
  auto it = std::find_if(followed_.begin(), followed_.end(),
                         [&](const Kind& k) { return same(k.first, level, file, line, message); });
  if (it != followed_.end() && !(now > it->start && now - it->start >= period_)) {
    ++it->held;
    it->last = std::max(it->last, now);
    return due(now);
  }
  // Written now: a record seen in the period before stands for its held ones too.
  const std::uint64_t stands_for = it != followed_.end() ? it->held + 1 : 1;
  if (it != followed_.end()) followed_.erase(it);
  std::vector<Line> out = due(now);
  if (followed_.size() >= kinds_ && !followed_.empty()) {
    Kind& oldest = followed_.front();
    if (oldest.held > 0) out.push_back(held_line(oldest));
    followed_.erase(followed_.begin());
  }
  Line written{level, file, line, std::string(message), now};
  if (kinds_ > 0) followed_.push_back(Kind{written, now, 0});
  if (stands_for > 1) written.message = config::with_repeat_count(std::move(written.message), stands_for);
  out.push_back(std::move(written));
  return out;
}

// ---------------------------------------------------------------------------
// The process logger

namespace {

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::unique_ptr<RotatingFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    file_->write(format_record(msg.time, from_spdlog(msg.level), msg.source.filename, msg.source.line,
                               std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override { file_->flush(); }

 private:
  std::unique_ptr<RotatingFile> file_;
};

// Standard error when it is systemd's journal stream: the same records,
// without the time (the journal keeps its own), each line led by its syslog
// priority so that the journal files it under the record's level.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const Level level = from_spdlog(msg.level);
    const char* prio = level == Level::Error ? "<3>" : level == Level::Warn ? "<4>" : level == Level::Info ? "<6>" : "<7>";
    const auto src = relative_source(msg.source.filename);
    std::string record = fmt::format("{}{} [{}:{}] ", prio, level_name(level),
                                     src.empty() ? std::string_view("<unnamed>") : src, src.empty() ? 0 : msg.source.line);
    // The journal takes every line as a record of its own: each gets the priority.
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      record += c;
      if (c == '\n') record += prio;
    }
    record += '\n';
    write_fd(STDERR_FILENO, record.data(), record.size());
  }
  void flush_() override {}
};

// The sinks behind the folding of repeated records: a record that an outside
// party can cause at will (a peer's connection refused, a failing accept)
// costs one line per period however often it comes.
class FoldingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FoldingSink(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {}
  // Writes every count still held (the process is ending).
  void write_held() {
    std::lock_guard lk(mutex_);
    emit(fold_.due(system_clock::now(), true), system_clock::now(), {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto message = std::string_view(msg.payload.data(), msg.payload.size());
    emit(fold_.record(from_spdlog(msg.level), msg.source.filename, msg.source.line, message, msg.time), msg.time,
         msg.logger_name);
  }
  void flush_() override {
    emit(fold_.due(system_clock::now()), system_clock::now(), {});
    for (auto& s : sinks_) s->flush();
  }

 private:
  void emit(const std::vector<RepeatFold::Line>& lines, system_clock::time_point time, spdlog::string_view_t logger) {
    for (const auto& l : lines) {
      spdlog::details::log_msg m(l.time == RepeatFold::TimePoint{} ? time : l.time,
                                 spdlog::source_loc{l.file, l.line, nullptr}, logger, to_spdlog(l.level),
                                 spdlog::string_view_t(l.message.data(), l.message.size()));
      for (auto& s : sinks_)
        if (s->should_log(m.level)) s->log(m);
    }
  }
  std::vector<spdlog::sink_ptr> sinks_;
  RepeatFold fold_;
};

// Whether standard error is the journal stream that systemd connected: it
// names that stream's "device:inode" in JOURNAL_STREAM. A child that merely
// inherited the variable, with its standard error elsewhere, does not match.
bool stderr_is_journal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (!value) return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  if (std::sscanf(value, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

struct ProcessLogger {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FoldingSink> fold;
  std::atomic<bool> stopped{false};
};

// Published once by init_log and never freed, so that records logged while
// the process exits still find it.
std::atomic<ProcessLogger*> g_logger{nullptr};

// The stem of the program's path as it was started (argument 0).
std::string program_stem() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  std::string stem = fs::path(arg0).stem().string();
  if (stem.empty()) {
    std::error_code ec;
    stem = fs::read_symlink("/proc/self/exe", ec).stem().string();
  }
  return stem.empty() ? "norvalis" : stem;
}

Filter filter_from_environment() {
  if (const char* env = std::getenv(LOG_FILTER_ENV)) {
    auto parsed = Filter::parse(env);
    if (parsed) return std::move(parsed).value();
  }
  return Filter::parse(DEFAULT_LOG_FILTER).value();
}

}  // namespace

void ignored_failure(std::string_view target, std::string_view error, CallSite at) {
  if (!enabled(Level::Debug, target)) return;
  std::string_view file = at.file;
  if (auto dot = file.rfind('.'); dot != std::string_view::npos && file.find('/', dot) == std::string_view::npos) {
    file = file.substr(0, dot);
  }
  write(Level::Debug, target, at.file, int(at.line),
        fmt::format("{:?}, {}:{}:{}:{}", std::string(error), target, file, at.line, at.column));
}

bool enabled(Level level, std::string_view target) {
  if (g_hook_set.load(std::memory_order_relaxed)) return true;
  auto* pl = g_logger.load(std::memory_order_acquire);
  return pl && !pl->stopped.load(std::memory_order_relaxed) && pl->filter.enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  if (g_hook_set.load(std::memory_order_relaxed)) {
    CAPTURE_HOOK().with([&](const CaptureHook& hook) {
      if (hook) hook(level, target, message);
    });
  }
  auto* pl = g_logger.load(std::memory_order_acquire);
  if (!pl || pl->stopped.load(std::memory_order_relaxed)) return;
  if (!pl->filter.enabled(level, target) || !pl->filter.matches(message)) return;
  pl->logger->log(spdlog::source_loc{file, line, nullptr}, to_spdlog(level), "{}", message);
}

void set_capture_hook(CaptureHook hook) {
  CAPTURE_HOOK().with([&](CaptureHook& current) {
    current = std::move(hook);
    g_hook_set.store(static_cast<bool>(current), std::memory_order_relaxed);
  });
}

}  // namespace vexo_common::log

namespace vexo_common {

struct LoggerHandle::Impl {
  log::ProcessLogger* logger;
};

void LoggerHandle::flush() {
  if (impl_ && impl_->logger) impl_->logger->logger->flush();
}

void LoggerHandle::shutdown() {
  if (!impl_ || !impl_->logger) return;
  impl_->logger->logger->flush();
  impl_->logger->stopped.store(true);
  impl_->logger->fold->write_held();
}

std::optional<LoggerHandle> init_log(bool is_async, std::string name) {
  static std::once_flag once;
  std::optional<LoggerHandle> handle;
  std::call_once(once, [&] {
    const fs::path base = config::Config::log_path();
    fs::path dir = base;
    if (!name.empty()) dir /= name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Only the user reads the logs: folders made by an older version with
    // 0755 are closed as well.
    // A name that is a path of its own is a folder this code did not make:
    // it is left as it is.
    (void)::chmod(base.c_str(), 0700);
    if (dir != base && dir.parent_path() == base) (void)::chmod(dir.c_str(), 0700);
    auto file = std::make_unique<log::RotatingFile>(dir, log::program_stem());
    try {
      std::vector<spdlog::sink_ptr> sinks;
      if (file->open()) {
        const std::string path = file->current_path().string();
        if (path.size() < sizeof log::g_end_path) {
          std::memcpy(log::g_end_path, path.c_str(), path.size() + 1);
          std::tm tm{};
          log::local_time(system_clock::now(), tm);
          log::g_utc_offset.store(tm.tm_gmtoff);
          log::g_end_path_set.store(true);
        }
        sinks.push_back(std::make_shared<log::FileSink>(std::move(file)));
      }
      // Run by systemd, the records also reach the journal: from info up,
      // as other services write there, unless the filter was set by hand
      // (then it is the file's).
      if (log::stderr_is_journal()) {
        log::g_end_to_journal.store(true);
        auto journal = std::make_shared<log::JournalSink>();
        if (!std::getenv(log::LOG_FILTER_ENV)) journal->set_level(spdlog::level::info);
        sinks.push_back(std::move(journal));
      }
      if (sinks.empty()) return;
      auto fold = std::make_shared<log::FoldingSink>(std::move(sinks));
      std::shared_ptr<spdlog::logger> logger;
      if (is_async) {
        spdlog::init_thread_pool(8192, 1);
        logger = std::make_shared<spdlog::async_logger>("norvalis", fold, spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
        spdlog::flush_every(std::chrono::seconds(1));
      } else {
        logger = std::make_shared<spdlog::logger>("norvalis", fold);
        logger->flush_on(spdlog::level::trace);
      }
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(logger);
      auto* pl = new log::ProcessLogger{log::filter_from_environment(), logger, fold, {}};
      log::g_logger.store(pl, std::memory_order_release);
      if (is_async) {
        // Both ends: a process that ends by quick_exit (the UI, a crash) also
        // writes its last records.
        static constexpr auto flush_at_end = [] {
          if (auto* p = log::g_logger.load()) {
            p->logger->flush();
            p->fold->write_held();
          }
        };
        std::atexit(flush_at_end);
        std::at_quick_exit(flush_at_end);
      }
      handle.emplace(std::make_shared<LoggerHandle::Impl>(LoggerHandle::Impl{pl}));
      // A settings file set aside before the log started is said here.
      config::SET_ASIDE_FILES().with([](std::vector<config::SetAsideFile>& files) {
        for (auto& f : files) {
          if (f.logged) continue;
          NV_WARN("vexo_common::config", "{}", f.text());
          f.logged = true;
        }
      });
    } catch (const std::exception&) {
      // The process runs without a file log.
    }
  });
  return handle;
}

}  // namespace vexo_common
