#include "vexo_common/ignored_failure.h"
#include "vexo_common/log.h"
#include "vexo_common/log_throttle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexo_common::log::Filter;
using vexo_common::log::Level;
using vexo_common::log::RotatingFile;
using vexo_common::log::RotationPolicy;

namespace {

struct ProbeRun {
  testsupport::ProcessResult result;
  std::string log;  // the log file's content, empty when missing
};

ProbeRun run_probe(const testsupport::TempDir& home, const std::string& name,
                   std::optional<std::string> filter, const fs::path& expected_dir) {
  testsupport::ProcessOptions opts;
  opts.env["HOME"] = home.path().string();
  opts.env[vexo_common::log::LOG_FILTER_ENV] = filter;
  ProbeRun run;
  run.result = testsupport::run_process({testsupport::build_path("tests/vexo_common/vexo_log_probe").string(), name}, opts);
  auto file = expected_dir / "vexo_log_probe_rCURRENT.log";
  if (fs::exists(file)) run.log = testsupport::read_file(file);
  return run;
}

fs::path base_log_dir(const testsupport::TempDir& home) { return home.path() / ".local/share/logs/NorValis"; }

// True when `text` has the shape: '9' stands for a digit, '+' for a sign,
// '*' for one or more digits; other characters stand for themselves.
bool has_shape(std::string_view text, std::string_view shape) {
  std::size_t i = 0;
  for (char c : shape) {
    auto digit = [&] { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
    if (c == '9') {
      if (!digit()) return false;
      ++i;
    } else if (c == '*') {
      if (!digit()) return false;
      while (digit()) ++i;
    } else if (c == '+') {
      if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return false;
      ++i;
    } else {
      if (i >= text.size() || text[i] != c) return false;
      ++i;
    }
  }
  return i == text.size();
}

}  // namespace

TEST(InitLog, NamedProcessLogsIntoItsFolderWithDefaultFilter) {
  testsupport::TempDir home;
  auto run = run_probe(home, "server", std::nullopt, base_log_dir(home) / "server");
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_NE(run.result.out.find("second=0"), std::string::npos) << "a second init_log must give no handle";
  EXPECT_NE(run.log.find("own-debug"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("own-info 7"), std::string::npos);
  EXPECT_EQ(run.log.find("webrtc-info"), std::string::npos) << "WebRTC stack info is filtered";
  EXPECT_NE(run.log.find("ice-error"), std::string::npos);
  EXPECT_FALSE(fs::exists(base_log_dir(home) / "other"));

  // One line checked field by field.
  auto start = run.log.rfind('[', run.log.find("] WARN ["));
  ASSERT_NE(start, std::string::npos) << run.log;
  std::string line = run.log.substr(start, run.log.find('\n', start) + 1 - start);
  EXPECT_TRUE(has_shape(line, "[9999-99-99 99:99:99.999999 +99:99] WARN [tests/vexo_common/log_probe.cpp:*] format-check\n"))
      << line;
}

// A record the program writes again and again goes into the file once, and
// the line that closes its period gives the count.
TEST(InitLog, ARepeatedRecordIsCountedNotRepeated) {
  testsupport::TempDir home;
  testsupport::ProcessOptions opts;
  opts.env["HOME"] = home.path().string();
  auto r = testsupport::run_process(
      {testsupport::build_path("tests/vexo_common/vexo_log_probe").string(), "flood", "repeat"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string log = testsupport::read_file(base_log_dir(home) / "flood/vexo_log_probe_rCURRENT.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    lines.push_back(line.substr(line.rfind("] ") + 2));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"flood of one", "after the flood", "flood of one (x99999)"})) << log;
}

TEST(InitLog, EmptyNameLogsIntoBaseFolder) {
  testsupport::TempDir home;
  auto run = run_probe(home, "", std::nullopt, base_log_dir(home));
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_NE(run.log.find("own-info 7"), std::string::npos);
}

// Records name peers' addresses and IDs: no other user may read them, also
// where an older version left open folders and files behind.
TEST(InitLog, FilesAndFoldersAreTheUsersAlone) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  };
  for (bool leftovers : {false, true}) {
    SCOPED_TRACE(leftovers ? "open leftovers" : "fresh home");
    testsupport::TempDir home;
    const fs::path dir = base_log_dir(home) / "server";
    const fs::path file = dir / "vexo_log_probe_rCURRENT.log";
    if (leftovers) {
      fs::create_directories(dir);
      testsupport::write_file(file, "old record\n");
      ::chmod(base_log_dir(home).c_str(), 0755);
      ::chmod(dir.c_str(), 0755);
      ::chmod(file.c_str(), 0644);
    }
    auto run = run_probe(home, "server", std::nullopt, dir);
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_NE(run.log.find("own-info 7"), std::string::npos);
    EXPECT_EQ(mode(base_log_dir(home)), 0700u);
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(file), 0600u);
  }
  // A rotated-in file is as closed as the first one.
  testsupport::TempDir dir;
  RotatingFile f(dir.path(), "r", RotationPolicy{.max_bytes = 4, .keep = 90, .clock = {}});
  ASSERT_TRUE(f.open());
  f.write("12345");
  f.write("next");
  EXPECT_EQ(mode(f.current_path()), 0600u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(mode(e.path()), 0600u) << e.path();
}

TEST(InitLog, FilterFromEnvironment) {
  struct Case {
    std::string filter;
    bool own_debug;
    bool own_info;
  };
  const Case cases[] = {
      {"info", false, true},
      {"warn,libnorvalis=info", false, true},
      {"info,foo=bogus", true, true},  // faulty: the default filter applies
      {"debug/a/b", true, true},       // faulty
      {"error", false, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir home;
    auto run = run_probe(home, "f", c.filter, base_log_dir(home) / "f");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.log.find("own-debug") != std::string::npos, c.own_debug) << c.filter;
    EXPECT_EQ(run.log.find("own-info") != std::string::npos, c.own_info) << c.filter;
    EXPECT_NE(run.log.find("ice-error"), std::string::npos) << c.filter;
  }
}

// Run by systemd, standard error is the journal stream named by
// JOURNAL_STREAM ("device:inode"): the records from info up reach it too
// (all the filter lets through when it was set by hand), each with its
// syslog priority; the file keeps the debug records. A variable that names
// another stream (inherited by a child whose standard error went elsewhere),
// or none, leaves standard error alone.
TEST(InitLog, JournalStreamGetsTheRecordsToo) {
  struct Case {
    const char* what;
    std::string journal_stream;  // shell text; empty: unset
    bool to_stderr;
    std::optional<std::string> filter;
  } cases[] = {
      {"standard error is the journal stream", "$(stat -L -c %d:%i /proc/self/fd/2)", true, std::nullopt},
      {"the same with a filter set by hand", "$(stat -L -c %d:%i /proc/self/fd/2)", true, "debug,webrtc::data_channel=off"},
      {"the variable names another stream", "$(stat -L -c %d:%i /proc/self/fd/1)", false, std::nullopt},
      {"a malformed variable", "$(stat -L -c %d:%i /proc/self/fd/2)x", false, std::nullopt},
      {"no variable", "", false, std::nullopt},
  };
  const std::string probe = testsupport::build_path("tests/vexo_common/vexo_log_probe").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir home;
    testsupport::ProcessOptions opts;
    opts.env["HOME"] = home.path().string();
    opts.env[vexo_common::log::LOG_FILTER_ENV] = c.filter;
    opts.env["JOURNAL_STREAM"] = std::nullopt;
    const std::string set = c.journal_stream.empty() ? "" : "JOURNAL_STREAM=" + c.journal_stream + " ";
    auto r = testsupport::run_process({"/bin/sh", "-c", set + "exec \"$0\" server", probe}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string file = testsupport::read_file(base_log_dir(home) / "server/vexo_log_probe_rCURRENT.log");
    EXPECT_NE(file.find("own-info 7"), std::string::npos) << "the file log is kept";
    if (!c.to_stderr) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    const bool debug = c.filter.has_value();
    EXPECT_NE(file.find("own-debug"), std::string::npos) << "the file keeps the debug records";
    EXPECT_EQ(r.err.find("<7>DEBUG [tests/vexo_common/log_probe.cpp:") != std::string::npos, debug) << r.err;
    EXPECT_NE(r.err.find("<6>INFO ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] own-info 7\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<3>ERROR ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ice-error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("webrtc-info"), std::string::npos) << "the filter applies here too";
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.err.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, debug ? 4u : 3u) << r.err;
  }
}

TEST(LogFilter, ParseErrors) {
  struct Case {
    std::string spec;
    std::string error;  // expected substring; empty: parses
  };
  const Case cases[] = {
      {"info", ""},
      {"", ""},
      {" debug , a::b = TRACE ", ""},
      {"a=b=c", "invalid part in log spec 'a=b=c', ignoring it"},
      {"chatty", "invalid part in log spec 'chatty', ignoring it"},
      {"a=loud", "unknown level filter: loud"},
      {"info/[", "invalid regex filter - "},
      {"info/x/y", "invalid log spec 'info/x/y' (too many '/'s), ignoring it"},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.spec << ": " << f.error();
    } else {
      ASSERT_FALSE(f) << c.spec;
      EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
    }
  }
  // Every fault is reported.
  auto f = Filter::parse("a=x,b=y");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("unknown level filter: x\nunknown level filter: y"), std::string::npos);
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  auto f = Filter::parse(vexo_common::log::DEFAULT_LOG_FILTER);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Debug, "vexo_common::config"));
  EXPECT_FALSE(f->enabled(Level::Trace, "libnorvalis::ipc"));
  EXPECT_FALSE(f->enabled(Level::Info, "webrtc::data"));
  EXPECT_TRUE(f->enabled(Level::Warn, "webrtc::data"));
  EXPECT_FALSE(f->enabled(Level::Warn, "webrtc::ice::agent::agent_internal"));
  EXPECT_TRUE(f->enabled(Level::Error, "webrtc::ice::agent::agent_internal"));

  auto only = Filter::parse("libnorvalis=info");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->enabled(Level::Info, "libnorvalis::server"));
  EXPECT_FALSE(only->enabled(Level::Error, "vexo_common::config")) << "no default level: other targets are off";

  auto none = Filter::parse("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->enabled(Level::Error, "x"));
  EXPECT_FALSE(none->enabled(Level::Warn, "x"));

  auto re = Filter::parse("trace/conn(ect|ected) \\d+");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->matches("peer connected 12"));
  EXPECT_FALSE(re->matches("peer lost 12"));
  EXPECT_TRUE(re->matches("connect 1 \xff"));  // invalid UTF-8 in a message is matched, not dropped
}

