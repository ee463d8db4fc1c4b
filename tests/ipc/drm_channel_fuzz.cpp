// Fuzz target over what a "_drm" peer can send: the bytes arrive on a real
// socket and are read as the connection reads them, message frames (length,
// JSON `Data`, the DRM payloads among them) and raw-body frames in the order
// the first byte picks. Reading must end in a value or an error, never a
// crash, and never hold more than the caps allow.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "ipc/drm/connection.h"
#include "vexo_common/async_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What fits in the socket's buffer at once, so one thread can write it all.
  if (size == 0 || size > 65536) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const uint8_t mode = data[0];
  size_t off = 1;
  while (off < size) {
    const ssize_t n = ::write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(sv[1]);
  boost::asio::io_context io;
  using vexo_common::async_util::block_on;
  auto conn = block_on(io, ipc::drm::DrmIpcConnection::adopt(vexo_common::UniqueFd(sv[0]), vexo_common::system_clock()));
  if (!conn) std::abort();
  for (int i = 0; i < 64; ++i) {
    if ((mode >> (i % 8)) & 1) {
      auto body = block_on(io, conn->next_raw_body(1000));
      if (!body) break;
      if (body->size() > ipc::drm::kMaxRawBody) std::abort();
    } else {
      auto m = block_on(io, conn->next(1000));
      if (!m || !*m) break;
      (void)(*m)->data.debug_text();
    }
  }
  std::int32_t count = 0;
  std::uint8_t rate = 0;
  (void)conn->drain_frame_acks(count, rate);
  if (count > ipc::drm::kCreditWindow) std::abort();
  return 0;
}
