#include "vexo_common/webrtc/fragments.h"

#include <algorithm>
#include <string>

namespace vexo_common::webrtc {

std::size_t fragment_count(std::size_t len) { return len == 0 ? 1 : (len + kFragmentPayload - 1) / kFragmentPayload; }

Bytes make_fragment(std::span<const std::uint8_t> message, std::size_t index) {
  const std::size_t off = index * kFragmentPayload;
  const std::size_t end = std::min(off + kFragmentPayload, message.size());
  const bool more = off + kFragmentPayload < message.size();
  Bytes out;
  out.reserve(end - off + 1);
  out.push_back(more ? FRAG_MORE : FRAG_END);
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(off),
             message.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

Result<std::optional<Bytes>> Reassembler::feed(Bytes fragment, std::size_t max_message) {
  const std::uint8_t h = fragment.at(0);
  auto fail = [this](std::string text) -> Result<std::optional<Bytes>> {
    partial_ = Bytes();
    return Err(ErrorKind::InvalidData, "WebRTC " + std::move(text));
  };
  if (h != FRAG_END && h != FRAG_MORE)
    return fail("fragment header " + std::to_string(h) + " is neither FRAG_END nor FRAG_MORE");
  if (h == FRAG_MORE && fragment.size() < 2) return fail("FRAG_MORE fragment carries no payload");
  if (partial_.size() + (fragment.size() - 1) > max_message)
    return fail("reassembled message exceeded maximum frame size");
  if (h == FRAG_MORE) {
    partial_.insert(partial_.end(), fragment.begin() + 1, fragment.end());
    return std::optional<Bytes>();
  }
  if (!partial_.empty()) {
    partial_.insert(partial_.end(), fragment.begin() + 1, fragment.end());
    Bytes whole = std::move(partial_);
    partial_ = Bytes();
    return std::optional<Bytes>(std::move(whole));
  }
  fragment.erase(fragment.begin());
  return std::optional<Bytes>(std::move(fragment));
}

}  // namespace vexo_common::webrtc