TEST(LogFormat, UnknownSourceLocation) {
  auto rec = vexo_common::log::format_record(std::chrono::system_clock::now(), Level::Trace, nullptr, 12, "m");
  EXPECT_NE(rec.find("] TRACE [<unnamed>:0] m\n"), std::string::npos) << rec;
}

TEST(LogFormat, APassedOverFailureNamesItsTargetAndWhereItWasDropped) {
  std::vector<std::pair<Level, std::string>> seen;
  vexo_common::log::set_capture_hook([&](Level level, std::string_view target, std::string_view m) {
    if (target == "t::x") seen.emplace_back(level, std::string(m));
  });
  vexo_common::log::ignored_failure("t::x", "pipe \"closed\"", {"src/server/terminal_service.cpp", 40, 7});
  vexo_common::log::ignored_failure("t::x", "gone", {"src/v1.2/no_extension", 3, 1});
  vexo_common::log::set_capture_hook({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, Level::Debug);
  EXPECT_EQ(seen[0].second, R"("pipe \"closed\"", t::x:src/server/terminal_service:40:7)");
  EXPECT_EQ(seen[1].second, R"("gone", t::x:src/v1.2/no_extension:3:1)");
}

namespace {

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::system_clock::time_point now;
  std::function<std::chrono::system_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

std::chrono::system_clock::time_point local_noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::vector<std::string> rotated_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n != "app_rCURRENT.log") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(RotatingFile, RotatesPastSizeLimitWithTimestampName) {
  testsupport::TempDir dir;
  FakeClock clock{local_noon(2024, 5, 1)};
  RotatingFile file(dir.path(), "app", RotationPolicy{100, 90, clock.fn()});
  ASSERT_TRUE(file.open());
  file.write(std::string(60, 'a') + "\n");
  file.write(std::string(60, 'b') + "\n");  // the file was at 61 bytes: not past the limit
  EXPECT_TRUE(rotated_names(dir.path()).empty());
  clock.now += 5s;
  file.write("c\n");  // 122 bytes: past the limit, so this record starts a new file
  EXPECT_EQ(rotated_names(dir.path()), std::vector<std::string>{"app_r2024-05-01_12-00-05.log"});
  EXPECT_EQ(testsupport::read_file(dir / "app_rCURRENT.log"), "c\n");
  EXPECT_EQ(testsupport::read_file(dir / "app_r2024-05-01_12-00-05.log").size(), 122u);

  // A second rotation within the same second keeps both files.
  file.write(std::string(200, 'd'));
  file.write("e\n");
  EXPECT_EQ(rotated_names(dir.path()),
            (std::vector<std::string>{"app_r2024-05-01_12-00-05.log", "app_r2024-05-01_12-00-05_1.log"}));
}

TEST(RotatingFile, RotatesOnLaterDayAndAppendsOnReopen) {
  testsupport::TempDir dir;
  FakeClock clock{local_noon(2024, 5, 1)};
  {
    RotatingFile file(dir.path(), "app", RotationPolicy{1 << 20, 90, clock.fn()});
    ASSERT_TRUE(file.open());
    file.write("first\n");
    clock.now -= 24h;  // a clock that went back never rotates
    file.write("second\n");
    EXPECT_TRUE(rotated_names(dir.path()).empty());
    clock.now += 48h;
    file.write("next day\n");
    EXPECT_EQ(rotated_names(dir.path()), std::vector<std::string>{"app_r2024-05-02_12-00-00.log"});
  }
  // A restarted process continues the current file.
  RotatingFile again(dir.path(), "app", RotationPolicy{1 << 20, 90, clock.fn()});
  ASSERT_TRUE(again.open());
  again.write("restart\n");
  EXPECT_EQ(testsupport::read_file(dir / "app_rCURRENT.log"), "next day\nrestart\n");
}

TEST(RotatingFile, KeepsNewestRotatedFiles) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "app_rnotes.log", "not a rotated file");
  testsupport::write_file(dir / "other_r2000-01-01_00-00-00.log", "another program's file");
  FakeClock clock{local_noon(2024, 5, 1)};
  RotatingFile file(dir.path(), "app", RotationPolicy{1, 90, clock.fn()});
  ASSERT_TRUE(file.open());
  file.write("xx");
  for (int i = 0; i < 91; ++i) {
    clock.now += 1s;
    file.write("xx");  // every write rotates
  }
  auto names = rotated_names(dir.path());
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("app_r2", 0) != 0; }),
              names.end());
  ASSERT_EQ(names.size(), 90u);
  EXPECT_EQ(names.front(), "app_r2024-05-01_12-00-02.log");  // the first rotation (12:00:01) was deleted
  EXPECT_EQ(names.back(), "app_r2024-05-01_12-01-31.log");
  EXPECT_TRUE(fs::exists(dir / "app_rnotes.log"));
  EXPECT_TRUE(fs::exists(dir / "other_r2000-01-01_00-00-00.log"));
}

