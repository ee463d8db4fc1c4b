#include <string>
#include <system_error>
#include <thread>

#include "bridge/call_frame.h"
#include "bridge/ui_api_main_caches.h"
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

void main_save_ab(std::string json) { save<cfg::Ab>(std::move(json)); }
void main_clear_ab() { cfg::Ab::remove(); }
std::string main_load_ab() { return cfg::Ab::load().to_json(); }
void main_save_group(std::string json) { save<cfg::Group>(std::move(json)); }
void main_clear_group() { cfg::Group::remove(); }
std::string main_load_group() { return cfg::Group::load().to_json(); }

}  // namespace ui_api
