// libFuzzer target over a session view's reading of what the peer tells
// about itself: the input is a list of records (each a 16-bit big-endian
// length and its bytes), each a kind byte and a JSON object, the fields of
// one session event as the core streams it to the view. The kind's low
// three bits name the event: 0 "peer_info", 1 "sync_peer_info", 2
// "switch_display", 3 "sync_platform_additions", 4 "follow_current_display",
// 5 "cursor_id", 6 "permission", 7 "cursor_position". The view
// runs over the recording stand-in for the core on a manual scheduler, which
// runs what each event started (timers included) before the next. Stops on
// crashes and sanitizer reports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_records.h"
#include "rig.h"

using app::testing::Rig;

namespace {

const char* const kNames[] = {"peer_info",  "sync_peer_info", "switch_display", "sync_platform_additions",
                              "follow_current_display", "cursor_id", "permission", "cursor_position"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The view's log lines are dropped: a fuzzer prints millions of them.
  app::set_debug_print_sink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = norvalis_test::length_prefixed(data, size, 32);
  if (records.empty()) return 0;
  Rig r;
  r.start();
  for (auto rec : records) {
    if (rec.empty()) continue;
    const unsigned kind = rec[0] & 7;
    app::models::Json evt = app::models::Json::parse(rec.begin() + 1, rec.end(), nullptr, false);
    if (!evt.is_object()) continue;
    evt["name"] = kNames[kind];
    r.event(evt);
  }
  r.sched.run_pending();
  return 0;
}
