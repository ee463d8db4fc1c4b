// The child-process helper against real programs: both piped streams read to
// their end, the environment given, the raw exit status, and which step
// failed when a program cannot start.
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "vexo_common/child_process.h"

namespace {

namespace cp = vexo_common::child_process;

TEST(ChildProcess, ReadsBothStreamsAndReportsTheStatusWithTheGivenEnvironment) {
  // More than a pipe holds on stdout before stderr is written: a reader
  // that waited for the end of stderr first would stall the child.
  const std::string script = "head -c 200000 /dev/zero | tr '\\000' x; echo \"$NV_CHILD_TEST\" >&2; exit 3";
  cp::ChildSpec spec{"/bin/sh", {"sh", "-c", script}, false, cp::Stdio::Null, cp::Stdio::Pipe, cp::Stdio::Pipe,
                     cp::environment_with({{"NV_CHILD_TEST", "given"}, {"PATH", "/usr/bin:/bin"}}), false};
  auto started = cp::spawn(spec);
  ASSERT_TRUE(started.child);
  std::string out, err;
  cp::read_to_end(*started.child, &out, &err);
  EXPECT_EQ(started.child->out, -1);
  EXPECT_EQ(out, std::string(200000, 'x'));
  EXPECT_EQ(err, "given\n");
  auto status = cp::wait_status(started.child->pid);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ChildProcess, AProgramThatCannotStartNamesTheStartStep) {
  const struct {
    std::string program;
    bool search;
  } cases[] = {{"/nonexistent/norvalis-test-program", false}, {"norvalis-no-such-program", true}};
  for (const auto& c : cases) {
    auto started = cp::spawn({c.program, {c.program}, c.search, cp::Stdio::Null, cp::Stdio::Pipe, cp::Stdio::Pipe,
                              std::nullopt, false});
    EXPECT_FALSE(started.child) << c.program;
    EXPECT_EQ(started.pipe_error, 0);
    EXPECT_EQ(started.start_error, ENOENT) << c.program;
  }
  EXPECT_EQ(cp::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// Only the standard streams reach the child, whichever way they go: a
// socket and a pipe end of this process that are not close-on-exec (as a
// library may open them) are closed in it.
TEST(ChildProcess, TheChildGetsNoDescriptorBeyondItsStandardStreams) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int pipe_fds[2];
  ASSERT_GE(sock, 3);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string script = "for n in " + std::to_string(sock) + " " + std::to_string(pipe_fds[0]) + " " +
                       std::to_string(pipe_fds[1]) +
                       "; do [ -e /proc/$$/fd/$n ] && echo \"open $n\"; done; [ -e /proc/$$/fd/2 ] && echo stderr";
  for (const cp::Stdio how : {cp::Stdio::Inherit, cp::Stdio::Pipe}) {
    SCOPED_TRACE(how == cp::Stdio::Pipe ? "piped" : "inherited");
    // The answer goes into a file when the streams are inherited.
    testing::internal::CaptureStdout();
    auto started = cp::spawn({"/bin/sh", {"sh", "-c", script}, false, cp::Stdio::Null, how, how, std::nullopt, false});
    ASSERT_TRUE(started.child) << cp::os_error_text(started.start_error);
    std::string out, err;
    if (how == cp::Stdio::Pipe) cp::read_to_end(*started.child, &out, &err);
    auto status = cp::wait_status(started.child->pid);
    const std::string captured = testing::internal::GetCapturedStdout();
    if (how == cp::Stdio::Inherit) out = captured;
    ASSERT_TRUE(status);
    EXPECT_EQ(out, "stderr\n");
  }
  ::close(sock);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A child on a terminal leads a new session whose controlling terminal is
// that terminal, with it as its standard streams, its signals at their
// defaults though this process ignores one, and none of this process's
// other descriptors.
TEST(ChildProcessTerminal, NewSessionWithThePtyAsControllingTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 3);
  struct stat tty {};
  ASSERT_EQ(::fstat(slave, &tty), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // The session, the terminal's device, the handling of SIGPIPE, whether
  // the stray descriptor is open.
  const std::string script =
      "set -- $(cut -d' ' -f6,7 /proc/$$/stat); s=$(grep SigIgn /proc/$$/status | cut -f2); "
      "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && f=open || f=closed; "
      "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && t=tty || t=notty; echo \"$$ $1 $2 $s $f $t\"";
  cp::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.search_path = false;
  spec.terminal = slave;
  auto started = cp::spawn(spec);
  ::signal(SIGPIPE, old_pipe);
  ::close(stray);
  ::close(slave);
  ASSERT_TRUE(started.child) << cp::os_error_text(started.start_error);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has let go of the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  auto status = cp::wait_status(started.child->pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << out;
  unsigned long long sig_ign = 0;
  long pid = 0, session = 0, tty_nr = 0;
  char fd_state[16] = {}, tty_state[16] = {};
  ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld %ld %llx %15s %15s", &pid, &session, &tty_nr, &sig_ign, fd_state,
                        tty_state),
            6)
      << out;
  EXPECT_EQ(pid, started.child->pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(static_cast<dev_t>(tty_nr), tty.st_rdev);
  EXPECT_EQ(sig_ign & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_STREQ(fd_state, "closed");
  EXPECT_STREQ(tty_state, "tty");
}

}  // namespace
