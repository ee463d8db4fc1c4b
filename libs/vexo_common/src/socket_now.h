// Socket steps for sources that already use Asio's sockets: a write
// condition that hands the kernel all that is left, and one read or write
// tried at once, so that what the kernel can do now costs no trip through
// the reactor (and no resumption on whichever pool thread is free).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "vexo_common/result.h"

namespace vexo_common {

// The system's words for the errno value `e`.
std::string errno_text(int e);

// A completion condition for asio::async_write that offers the kernel all
// that is left of the buffers at each try. Asio's own transfer_all offers at
// most 64 KiB a time, which splits every larger block into 64 KiB writes
// plus a small tail that crosses as a segment (and a wake-up of the reader)
// of its own.
struct WholeRest {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// One read of what the socket holds already: the bytes read (0 at the end
// of the stream) or the error; nullopt when nothing is there yet. The
// socket's own mode is left alone.
std::optional<Result<std::size_t>> recv_now(boost::asio::ip::tcp::socket& s, std::span<std::uint8_t> buf);

// The most buffers send_now hands over in one call.
inline constexpr std::size_t kMaxSendParts = 16;

// Hands the kernel as much of the first kMaxSendParts buffers as it takes
// now: the bytes taken (0 when the socket would block) or the error. A peer
// gone is an error, never a SIGPIPE.
Result<std::size_t> send_now(boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs);

}  // namespace vexo_common
