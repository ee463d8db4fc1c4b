// The pseudo-terminal layer of the host's remote terminals: opening a pair,
// spawning the shell on it, the child handle, and the two threads per
// terminal that move input to and output from the master side through two
// bounded chunk queues.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vexo_common/channel.h"
#include "vexo_common/result.h"

namespace server::terminal_service {

inline constexpr std::size_t CHANNEL_CAPACITY = 500;
inline constexpr std::size_t READ_SIZE = 4096;

// A bounded first-in-first-out channel of byte chunks between threads that
// refuses a chunk when full (send; send_waiting waits for room instead). Its
// sending side closes it once all senders have gone; its receiving side
// closes it and drops what is queued once the receiver has gone.
using ChunkQueue = vexo_common::Channel<std::string>;
inline std::shared_ptr<ChunkQueue> make_chunk_queue(std::size_t capacity = CHANNEL_CAPACITY) {
  return std::make_shared<ChunkQueue>(capacity, vexo_common::Overflow::Refuse);
}

// The master side of a pseudo-terminal. The slave side is handed to the
// shell and closed here, so that the master reports the end of the stream
// once the shell and everything it started have let go of the terminal.
class Pty {
 public:
  ~Pty();
  Pty(Pty&& o) noexcept;
  Pty& operator=(Pty&&) = delete;
  Pty(const Pty&) = delete;
  static vexo_common::Result<Pty> open(std::uint16_t rows, std::uint16_t cols);
  vexo_common::Status resize(std::uint16_t rows, std::uint16_t cols) const;
  int master() const { return master_; }
  int slave() const { return slave_; }
  void close_slave();
  // A new descriptor of the master side for a thread of its own.
  vexo_common::Result<int> dup_master() const;

 private:
  Pty(int master, int slave) : master_(master), slave_(slave) {}
  int master_ = -1;
  int slave_ = -1;
};

// A spawned shell. The exit status is kept once a wait has collected it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // None while running, else the exit code (128 + signal for a killed one).
  vexo_common::Result<std::optional<int>> try_wait();
  vexo_common::Status kill();
  std::optional<std::uint32_t> pid() const;

 private:
  pid_t pid_;
  std::optional<int> exit_code_;
};

// Starts `program` (no arguments, the process's own environment) on the
// slave side of `pty` as the leader of a new session.
vexo_common::Result<std::unique_ptr<Child>> spawn_on(const Pty& pty, const std::string& program);

// The shell of a new terminal: SHELL when set and not empty, else the first
// of /bin/bash, /bin/zsh, /bin/sh that exists, else /bin/sh.
std::string choose_shell();

// How many bytes of `data` end in an incomplete UTF-8 sequence and are held
// back for the next read (0 to 3). `had_tail` tells whether a tail was held
// back before this read.
std::size_t utf8_hold_back(std::string_view data, bool had_tail);

// The thread bodies. The writer writes every input chunk to `fd` until the
// senders are gone; the reader reads `fd` and queues output until the end of
// the stream, an error, `stop`, or the receiver is gone, never faster than the
// receiver takes it. Both close `fd`.
void writer_loop(std::int32_t id, std::shared_ptr<ChunkQueue> input, int fd);
void reader_loop(std::int32_t id, std::shared_ptr<ChunkQueue> output, int fd, std::shared_ptr<std::atomic<bool>> stop);

// Queues one output chunk, waiting while the queue is full (the reader then
// reads no more, so the pseudo-terminal holds the shell back); true when the
// receiver is gone.
bool send_output(ChunkQueue& output, std::string chunk, std::int32_t id);

}  // namespace server::terminal_service
