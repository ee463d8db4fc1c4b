// Typed sends of the wire schemas over a Stream: Stream::send of a peer
// Message and Stream::send_rendezvous of a RendezvousMessage. Header-only and
// included only by code that links `base` (which itself links vexo_common),
// so vexo_common does not depend on the schemas. Receiving stays byte-level:
// callers decode Stream::next's bytes with base::protos.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/protos/messages.h"
#include "base/protos/port_forward_data.h"
#include "vexo_common/async_util.h"
#include "vexo_common/stream.h"

namespace vexo_common::stream {

namespace detail {
inline Task<Status> failed(std::string error) { co_return Err(std::move(error)); }

// Encodes now, so that the message need not outlive the returned task; an
// encoding error is returned before any byte is sent. The message is
// encoded straight into the buffer the stream seals from.
inline Task<Status> send_encoded(Stream& s, Result<Bytes> encoded) {
  if (!encoded) return failed(encoded.error());
  return s.send_bytes(std::move(*encoded));
}
}  // namespace detail

inline Task<Status> send(Stream& s, const jqb::Message& msg) {
  return detail::send_encoded(s, base::protos::encode_message_bytes(msg));
}

inline Task<Status> send_rendezvous(Stream& s, const jqb::RendezvousMessage& msg) {
  return detail::send_encoded(s, base::protos::encode_bytes(msg));
}

}  // namespace vexo_common::stream
