#include "base/protos/port_forward_data.h"

#include <limits>

#include "base/protos/codec.h"
#include "base/protos/wire_format.h"
#include "vexo_common/copy_bytes.h"

namespace base::protos {

namespace {

using namespace detail;

// Message.port_forward_channel = 33, PortForwardChannel.data = 3,
// PortForwardData.channel_id = 1 and .data = 2.
constexpr std::uint64_t kChannelTag = (33u << 3) | kDelimited;
constexpr std::uint8_t kDataTag = (3u << 3) | kDelimited;
constexpr std::uint8_t kIdTag = (1u << 3) | kVarint;
constexpr std::uint8_t kBytesTag = (2u << 3) | kDelimited;

// An int32 goes on the wire sign-extended to 64 bits.
std::uint64_t id_wire(std::int32_t id) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(id)); }

bool lone_data_chunk(const jqb::Message& msg) {
  if (msg.union_case() != jqb::Message::kPortForwardChannel) return false;
  const auto& channel = msg.port_forward_channel();
  if (channel.union_case() != jqb::PortForwardChannel::kData) return false;
  return msg.GetReflection()->GetUnknownFields(msg).empty() &&
         channel.GetReflection()->GetUnknownFields(channel).empty() &&
         channel.data().GetReflection()->GetUnknownFields(channel.data()).empty();
}

}  // namespace

std::vector<std::uint8_t> encode_port_forward_data(std::int32_t channel_id, std::string_view data) {
  // proto3: a zero id and empty bytes are left out.
  const std::size_t id_part = channel_id != 0 ? 1 + varint_size(id_wire(channel_id)) : 0;
  const std::size_t bytes_part = data.empty() ? 0 : 1 + varint_size(data.size()) + data.size();
  const std::size_t inner = id_part + bytes_part;
  const std::size_t channel = 1 + varint_size(inner) + inner;
  const std::size_t total = varint_size(kChannelTag) + varint_size(channel) + channel;
  std::vector<std::uint8_t> out(total);
  std::uint8_t* p = out.data();
  p = put_varint(p, kChannelTag);
  p = put_varint(p, channel);
  *p++ = kDataTag;
  p = put_varint(p, inner);
  if (channel_id != 0) {
    *p++ = kIdTag;
    p = put_varint(p, id_wire(channel_id));
  }
  if (!data.empty()) {
    *p++ = kBytesTag;
    p = put_varint(p, data.size());
    vexo_common::copy_bytes(p, data.data(), data.size());
  }
  return out;
}

vexo_common::Result<std::vector<std::uint8_t>> encode_message_bytes(const jqb::Message& msg) {
  if (lone_data_chunk(msg)) {
    const auto& d = msg.port_forward_channel().data();
    return encode_port_forward_data(d.channel_id(), d.data());
  }
  return encode_bytes(msg);
}

std::optional<PortForwardDataView> peek_port_forward_data(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t* const end = p + bytes.size();
  // Each length must cover exactly what is left: one field per level.
  const auto exact_length = [&](const std::uint8_t*& q) {
    std::uint32_t n = 0;
    return read_varint32(q, end, n) == ReadStatus::Ok && n == static_cast<std::size_t>(end - q);
  };
  std::uint64_t tag = 0;
  if (read_varint64(p, end, tag) != ReadStatus::Ok || tag != kChannelTag || !exact_length(p)) return std::nullopt;
  if (p == end || *p++ != kDataTag || !exact_length(p)) return std::nullopt;
  PortForwardDataView view;
  if (p != end && *p == kIdTag) {
    ++p;
    std::uint64_t v = 0;
    if (read_varint64(p, end, v) != ReadStatus::Ok) return std::nullopt;
    const auto id = static_cast<std::int64_t>(v);
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    // The writer leaves a zero id out; the full decoder takes that form.
    if (id == 0) return std::nullopt;
    view.channel_id = static_cast<std::int32_t>(id);
  }
  if (p != end) {
    if (*p++ != kBytesTag || !exact_length(p) || p == end) return std::nullopt;
    view.data = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  }
  return view;
}

}  // namespace base::protos
