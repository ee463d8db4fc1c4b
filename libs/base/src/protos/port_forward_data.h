// The hot path of forwarded bytes: a Message that carries nothing but one
// port-forward channel's data chunk is written and read here by hand, with
// no copy of the chunk through the protobuf runtime (whose copies of large
// blocks are as dear as sealing them on some processors, see copy_bytes.h).
// The bytes are the ones the codec writes for the same message, and reading
// accepts only that form: anything else is left to the full decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "message.pb.h"
#include "vexo_common/result.h"

namespace base::protos {

// Encodes `msg`, by hand when it is a lone port-forward data chunk, through
// encode_bytes otherwise.
vexo_common::Result<std::vector<std::uint8_t>> encode_message_bytes(const jqb::Message& msg);

// The encoding of Message{port_forward_channel{data{channel_id, data}}}.
std::vector<std::uint8_t> encode_port_forward_data(std::int32_t channel_id, std::string_view data);

struct PortForwardDataView {
  std::int32_t channel_id = 0;
  std::string_view data;  // inside the bytes read
};
// The chunk in `bytes` when they are exactly the encoding above; nullopt for
// anything else (another message, a field more or less, other field order):
// such bytes go through decode_message.
std::optional<PortForwardDataView> peek_port_forward_data(std::string_view bytes);

}  // namespace base::protos
