// Elevated commands with scripted sudo and su programs on the PATH (real
// processes on real pseudo-terminals): the command lines, stopping a child,
// the dialog mode's driver with the test as the dialog, and the built
// program's "-gtk-sudo" exit statuses in terminal and dialog mode.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include "platform/linux/elevate.h"
#include "platform/linux/sudo_driver.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace {

namespace gs = platform::gtk_sudo;
namespace msg = gs::msg;

std::string scripts_path() { return std::string(ELEVATE_SCRIPTS) + ":" + std::getenv("PATH"); }

// Everything a sudo child writes to its terminal until it closes it;
// `seen` is told the output so far after each read.
std::string read_until_closed(int master, const std::function<void(const std::string&)>& seen = {}) {
  std::string output;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    (void)::poll(&p, 1, 30000);
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    output.append(buf, std::size_t(n));
    if (seen) seen(output);
  }
  return output;
}

TEST(Elevate, SudoCommandLines) {
  struct Case {
    std::optional<std::string> user;
    std::vector<std::string> lines;
    std::vector<std::string> argv;
  } cases[] = {
      {std::nullopt, {"echo"}, {"sudo", "/bin/sh", "-c", "echo"}},
      {std::nullopt, {"a", "b c"}, {"sudo", "/bin/sh", "-c", "a b c"}},
      {std::nullopt, {"echo 'x'"}, {"sudo", "/bin/sh", "-c", "echo 'x'"}},
      {"bob", {"echo 'x'"}, {"su", "-", "bob", "-c", "sudo -S /bin/sh -c 'echo '\\''x'\\'''"}},
      {"bob", {"a", "b"}, {"su", "-", "bob", "-c", "sudo -S /bin/sh -c 'a b'"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(gs::sudo_argv(tc.user, tc.lines, "/bin/sh"), tc.argv) << tc.argv.back();
  EXPECT_EQ(gs::quote_shell_arg("it's"), "it'\\''s");
}

TEST(Elevate, KillChildEscalatesToSigkillAfterTenChecks) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  gs::set_elevate_clock(clock);
  // A child that ignores SIGINT. It is ready once it has written its line.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t stubborn = ::fork();
  if (stubborn == 0) {
    ::signal(SIGINT, SIG_IGN);
    (void)!::write(fds[1], "r", 1);
    for (;;) ::pause();
  }
  char r;
  ASSERT_EQ(::read(fds[0], &r, 1), 1);
  gs::kill_child(stubborn);
  EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::milliseconds(100)));
  int status = 0;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // A child already reaped: the first check ends it.
  gs::kill_child(stubborn);
  EXPECT_EQ(clock->sleeps().size(), 10u);
  ::close(fds[0]);
  ::close(fds[1]);
  gs::set_elevate_clock(nullptr);
}

// The child on the terminal keeps none of this program's descriptors: a
// descriptor left open to children (no close-on-exec) is closed before sudo
// runs, and so never reaches the command.
TEST(Elevate, TheSudoChildKeepsOnlyItsTerminal) {
  testsupport::ScopedEnv path("PATH", scripts_path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[1], 57), 57);
  auto start = gs::start_sudo_child(
      std::nullopt, {"if [ -e /proc/$$/fd/57 ]; then echo descriptor-kept; else echo descriptor-closed; fi"});
  ASSERT_TRUE(start.child) << start.error;
  bool answered = false;
  const std::string output = read_until_closed(start.child->master, [&](const std::string& so_far) {
    if (!answered && so_far.find("password for") != std::string::npos)
      answered = gs::write_all(start.child->master, "secret\n");
  });
  EXPECT_EQ(gs::wait_sudo_child(start.child->pid), 0) << output;
  ::close(start.child->master);
  ::close(57);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(output.find("descriptor-closed"), std::string::npos) << output;
  EXPECT_EQ(output.find("descriptor-kept"), std::string::npos) << output;
}