// With no descriptor left (a flood of connections has them all), a due
// rotation cannot open the new file: the records are counted, the file is
// not tried again at every record, and once descriptors are free the file
// comes back and says how many records were lost.
TEST(RotatingFile, WithoutADescriptorRecordsAreCountedUntilTheFileComesBack) {
  testsupport::TempDir dir;
  FakeClock clock{local_noon(2024, 5, 1)};
  RotatingFile file(dir.path(), "app", RotationPolicy{10, 2, clock.fn()});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but the file's own, the highest: the one the
  // rotation lets go is then above the limit, as if the flood had taken it.
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(taken.back());
  taken.pop_back();
  ASSERT_TRUE(file.open());
  file.write(std::string(20, 'a') + "\n");
  low.rlim_cur -= 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < 1000; ++i) file.write("lost\n");  // the first one rotates
  clock.now += 2s;
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  file.write("back\n");
  EXPECT_EQ(rotated_names(dir.path()), std::vector<std::string>{"app_r2024-05-01_12-00-00.log"});
  const std::string current = testsupport::read_file(dir / "app_rCURRENT.log");
  EXPECT_NE(current.find("log: 1000 record(s) were lost while no log file could be opened\n"), std::string::npos)
      << current;
  EXPECT_TRUE(current.ends_with("back\n")) << current;
}

