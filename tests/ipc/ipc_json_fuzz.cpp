// Fuzz target over the reading of one IPC frame into a `Data` message, as a
// channel does with every frame it receives: frames that are not UTF-8 are
// dropped, the rest are read as JSON text. The byte form of the reader must
// agree with the text form. A message that was read is written again; that
// text, and the text written from it, must read back to an equal message.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ipc/data.h"
#include "ipc/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_bytes = ipc::Data::deserialize(std::span<const uint8_t>(data, size));
  if (!ipc::json::valid_utf8(text)) return 0;
  auto msg = ipc::Data::deserialize(text);
  if (msg.ok() != from_bytes.ok()) std::abort();
  if (!msg) {
    if (msg.error() != from_bytes.error()) std::abort();
    return 0;
  }
  if (!(*msg == *from_bytes)) std::abort();
  (void)msg->debug_text();
  (void)msg->name();
  const std::string once = msg->to_json();
  auto again = ipc::Data::deserialize(once);
  // An f32 field reads any JSON number, so one beyond its range becomes
  // infinite; the writer puts null for that, which does not read back (read
  // from buffered content, as inside a tagged record, null is named "unit
  // value"). That is the format's own rule, the one way a message may fail to
  // come back.
  if (!again && (again.error().starts_with("invalid type: null, expected f32") ||
                 again.error().starts_with("invalid type: unit value, expected f32"))) {
    return 0;
  }
  if (!again || !(*again == *msg)) std::abort();
  // Hash maps (options, for one) keep no order, so a second writing may list
  // the same entries in another order: it must read back equal, not match.
  auto third = ipc::Data::deserialize(again->to_json());
  if (!third || !(*third == *msg)) std::abort();
  return 0;
}
