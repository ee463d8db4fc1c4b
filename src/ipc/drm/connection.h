// One end of a "_drm" connection between the root service (the producer of
// DRM scanout frames) and a host server (the consumer). Frames start with a
// four-byte big-endian length; a message frame holds one `Data` as JSON and
// may carry one file descriptor (SCM_RIGHTS on its header), a raw-body frame
// holds pixel bytes and follows the message that announces it, and the
// consumer paces the producer with one-byte acknowledgements.
//
// Every wait reads the connection's Clock, so tests run on a ManualClock. A
// connection is used by one task at a time; dropping it closes its socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipc/data.h"
#include "vexo_common/async_fwd.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/unique_fd.h"

namespace ipc::drm {

inline constexpr const char* LOG_TARGET = "libnorvalis::ipc::ipc_drm";
inline constexpr std::uint64_t kMaxMessage = 8388608;     // 8 MiB
inline constexpr std::uint64_t kMaxRawBody = 536870912;   // 512 MiB
inline constexpr std::uint64_t kMaxSendFrame = 4294967295;
inline constexpr std::uint64_t kWriteTimeoutMs = 5000;
inline constexpr std::uint64_t kRawBodyTimeoutMs = 5000;
inline constexpr std::int32_t kCreditWindow = 2;

// The acknowledgement byte of one consumed frame with the consumer's rate.
std::uint8_t encode_frame_ack(std::uint8_t rate);
// The rate that one received acknowledgement byte reports, when it reports one.
std::optional<std::uint8_t> ack_rate(std::uint8_t byte);
// One sendmsg of `first` then `then` on `socket`, with `pass_fd` attached
// when it is a descriptor (>= 0): what sendmsg gives (-1 with errno set).
// The connection's writes and a bench's bare producer go through it.
ssize_t send_with_fd(int socket, std::span<const std::uint8_t> first, std::span<const std::uint8_t> then = {},
                     int pass_fd = -1);

struct Message {
  Data data;
  vexo_common::UniqueFd fd;  // the descriptor that came with the header, if any
};

class DrmIpcConnection {
 public:
  // Wraps a connected socket (made non-blocking here) on the calling
  // coroutine's executor.
  static vexo_common::Task<vexo_common::Result<DrmIpcConnection>> adopt(vexo_common::UniqueFd fd,
                                                                        std::shared_ptr<vexo_common::Clock> clock);
  // Producer: wraps a close-on-exec duplicate of an accepted socket; the
  // accepted one stays the caller's. Must run on the executor that will
  // drive the connection.
  static vexo_common::Task<vexo_common::Result<DrmIpcConnection>> from_stream(
      int accepted_fd, std::shared_ptr<vexo_common::Clock> clock);

  DrmIpcConnection(DrmIpcConnection&&) noexcept;
  DrmIpcConnection& operator=(DrmIpcConnection&&) noexcept;
  ~DrmIpcConnection();

  // Sends one message; `fd` (not closed here) travels with its header.
  vexo_common::Task<vexo_common::Status> send(const Data& data, int fd = -1);
  // Sends one frame of `body` (a raw body when no message is in it).
  vexo_common::Task<vexo_common::Status> write_frame(std::span<const std::uint8_t> body, int fd = -1);
  // The next message, or nothing when no frame began within `timeout_ms`.
  vexo_common::Task<vexo_common::Result<std::optional<Message>>> next(std::uint64_t timeout_ms);
  // The raw body that follows a DrmFrame or DrmCursor; valid until the next
  // read.
  vexo_common::Task<vexo_common::Result<std::span<const std::uint8_t>>> next_raw_body(
      std::uint64_t timeout_ms = kRawBodyTimeoutMs);
  // Consumer: one acknowledgement carrying the current encoding rate.
  vexo_common::Task<vexo_common::Status> send_frame_ack(std::uint8_t rate);
  // Producer: takes what acknowledgements have arrived without waiting;
  // `count` rises by one per byte (capped at the credit window) and `rate`
  // takes the newest reported rate.
  vexo_common::Status drain_frame_acks(std::int32_t& count, std::uint8_t& rate);
  // Waits until the socket has something to read (or has failed).
  vexo_common::Task<void> readable();

  int native_handle() const;
  const std::shared_ptr<vexo_common::Clock>& clock() const;

 private:
  struct Impl;
  explicit DrmIpcConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Consumer: connects to the "_drm" socket (`path`; empty: socket_path())
// within `timeout_ms` and makes sure that root serves it.
vexo_common::Task<vexo_common::Result<DrmIpcConnection>> connect(std::uint64_t timeout_ms, std::string path = {},
                                                                 std::shared_ptr<vexo_common::Clock> clock = {});

}  // namespace ipc::drm
