// The account pages' caches of the address books and the device groups: the
// UI saves its last result and reads it back at the next start.
#include <string>
#include <system_error>
#include <thread>

#include "bridge/call_frame.h"
#include "vexo_common/config/account_caches.h"
#include "vexo_common/thread.h"

namespace ui_api {

namespace {

namespace cfg = vexo_common::config;

// A text this long or shorter is stored before the reply; a longer one on a
// thread of its own, so a large address book never holds a bridge worker.
constexpr std::size_t kStoreInlineLimit = 1024;

template <class Cache>
void save(std::string json) {
  if (json.size() <= kStoreInlineLimit) {
    Cache::store(json);
    return;
  }
  try {
    vexo_common::run_in_background("cache-store", [json = std::move(json)] { Cache::store(json); });
  } catch (const std::system_error&) {
    throw bridge::Fault("failed to spawn thread");
  }
}

}  // namespace

}  // namespace ui_api

// NOLINTBEGIN(readability-identifier-naming)
WIRE_EXPORT void wire_main_save_ab(int64_t port, wire_uint_8_list* json) {
  bridge::async_call(port, [json = bridge::take_text(json)]() mutable {
    ui_api::save<vexo_common::config::Ab>(std::move(json));
  });
}
WIRE_EXPORT void wire_main_clear_ab(int64_t port) {
  bridge::async_call(port, [] { vexo_common::config::Ab::remove(); });
}
WIRE_EXPORT void wire_main_load_ab(int64_t port) {
  bridge::async_call(port, [] { return vexo_common::config::Ab::load().to_json(); });
}
WIRE_EXPORT void wire_main_save_group(int64_t port, wire_uint_8_list* json) {
  bridge::async_call(port, [json = bridge::take_text(json)]() mutable {
    ui_api::save<vexo_common::config::Group>(std::move(json));
  });
}
WIRE_EXPORT void wire_main_clear_group(int64_t port) {
  bridge::async_call(port, [] { vexo_common::config::Group::remove(); });
}
WIRE_EXPORT void wire_main_load_group(int64_t port) {
  bridge::async_call(port, [] { return vexo_common::config::Group::load().to_json(); });
}
// NOLINTEND(readability-identifier-naming)
