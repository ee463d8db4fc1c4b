#include "client/core/screenshot_slot.h"

#include <map>

#include "vexo_common/locked.h"

namespace client::screenshot_slot {

SlotKey key_of(const SharedLoginContext& lc) {
  std::shared_lock lk(lc->lock);
  return SlotKey{lc->value.id, lc->value.conn_type};
}

void Slots::store(const SlotKey& key, vexo_common::stream::Bytes image) {
  slots_.with([&](auto& all) { all.insert_or_assign(key, std::move(image)); });
}

std::string Slots::with_slot(const SlotKey& key,
                             const std::function<std::string(std::optional<vexo_common::stream::Bytes>&)>& use) {
  return slots_.with([&](auto& all) {
    std::optional<vexo_common::stream::Bytes> shot;
    if (auto it = all.find(key); it != all.end()) shot = std::move(it->second);
    std::string result = use(shot);
    if (shot) {
      all.insert_or_assign(key, std::move(*shot));
    } else {
      all.erase(key);
    }
    return result;
  });
}

}  // namespace client::screenshot_slot