// A command line holding a NUL byte cannot be handed to sudo whole: nothing
// runs, the child ends with -1 and the process's log says why.
TEST(Elevate, ACommandLineWithANulByteRunsNothing) {
  testsupport::ScopedEnv path("PATH", scripts_path());
  std::vector<std::string> logged;
  std::mutex m;
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view line) {
    std::lock_guard lk(m);
    logged.emplace_back(line);
  });
  auto start = gs::start_sudo_child(std::nullopt, {std::string("echo ran\0; touch /nonexistent", 29)});
  ASSERT_TRUE(start.child) << start.error;
  const std::string output = read_until_closed(start.child->master);
  EXPECT_EQ(gs::wait_sudo_child(start.child->pid), -1) << output;
  ::close(start.child->master);
  vexo_common::log::set_capture_hook({});
  EXPECT_EQ(output.find("password for"), std::string::npos) << "sudo never started: " << output;
  EXPECT_NE(output.find("nul byte"), std::string::npos) << output;
  std::lock_guard lk(m);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Child error: nul byte found in provided data"), logged.end());
}

// ---- the driver, with the test as the dialog --------------------------------------------

class SudoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(m);
    });
  }
  void TearDown() override { vexo_common::log::set_capture_hook({}); }

  // Runs the driver for `lines` as `active`; `answer` plays the dialog for
  // each prompt (its error text) and gives the reply. The messages the
  // dialog saw, and the driver's own process-ending status.
  struct Outcome {
    std::vector<std::string> prompts;  // the error texts shown
    gs::SudoMessage report;
    std::optional<int> process_status;
  };
  Outcome drive(const std::string& active, std::vector<std::string> lines,
                const std::function<gs::SudoMessage(const msg::Prompt&)>& answer) {
    gs::SudoChannel to_dialog, to_driver;
    gs::UserCell user(active);
    auto driver = std::async(std::launch::async, [&] {
      auto r = gs::run_sudo_driver(to_dialog, to_driver, user, active, lines);
      to_dialog.close();
      return r;
    });
    Outcome out{{}, msg::Exit{-99}, std::nullopt};
    bool reported = false;
    while (auto m = to_dialog.receive_blocking()) {
      if (auto* p = std::get_if<msg::Prompt>(&*m)) {
        out.prompts.push_back(p->error);
        to_driver.send(answer(*p));
        continue;
      }
      // The dialog acts on the first report (an Error ends the process there).
      if (!reported) out.report = std::move(*m);
      reported = true;
    }
    out.process_status = driver.get();
    return out;
  }
  bool logged(const std::string& needle) {
    std::lock_guard lk(mu_);
    for (const auto& l : logs_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string dump() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : logs_) out += l + "\n";
    return out;
  }
  static gs::SudoMessage password(std::string pw, std::string user = "tester") {
    return msg::Password{std::move(user), std::move(pw)};
  }
  testsupport::ScopedEnv path_{"PATH", scripts_path()};
  std::mutex mu_;
  std::vector<std::string> logs_;
};

int exit_code(const gs::SudoMessage& m) { return std::holds_alternative<msg::Exit>(m) ? std::get<msg::Exit>(m).code : -1000; }
std::string error_text(const gs::SudoMessage& m) {
  return std::holds_alternative<msg::Error>(m) ? std::get<msg::Error>(m).text : "<no error>";
}

TEST_F(SudoDriverTest, PasswordsPromptsAndTheEndReport) {
  // The right password in the first dialog answers sudo's prompt.
  auto ok = drive("tester", {"exit", "0"}, [](const msg::Prompt&) { return password("secret"); });
  EXPECT_EQ(ok.prompts, std::vector<std::string>{""}) << dump();
  EXPECT_EQ(exit_code(ok.report), 0) << dump();

  // A wrong one: sudo asks again, and the dialog says so.
  int n = 0;
  auto retry = drive("tester", {"true"}, [&](const msg::Prompt&) { return password(n++ ? "secret" : "wrong"); });
  EXPECT_EQ(retry.prompts, (std::vector<std::string>{"", "Sorry, try again."})) << dump();
  EXPECT_EQ(exit_code(retry.report), 0) << dump();

  // Root needs no first dialog; sudo's own prompt opens one without an error text.
  auto root = drive("root", {"exit 5"}, [](const msg::Prompt&) { return password("secret"); });
  EXPECT_EQ(root.prompts, std::vector<std::string>{""}) << dump();
  EXPECT_EQ(exit_code(root.report), 5) << "a silent failure reports its status" << dump();

  // A failure that printed reports its last output instead, also when the
  // line feeds after it come in reads of their own.
  for (const char* line : {"echo boom; exit 4", "printf boom; sleep 0.3; echo; echo; exit 4"}) {
    auto loud = drive("tester", {line}, [](const msg::Prompt&) { return password("secret"); });
    EXPECT_EQ(error_text(loud.report), "boom") << line << dump();
  }

  // sudo's final complaint reaches the dialog; its retry line does not.
  auto refused = drive("tester", {"true"}, [](const msg::Prompt&) { return password("wrong"); });
  EXPECT_EQ(refused.prompts, (std::vector<std::string>{"", "Sorry, try again.", "Sorry, try again."})) << dump();
  EXPECT_EQ(error_text(refused.report), "sudo: 3 incorrect password attempts") << dump();

  // Cancelling a later dialog stops sudo.
  int k = 0;
  auto cancelled = drive("tester", {"true"}, [&](const msg::Prompt&) -> gs::SudoMessage {
    if (k++ == 0) return password("wrong");
    return msg::Cancel{};
  });
  EXPECT_EQ(exit_code(cancelled.report), -1) << dump();
  EXPECT_TRUE(logged("User canceled")) << dump();
}

