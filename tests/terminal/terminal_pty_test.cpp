// The pseudo-terminal layer and the two threads of a host terminal, on real
// pipes and pseudo-terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "log_capture.h"
#include "server/services/terminal_service_pty.h"
#include "test_support.h"

namespace ts = server::terminal_service;

TEST(TerminalUtf8, HoldsBackOnlyAnIncompleteSequence) {
  struct Case {
    const char* name;
    std::string data;
    bool had_tail;
    std::size_t held;
  };
  const Case cases[] = {
      {"lead byte of e-acute at the end", "ab\xC3", false, 1},
      {"two bytes of a four-byte character", "ab\xF0\x9F", false, 2},
      {"three bytes of a four-byte character", "\xF0\x9F\x98", false, 3},
      {"complete four-byte character", "a\xF0\x9F\x98\x80", false, 0},
      {"continuation after ascii", "ab\x80", false, 0},
      {"invalid earlier part is passed whole", "\xFF\xFE" "a\xC3", false, 0},
      {"invalid earlier part after a held tail", "\xFF\xFE" "a\xC3", true, 1},
      {"only a lead byte", "\xE2", false, 1},
      {"plain ascii", "hello", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ts::utf8_hold_back(c.data, c.had_tail), c.held);
  }
}

TEST(TerminalThreads, ReaderNeverSplitsACharacterAndFlushesTheTailAtTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto out = ts::make_chunk_queue();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(::write(p[1], "a\xC3", 2), 2);
  std::thread reader(ts::reader_loop, 7, out, p[0], stop);
  auto first = out->receive_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  ASSERT_EQ(::write(p[1], "\xA9" "b\xE2\x82", 4), 4);
  auto second = out->receive_blocking();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "\xC3\xA9" "b");
  ::close(p[1]);  // end of stream with two bytes held back
  auto last = out->receive_blocking();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "\xE2\x82");
  EXPECT_FALSE(out->receive_blocking());
  reader.join();
  EXPECT_TRUE(out->closed());
}

// A full output queue holds the reader back and loses nothing: what it has
// not read waits in the pipe (which then holds its writer back), and the
// receiver's close ends a reader that waits for room.
TEST(TerminalThreads, FullOutputQueueHoldsTheReaderBackAndLosesNothing) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto out = std::make_shared<ts::ChunkQueue>(2, vexo_common::Overflow::Refuse);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread reader(ts::reader_loop, 5, out, p[0], stop);
  std::string sent;
  for (int i = 0; i < 8; ++i) {
    const std::string block(ts::READ_SIZE, static_cast<char>('a' + i));
    // Each block waits until the reader has taken the one before: the queue
    // holds two, so from the third on the pipe keeps the rest.
    ASSERT_EQ(::write(p[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    sent += block;
    ASSERT_TRUE(testsupport::wait_until([&] { return out->size() == std::min<std::size_t>(i + 1, 2); }));
  }
  std::string got;
  while (got.size() < sent.size()) {
    auto chunk = out->receive_blocking();
    ASSERT_TRUE(chunk);
    got += *chunk;
  }
  EXPECT_EQ(got, sent);

  // Two chunks fill the queue again; the third has the reader waiting.
  const std::string more(3 * ts::READ_SIZE, 'z');
  ASSERT_EQ(::write(p[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ASSERT_TRUE(testsupport::wait_until([&] { return out->size() == 2; }));
  stop->store(true);
  out->close();
  out->clear();
  reader.join();
  ::close(p[1]);
}

TEST(TerminalThreads, WriterWritesEveryChunkAndEndsWithItsSenders) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto in = ts::make_chunk_queue();
  std::thread writer(ts::writer_loop, 3, in, p[1]);
  EXPECT_EQ(in->send_waiting("echo "), vexo_common::SendResult::Sent);
  EXPECT_EQ(in->send_waiting(""), vexo_common::SendResult::Sent);
  EXPECT_EQ(in->send_waiting("hi\r\n"), vexo_common::SendResult::Sent);
  in->close();
  writer.join();
  std::string got(64, '\0');
  const auto n = ::read(p[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "echo hi\r\n");
  ::close(p[0]);
  // The writer has gone: a later send fails.
  EXPECT_EQ(in->send_waiting("x"), vexo_common::SendResult::Closed);
}

TEST(TerminalThreads, WriterEndsAtItsFirstWriteErrorWithOneRecord) {
  // The shell's side is gone: the write fails (SIGPIPE is the process's to
  // ignore, as the host does).
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  testsupport::LogCapture logs;
  auto in = ts::make_chunk_queue();
  std::thread writer(ts::writer_loop, 7, in, p[1]);
  EXPECT_EQ(in->send_waiting("ls\r"), vexo_common::SendResult::Sent);
  writer.join();  // ends by itself, with the queue still open
  EXPECT_EQ(logs.count_starting("Terminal 7 write error: "), 1);
  EXPECT_EQ(in->send_waiting("x"), vexo_common::SendResult::Closed);
  ::signal(SIGPIPE, old);
}

TEST(TerminalPty, ShellChoiceAndSpawnFailure) {
  {
    testsupport::ScopedEnv shell("SHELL", "");
    const std::string chosen = ts::choose_shell();
    EXPECT_TRUE(chosen == "/bin/bash" || chosen == "/bin/zsh" || chosen == "/bin/sh") << chosen;
  }
  {
    testsupport::ScopedEnv shell("SHELL", "/nonexistent/shell");
    EXPECT_EQ(ts::choose_shell(), "/nonexistent/shell");
    auto pty = ts::Pty::open(24, 80);
    ASSERT_TRUE(pty) << pty.error();
    auto child = ts::spawn_on(*pty, ts::choose_shell());
    EXPECT_FALSE(child);
  }
}
