// The child-process helper against real programs: both piped streams read to
// their end, the environment given, the raw exit status, and which step
// failed when a program cannot start.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