TEST_F(SudoDriverTest, CancelBeforeSudoStartsEndsTheProcess) {
  auto r = drive("tester", {"true"}, [](const msg::Prompt&) { return msg::Cancel{}; });
  EXPECT_EQ(r.process_status, std::optional<int>(-1));
  auto odd = drive("tester", {"true"}, [](const msg::Prompt&) { return msg::Exit{0}; });
  EXPECT_EQ(odd.process_status, std::optional<int>(-1));
  EXPECT_TRUE(logged("Unexpected message"));
}

TEST_F(SudoDriverTest, AnotherUserIsAnsweredForSuThenSudo) {
  testsupport::TempDir dir("nv-su");
  testsupport::ScopedEnv line_file("SU_LINE_FILE", (dir.path() / "line").string());
  auto r = drive("tester", {"exit", "6"}, [](const msg::Prompt&) { return password("secret", "bob"); });
  EXPECT_EQ(r.prompts, std::vector<std::string>{""}) << "one password for su and sudo";
  EXPECT_EQ(exit_code(r.report), 6);
  EXPECT_EQ(testsupport::read_file(dir.path() / "line"), "sudo -S " + vexo_common::config::SH_PATH() + " -c 'exit 6'\n");
}

TEST_F(SudoDriverTest, OutputBeforeThePromptDropsTheFirstPassword) {
  // The notice makes the password typed before sudo started untrustworthy for
  // the prompt that follows, whether the two reach the driver in two reads or
  // in one (a single write, without the terminal's output processing).
  const std::string lecture = "We trust you have received the usual lecture.";
  const std::string apart = "#!/bin/sh\necho '" + lecture + "'\nsleep 0.3\nexec " + std::string(ELEVATE_SCRIPTS) +
                            "/sudo \"$@\"\n";
  const std::string together = "#!/bin/sh\nstty -echo -opost 2>/dev/null\nprintf '" + lecture +
                               "\\n[sudo] password for tester: '\nIFS= read -r pw\nstty echo opost 2>/dev/null\n"
                               "printf '\\n'\n[ \"$pw\" = secret ] && exec \"$@\"\necho 'sudo: wrong'; exit 1\n";
  for (const std::string& body : {apart, together}) {
    testsupport::TempDir dir("nv-notice");
    const auto script = dir.path() / "sudo";
    testsupport::write_file(script, body);
    ::chmod(script.c_str(), 0755);
    testsupport::ScopedEnv path("PATH", dir.path().string() + ":" + scripts_path());
    {
      std::lock_guard lk(mu_);
      logs_.clear();
    }
    auto r = drive("tester", {"true"}, [](const msg::Prompt&) { return password("secret"); });
    EXPECT_EQ(r.prompts, (std::vector<std::string>{"", ""})) << body << dump();
    EXPECT_EQ(exit_code(r.report), 0) << body << dump();
    EXPECT_TRUE(logged("received not empty line: " + lecture + ", clear initial password")) << body << dump();
  }
}

// ---- the program -------------------------------------------------------------------------

struct PtyRun {
  std::string output;
  int status = -2;
};