// The same record again and again (a flood): written once, then counted;
// its next writing after the period says how many records it stands for.
// Records of other text, level or place are followed each on their own, a
// bounded number at once.
TEST(LogRepeats, ARepeatedRecordIsCountedAndWrittenOncePerPeriod) {
  using vexo_common::log::RepeatFold;
  using TP = RepeatFold::TimePoint;
  const TP t0 = TP{} + std::chrono::hours(1000);
  static const char kFile[] = "src/x.cpp";
  RepeatFold fold(10s, 2);
  auto texts = [](const std::vector<RepeatFold::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  };
  using V = std::vector<std::string>;
  struct Step {
    Level level;
    int line;
    std::string text;
    std::chrono::milliseconds at;
    V written;
  };
  const Step steps[] = {
      {Level::Info, 1, "flood", 0ms, {"flood"}},
      {Level::Info, 1, "flood", 1ms, {}},
      {Level::Info, 1, "flood", 9999ms, {}},
      {Level::Warn, 1, "flood", 9999ms, {"flood"}},   // another level
      {Level::Info, 1, "flood", 10000ms, {"flood (x3)"}},  // this one and the two held
      {Level::Info, 1, "flood", 10001ms, {}},
      {Level::Info, 1, "flood", 5000ms, {}},  // a clock going back ends no period
      {Level::Info, 2, "other", 10002ms, {"other"}},  // followed instead of the oldest (nothing held)
      {Level::Info, 3, "third", 10003ms, {"flood (x2)", "third"}},  // the oldest goes with its count
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& st = steps[i];
    EXPECT_EQ(texts(fold.record(st.level, kFile, st.line, st.text, t0 + st.at)), st.written) << i;
  }
  EXPECT_EQ(texts(fold.record(Level::Info, kFile, 2, "other", t0 + 11s)), V{}) << "held";
  EXPECT_EQ(texts(fold.record(Level::Info, kFile, 2, "other", t0 + 12s)), V{}) << "held";
  EXPECT_EQ(texts(fold.due(t0 + 19s)), V{}) << "not yet over";
  const auto late = fold.due(t0 + 21s);
  EXPECT_EQ(texts(late), V{"other (x2)"});
  // Written at 21 s, the count is dated by the last record it stands for.
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].time, t0 + 12s);
  EXPECT_EQ(texts(fold.record(Level::Info, kFile, 2, "other", t0 + 22s)), V{"other"});
  EXPECT_EQ(texts(fold.record(Level::Info, kFile, 2, "other", t0 + 23s)), V{}) << "held";
  const auto once = fold.due(t0 + 40s);
  EXPECT_EQ(texts(once), V{"other"}) << "one held, written as itself";
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].time, t0 + 23s) << "at its own time";
  EXPECT_EQ(texts(fold.due(t0 + 21s, true)), V{}) << "nothing else held";
}

