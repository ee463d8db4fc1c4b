// Running shell command lines as root through `sudo` on a pseudo-terminal,
// in a process of its own (this program started with "-gtk-sudo"). Its
// caller judges the result by the exit status alone: 0 when the command
// lines ran and ended with 0, the command's own status where it is known,
// and -1 (255) for a cancel, a failed step or a child ended by a signal.
//
// Terminal mode relays the user's terminal to sudo's prompt; dialog mode asks
// for the password in a GTK dialog, and a driver thread (sudo_driver.h)
// answers sudo's prompts with it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace platform::gtk_sudo {

inline constexpr const char* LOG_TARGET = "libnorvalis::platform::gtk_sudo";

// The text for use inside single quotes: each ' becomes '\''.
std::string quote_shell_arg(std::string_view text);

// What the pseudo-terminal's child executes, program first: "sudo SH -c
// LINE", or for another user "su - USER -c 'sudo -S SH -c 'LINE''" (the
// target user's login shell runs sudo, which reads the password from the
// terminal). LINE is the command lines joined with single spaces.
std::vector<std::string> sudo_argv(const std::optional<std::string>& other_user,
                                   const std::vector<std::string>& command_lines, const std::string& sh_path);

// What the forked child on the terminal executes, made before the fork:
// sudo_argv with its program found on PATH, and this environment with
// LC_ALL=C (prompts are matched in English).
struct SudoExec {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;  // into args and env, null-terminated
  std::string program;
  std::string exec_error;
  int max_fd = 0;  // descriptors below this are closed when close_range is missing
  bool nul_found = false;
};
SudoExec prepare_sudo_exec(const std::optional<std::string>& other_user, const std::vector<std::string>& command_lines);
// In the child (async-signal-safe calls only): a session of its own, every
// descriptor but the terminal's closed, then the execution. An argument
// holding a NUL, or a failed execution ("sudo: execvp error: ..." on the
// terminal), ends the child with -1.
[[noreturn]] void exec_prepared(const SudoExec& exec);

// SIGINT, then up to 10 checks 100 ms apart; SIGKILL when it still runs.
void kill_child(pid_t pid);

// Writes all of `bytes` to `fd` (retrying after signals); false on an error
// or a closed descriptor.
bool write_all(int fd, std::string_view bytes);
// The time of kill_child's and the echo check's pauses (tests: a manual clock).
void set_elevate_clock(std::shared_ptr<vexo_common::Clock> clock);
std::shared_ptr<vexo_common::Clock> elevate_clock();

// The exit status for the wait result: the child's code, -1 otherwise.
int exit_code_of(int wait_status, bool waited);
std::string wait_status_text(int wait_status, bool waited);

// The sudo child of both modes: exec_prepared on a new pseudo-terminal whose
// master end does not block. On failure, `error` holds the reason (logged as
// "forkpty error: ..." or "Parent error: fcntl error: ...", a child already
// started is killed) and `forkpty_failed` tells which step failed.
struct SudoChild {
  pid_t pid = -1;
  int master = -1;
};
struct SudoStart {
  std::optional<SudoChild> child;
  std::string error;
  bool forkpty_failed = false;
};
SudoStart start_sudo_child(const std::optional<std::string>& other_user, const std::vector<std::string>& command_lines);
// Waits for the sudo child's end and logs its status; exit_code_of it.
int wait_sudo_child(pid_t pid);

// Terminal mode: relays standard input and output to sudo and gives the
// status the process ends with.
int run_terminal_mode(const std::vector<std::string>& command_lines);

// ---- dialog mode -------------------------------------------------------------------

namespace msg {
struct Prompt {  // driver -> dialog
  std::string error;
  bool user_editable = false;
};
struct Password {  // dialog -> driver
  std::string user;
  std::string password;
};
struct Error {  // driver -> dialog: show it, end with -1
  std::string text;
};
struct Cancel {};  // dialog -> driver
struct Exit {      // driver -> dialog: end with the code
  int code = 0;
};
}  // namespace msg
using SudoMessage = std::variant<msg::Prompt, msg::Password, msg::Error, msg::Cancel, msg::Exit>;
using SudoChannel = vexo_common::Channel<SudoMessage>;
using UserCell = vexo_common::Locked<std::string>;

}  // namespace platform::gtk_sudo
