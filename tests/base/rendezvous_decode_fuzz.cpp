// Fuzz target over the decode of what a rendezvous server sends: each input
// is one message as it arrives (a UDP datagram, or the payload of one frame
// of the TCP link). Besides crashes and sanitizer reports it stops when the
// check alone and the decode disagree, or when a decoded message does not
// survive being written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/protos/codec.h"
#include "base/protos/log_text.h"
#include "base/protos/messages.h"
#include "schema_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto msg = base::protos::decode_rendezvous_message(input);
  const bool checked = base::protos::check_wire(jqb::RendezvousMessage::descriptor(), input).ok();
  if (checked != msg.ok()) std::abort();
  if (!msg) return 0;
  (void)base::protos::debug_text(*msg);
  auto once = base::protos::encode_rendezvous_message(*msg);
  if (!once) std::abort();
  auto again = base::protos::decode_rendezvous_message(*once);
  if (!again || !schema_test::same(*msg, *again) || again->union_case() != msg->union_case()) std::abort();
  auto twice = base::protos::encode_rendezvous_message(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