// Runs the built program's "-gtk-sudo cmd LINE" on a pseudo-terminal and types
// `typed` at each password prompt.
PtyRun run_terminal_mode(const std::string& line, const std::vector<std::string>& typed) {
  testsupport::TempDir home("nv-sudo-home");
  const std::string program = testsupport::build_path("runner/norvalis").string();
  const std::string path = scripts_path();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "-gtk-sudo", "cmd", line.c_str(), nullptr);
    ::_exit(127);
  }
  PtyRun out;
  std::size_t prompts = 0;
  for (int idle = 0; idle < 200;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++idle;
      continue;
    }
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, std::size_t(n));
    std::size_t seen = 0;
    for (std::size_t at = 0; (at = out.output.find("password for", at)) != std::string::npos; ++at) ++seen;
    while (prompts < seen && prompts < typed.size()) {
      const std::string answer = typed[prompts++] + "\n";
      (void)!::write(master, answer.data(), answer.size());
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(GtkSudoProgram, TerminalModeExitStatuses) {
  const auto program = testsupport::build_path("runner/norvalis");
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the norvalis program is not built";
  struct Case {
    std::string line;
    std::vector<std::string> typed;
    int status;
  } cases[] = {
      {"exit 3", {"secret"}, 3},
      {"true", {"secret"}, 0},
      {"kill -9 $$", {"secret"}, 255},
      {"true", {"no", "no", "no"}, 1},
  };
  for (const auto& tc : cases) {
    auto r = run_terminal_mode(tc.line, tc.typed);
    EXPECT_EQ(r.status, tc.status) << tc.line << ": " << r.output;
    EXPECT_EQ(r.output.find("secret"), std::string::npos) << "the typed password is not echoed";
  }
}

TEST(GtkSudoProgram, DialogModeExitStatuses) {
  const auto program = testsupport::build_path("runner/norvalis");
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "the norvalis program is not built";
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  struct Case {
    std::string line;
    std::vector<std::string> keys;  // xdotool commands for the dialog
    int status;
  } cases[] = {
      {"exit 3", {"type", "secret"}, 3},
      {"true", {"type", "secret"}, 0},
      {"echo failed; exit 2", {"type", "secret"}, -1},  // the error dialog is closed below
      {"true", {"key", "Escape"}, 255},
  };
  for (const auto& tc : cases) {
    testsupport::TempDir home("nv-sudo-home");
    testsupport::ProcessOptions o;
    o.env["PATH"] = scripts_path();
    o.env["HOME"] = home.path().string();
    o.env["DISPLAY"] = x.display();
    testsupport::Child child({program.string(), "-gtk-sudo", "gui", tc.line}, o);
    auto xdo = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/xdotool");
      testsupport::ProcessOptions xo;
      xo.env["DISPLAY"] = x.display();
      xo.timeout = std::chrono::milliseconds(20000);
      return testsupport::run_process(args, xo);
    };
    auto found = xdo({"search", "--sync", "--onlyvisible", "--name", "NorValis"});
    ASSERT_EQ(found.exit_code, 0) << "the password dialog did not show: " << child.stderr_so_far();
    const std::string win = found.out.substr(0, found.out.find('\n'));
    xdo({"windowfocus", "--sync", win});
    // Real key events (XTEST) to the focused dialog: GTK ignores sent ones.
    xdo({tc.keys[0], tc.keys[1]});
    if (tc.keys[0] == "type") xdo({"key", "Return"});
    if (tc.status == -1) {
      // The error dialog with the command's output: OK ends the process.
      ASSERT_TRUE(testsupport::wait_until([&] {
        auto all = xdo({"search", "--onlyvisible", "--name", "NorValis"});
        return all.exit_code == 0 && all.out.find(win) == std::string::npos;
      })) << child.stderr_so_far();
      auto err = xdo({"search", "--onlyvisible", "--name", "NorValis"});
      const std::string ew = err.out.substr(0, err.out.find('\n'));
      xdo({"windowfocus", "--sync", ew});
      xdo({"key", "Return"});
    }
    auto r = child.wait(std::chrono::milliseconds(20000));
    EXPECT_EQ(r.exit_code, tc.status == -1 ? 255 : tc.status) << tc.line << ": " << r.err;
  }
}

}  // namespace
