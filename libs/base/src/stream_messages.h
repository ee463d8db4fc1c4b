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
#include "vexo_common/async_util.h"
#include "vexo_common/stream.h"

namespace vexo_common::stream {

namespace detail {
inline Task<Status> failed(std::string error) { co_return Err(std::move(error)); }

// Encodes now, so that the message need not outlive the returned task; an
// encoding error is returned before any byte is sent.
inline Task<Status> send_encoded(Stream& s, Result<std::string> encoded) {
  if (!encoded) return failed(encoded.error());
  // Through byte pointers: one block copy, where the string's own iterators
  // would convert each char on its own.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded->data());
  return s.send_bytes(Bytes(bytes, bytes + encoded->size()));
}
}  // namespace detail

inline Task<Status> send(Stream& s, const jqb::Message& msg) {
  return detail::send_encoded(s, base::protos::encode_message(msg));
}

inline Task<Status> send_rendezvous(Stream& s, const jqb::RendezvousMessage& msg) {
  return detail::send_encoded(s, base::protos::encode_rendezvous_message(msg));
}

}  // namespace vexo_common::stream
