// libFuzzer target over the terminal actions a peer sends to the host: the
// input is a list of `TerminalAction` messages (each a 16-bit big-endian
// length and its bytes) carried out on one terminal service, with a pass of
// the service loop after each, the way a terminal connection runs them. The
// shell is cat, so what the peer types is only echoed; the service and its
// shells are removed after each input. Besides crashes and sanitizer reports
// it stops when an open is answered for another terminal than it asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_records.h"
#include "server/services/terminal_service.h"

namespace ts = server::terminal_service;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Never a real shell: the peer's bytes must not become commands here.
  ::setenv("SHELL", "/bin/cat", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<jqb::TerminalAction> actions;
  for (auto r : norvalis_test::length_prefixed(data, size, 8)) {
    jqb::TerminalAction a;
    if (a.ParseFromArray(r.data(), static_cast<int>(r.size()))) actions.push_back(std::move(a));
  }
  const std::string id = "fuzz-service";
  if (!ts::get_or_create_service(id, false, "fuzz-peer")) std::abort();
  for (const auto& a : actions) {
    auto r = ts::handle_action(id, a);
    if (r && *r && (*r)->has_opened() && a.has_open() && (*r)->opened().terminal_id() != a.open().terminal_id())
      std::abort();
    (void)ts::run_pass(id);
  }
  (void)ts::handle_action("no-such-service", jqb::TerminalAction());
  ts::remove_service(id);
  ts::reap_pending_children();
  return 0;
}
