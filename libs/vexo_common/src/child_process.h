// Starting an outside program and reading what it writes: one way for the
// whole project. Each caller keeps its own texts for the failures; the
// helper tells which step failed and the errno value. The child gets only
// its three standard streams: every other descriptor of this process is
// closed in it, close-on-exec or not.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::child_process {

// Where one of the child's standard streams goes.
enum class Stdio { Inherit, Null, Pipe };

struct ChildSpec {
  // The file started; looked up in PATH with `search_path`.
  std::string program;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  bool search_path = true;
  // Standard input is inherited or /dev/null (Pipe counts as Null there).
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  // The child's environment entries ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> env;
  // The child leads a process group of its own (a kill reaches what it starts).
  bool own_process_group = false;
  // The slave side of a pseudo-terminal, or -1: the child then leads a new
  // session with that terminal as its controlling terminal and as its three
  // standard streams (in, out and err are not used), with every signal at
  // its default and unblocked, and no other descriptor of this process.
  int terminal = -1;
  // The child's working directory; none: this process's.
  std::optional<std::string> cwd{};
};

// A started child: its id and the read ends of its piped streams (-1: not piped).
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  void close_pipes();
};

struct Started {
  std::optional<Child> child;
  // On failure: the errno value of the pipe or of the start, whichever failed.
  int pipe_error = 0;
  int start_error = 0;
};
Started spawn(const ChildSpec& spec);

// This process's environment with `entries` in place of the same names (the
// entries go last, in order).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& entries);

// Reads the child's piped streams to their end (a null target drops nothing:
// a stream without a target must not be piped), then closes them.
void read_to_end(Child& child, std::string* out, std::string* err);

// Waits for the child's end; its raw wait status, or "waitpid: ..." when the
// wait fails.
Result<int> wait_status(pid_t pid);

// "<strerror> (os error <n>)".
std::string os_error_text(int code);

}  // namespace vexo_common::child_process