// Lines a peer can cause at will: the first few of an interval are written,
// then none until the next interval, whose first line says how many it
// stands for. Each kind counts on its own.
TEST(LogThrottle, WritesAFewLinesPerKindAndIntervalAndCountsTheRest) {
  using vexo_common::log::Throttle;
  Throttle t(std::chrono::seconds(10), 2);
  const char a = 0, b = 0;
  const auto t0 = Throttle::Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    const void* kind;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {&a, 0ms, 1},         {&a, 1ms, 1},         {&a, 2ms, std::nullopt}, {&a, 9999ms, std::nullopt},
      {&b, 9999ms, 1},      // another kind is not held back by the first
      {&a, 10000ms, 3},     // the next interval: itself and the two held back
      {&a, 10001ms, 1},     {&a, 10002ms, std::nullopt},
      {&a, 5000ms, std::nullopt},  // a clock going back opens no interval
      {&a, 30000ms, 3},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(t.admit(steps[i].kind, t0 + steps[i].at), steps[i].admitted) << i;
  EXPECT_EQ(vexo_common::log::with_held_back("line", 1), "line");
  EXPECT_EQ(vexo_common::log::with_held_back("line", 3), "line (x3)");
}

// A lasting condition is said again only when it changes: the time one
// attempt took is no change, another reason or another subject is.
TEST(LogChangeNote, TheTimeAnAttemptTookIsNoNewCondition) {
  vexo_common::log::ChangeNote note;
  const std::string refused = "Failed to connect to 127.0.0.1 port 1 after ";
  EXPECT_TRUE(note.changed("audit", refused + "0 ms: Couldn't connect to server"));
  EXPECT_FALSE(note.changed("audit", refused + "17 ms: Couldn't connect to server"));
  EXPECT_TRUE(note.changed("audit", "Connection timed out after 10001 milliseconds"));
  EXPECT_FALSE(note.changed("audit", "Connection timed out after 9998 milliseconds"));
  EXPECT_TRUE(note.changed("audit", "status 502 after 3 retries"));  // no time: a number of the condition
  EXPECT_TRUE(note.changed("audit", "status 502 after 4 retries"));
  EXPECT_TRUE(note.changed("rendezvous", refused + "3 ms: Couldn't connect to server"));
  EXPECT_TRUE(note.clear("audit"));
  EXPECT_TRUE(note.changed("audit", refused + "3 ms: Couldn't connect to server"));
}
