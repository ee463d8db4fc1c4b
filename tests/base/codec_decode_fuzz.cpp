// libFuzzer target over the strict decoder (built with -DNORVALIS_FUZZ=ON and
// clang). Besides crashes and sanitizer reports it stops on a broken
// invariant: the check alone and the decode agree, and whatever decodes
// encodes to bytes that decode to the same message and encode identically.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/protos/log_text.h"
#include "base/protos/messages.h"
#include "codec_nesting.pb.h"
#include "schema_test_util.h"

namespace {

template <class T>
void exercise(std::string_view input) {
  T msg;
  auto st = base::protos::decode_into(msg, input);
  if (base::protos::check_wire(T::descriptor(), input).ok() != st.ok()) std::abort();
  if (!st) return;
  auto once = base::protos::encode(msg);
  if (!once) std::abort();
  T again;
  if (!base::protos::decode_into(again, *once) || !schema_test::same(msg, again)) std::abort();
  auto twice = base::protos::encode(again);
  if (!twice || *twice != *once) std::abort();
  (void)base::protos::debug_text(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  exercise<jqb::Message>(input);
  exercise<jqb::RendezvousMessage>(input);
  exercise<nvtest::Node>(input);
  return 0;
}
