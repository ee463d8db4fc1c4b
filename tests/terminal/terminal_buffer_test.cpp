// The replay buffer of a host terminal: lines, limits and the replay text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/services/terminal_service_buffer.h"

namespace ts = server::terminal_service;

namespace {
std::vector<std::string> lines_of(const ts::OutputBuffer& b) { return {b.lines().begin(), b.lines().end()}; }
}  // namespace

TEST(TerminalOutputBuffer, CutsLinesAtLfAndCompletesThePendingLine) {
  ts::OutputBuffer b;
  b.append("ls\r\n");
  b.append("file1\r\nfile2\r\n$ ");
  EXPECT_EQ(lines_of(b), (std::vector<std::string>{"ls\r\n", "file1\r\n", "file2\r\n", "$ "}));
  EXPECT_TRUE(b.last_line_incomplete());
  EXPECT_EQ(b.total_size(), 20u);
  b.append("echo hi\n");
  EXPECT_EQ(b.lines().back(), "$ echo hi\n");
  EXPECT_FALSE(b.last_line_incomplete());
  EXPECT_EQ(b.total_size(), 28u);

  ts::OutputBuffer empty_lines;
  empty_lines.append("\n\n");
  EXPECT_EQ(lines_of(empty_lines), (std::vector<std::string>{"\n", "\n"}));
  empty_lines.append("");
  EXPECT_EQ(empty_lines.lines().size(), 2u);
}

TEST(TerminalOutputBuffer, LimitsBytesAndLines) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::size_t lines;
    std::uint64_t total;
    bool incomplete;
  };
  const std::string two_mib(2 * 1024 * 1024, 'a');
  std::string two_mib_lf = two_mib;
  two_mib_lf.back() = '\n';
  std::vector<std::string> many_x(10001, "x\n");
  std::vector<std::string> long_lines(8000, std::string(199, 'y') + "\n");
  std::vector<std::string> short_lines(10500, std::string(99, 'z') + "\n");
  const Case cases[] = {
      {"line limit", many_x, 10000, 20000, false},
      {"one long incomplete line keeps its tail", {two_mib}, 1, 524288, true},
      {"one complete line over the limit goes", {two_mib_lf}, 0, 0, false},
      {"byte limit drops the oldest lines", long_lines, 5242, 5242u * 200, false},
      {"line limit binds first", short_lines, 10000, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::OutputBuffer b;
    for (const auto& a : c.appends) b.append(a);
    EXPECT_EQ(b.lines().size(), c.lines);
    EXPECT_EQ(b.total_size(), c.total);
    EXPECT_EQ(b.last_line_incomplete(), c.incomplete);
  }
  ts::OutputBuffer growing;
  growing.append(std::string(1048000, 'g'));
  growing.append(std::string(1000, 'h'));
  EXPECT_EQ(growing.total_size(), 524288u);
  EXPECT_EQ(growing.lines().back().back(), 'h');
}

TEST(TerminalOutputBuffer, ReplayIsWholeNewestLinesOrAnAlignedTail) {
  ts::OutputBuffer empty;
  EXPECT_EQ(empty.recent(), "");

  ts::OutputBuffer b;
  b.append(std::string(4999, 'a') + "\n");
  b.append(std::string(2999, 'b') + "\n");
  b.append(std::string(299, 'c') + "\n");
  EXPECT_EQ(b.recent(), std::string(2999, 'b') + "\n" + std::string(299, 'c') + "\n");

  ts::OutputBuffer exact;
  exact.append("old\n");
  exact.append(std::string(8191, 'e') + "\n");
  EXPECT_EQ(exact.recent(), std::string(8191, 'e') + "\n");

  // 3333 three-byte characters and LF: the tail starts after the partial one.
  std::string wide;
  for (int i = 0; i < 3333; ++i) wide += "\xE2\x82\xAC";
  wide += "\n";
  ts::OutputBuffer w;
  w.append(wide);
  const std::string r = w.recent();
  EXPECT_EQ(r.size(), 8191u);
  EXPECT_EQ(r, wide.substr(1809));
}
