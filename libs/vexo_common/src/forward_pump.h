// The two directions of a plain forwarded connection between a local TCP
// end and a peer stream, each a loop of its own (the stream takes one reader
// and one writer at a time). What is already there moves at once: a local
// read or a frame the stream holds is taken without a wait, and a frame goes
// to the local end without one as far as it has room. Local to stream, the
// next local read goes on while the last block is sealed and sent; stream to
// local, the next frame is opened once the local end has taken the last.
// Included only by sources that already use Asio's sockets.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vexo_common/async_fwd.h"
#include "vexo_common/stream.h"

namespace vexo_common::forward_pump {

// Why a direction ended when its own end went away.
inline constexpr const char* kLocalEnded = "Forward reset by the peer";
inline constexpr const char* kStreamEnded = "Stream reset by the peer";

struct Options {
  // First size of the local read buffer; a read that fills it doubles it,
  // up to `read_max`: a busy connection moves large frames (fewer seals,
  // writes and wake-ups on both sides), a quiet one keeps little memory.
  std::size_t read_start = 8192;
  std::size_t read_max = 1 << 18;
  // Longest wait for the local end to take one frame, in milliseconds; 0
  // waits as long as it takes.
  std::uint64_t write_limit_ms = 0;
  // A block that could not be sent to the stream or written to the local
  // end: true goes on with the next one, false ends the direction with the
  // error. Unset: the direction ends.
  std::function<bool(const std::string& error)> on_failure;
  // Bytes came in from either end.
  std::function<void()> on_activity;
};

// Every local read crosses as one frame, until the local end's end of file
// (kLocalEnded), a read error (its text) or a failure that ends it.
Task<std::string> local_to_stream(boost::asio::ip::tcp::socket& local, stream::Stream& stream, const Options& options);

// Every frame from the stream is written whole to the local end (its buffer
// then goes back to the stream), until the stream ends (kStreamEnded), fails
// (its text) or a failure ends it. A frame on its way to the local end is
// always finished first.
Task<std::string> stream_to_local(boost::asio::ip::tcp::socket& local, stream::Stream& stream, const Options& options);

}  // namespace vexo_common::forward_pump
