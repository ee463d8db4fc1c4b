// How one message travels over the data channel: cut into pieces of at most
// 60000 payload bytes, each behind a one-byte header (FRAG_MORE while more of
// the same message follows, FRAG_END on the last), joined again in delivery
// order on the other side. An empty message is the single byte FRAG_END; a
// data-channel message of zero bytes is no fragment: it ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::webrtc {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t FRAG_END = 0x00;
inline constexpr std::uint8_t FRAG_MORE = 0x01;
// Not a fragment: the whole one-byte data-channel message of the stream's
// heartbeat. Only a peer that announced the heartbeat is sent one, and only
// from such a peer is it taken as one; to any other reader it is a bad
// header that ends the stream.
inline constexpr std::uint8_t HEARTBEAT = 0x02;
inline constexpr std::size_t kFragmentPayload = 60000;
inline constexpr std::size_t kMaxMessageSize = 0x3fffffff;

// Number of fragments a message of `len` bytes takes (1 for an empty one).
std::size_t fragment_count(std::size_t len);
// Fragment `index` of `message`: header and payload in one buffer.
Bytes make_fragment(std::span<const std::uint8_t> message, std::size_t index);

// Joins received fragments. feed() takes one data-channel message and gives
// a whole message when one is complete, nullopt while more is needed, or an
// error (the partial message is dropped; the stream is over). A zero-byte
// input is not a fragment: the caller ends the stream before feeding it.
class Reassembler {
 public:
  Result<std::optional<Bytes>> feed(Bytes fragment, std::size_t max_message);
  std::size_t pending() const { return partial_.size(); }

 private:
  Bytes partial_;
};

}  // namespace vexo_common::webrtc
