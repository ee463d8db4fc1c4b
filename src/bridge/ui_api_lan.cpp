// LAN discovery from the main window: a run in the background, each store of
// the list pushed to the window as "load_lan_peers".
#include "bridge/ui_api_main_peers.h"
#include "lan/lan.h"

namespace ui_api {

void main_discover() {
  lan::set_push_lan_peers(main_load_lan_peers);
  lan::start_lan_discovery();
}

}  // namespace ui_api
