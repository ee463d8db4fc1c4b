// LAN discovery from the main window: a run in the background, each store of
// the list pushed to the window as "load_lan_peers".
#include "bridge/call_frame.h"
#include "bridge/ui_api_main_peers.h"
#include "lan/lan.h"

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_main_discover(int64_t port) {
  bridge::async_call(port, []() mutable {
    lan::set_push_lan_peers(ui_api::main_load_lan_peers);
    lan::start_lan_discovery();
  });
}
// NOLINTEND(readability-identifier-naming)
