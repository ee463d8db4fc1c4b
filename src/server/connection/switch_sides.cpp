#include "server/connection/switch_sides.h"

#include <sodium.h>

#include <cstdio>

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace server::connection {

namespace {

constexpr auto kSwitchSidesWindow = std::chrono::seconds(10);
constexpr const char* kSwitchSidesLogTarget = "libnorvalis::server::connection";

vexo_common::Locked<SwitchSidesStarter>& starter() {
  static vexo_common::Locked<SwitchSidesStarter> v;
  return v;
}

void purge_switch_sides_uuids(std::map<std::string, SwitchSidesToken>& tokens, vexo_common::Instant now) {
  std::erase_if(tokens, [&](const auto& e) { return now - e.second.stored >= kSwitchSidesWindow; });
}

}  // namespace

SwitchSidesUuids& SWITCH_SIDES_UUIDS() {
  static SwitchSidesUuids v;
  return v;
}

void record_switch_sides_uuid(const std::string& peer_id, const std::string& uuid, const vexo_common::Clock& clock) {
  auto& tokens = SWITCH_SIDES_UUIDS();
  std::lock_guard lk(tokens.lock);
  const auto now = clock.now();
  purge_switch_sides_uuids(tokens.value, now);
  tokens.value[peer_id] = SwitchSidesToken{now, uuid, false};
}

bool check_switch_sides_uuid(const std::string& uuid, bool consume, const std::string& peer_id,
                             const vexo_common::Clock& clock) {
  auto& tokens = SWITCH_SIDES_UUIDS();
  std::lock_guard lk(tokens.lock);
  purge_switch_sides_uuids(tokens.value, clock.now());
  auto it = tokens.value.find(peer_id);
  // Compared in constant time, like every proof of a login.
  const bool same = it != tokens.value.end() && it->second.uuid.size() == uuid.size() &&
                    sodium_memcmp(it->second.uuid.data(), uuid.data(), uuid.size()) == 0;
  const bool valid = same && !it->second.used;
  if (valid && consume) it->second.used = true;
  return valid;
}

vexo_common::Locked<std::map<std::string, SwitchSidesRequestRecord>>& SWITCH_SIDES_REQUESTS() {
  static vexo_common::Locked<std::map<std::string, SwitchSidesRequestRecord>> v;
  return v;
}

void record_switch_sides_request(const std::string& peer_id, const std::string& uuid, const vexo_common::Clock& clock) {
  SWITCH_SIDES_REQUESTS().with(
      [&](auto& records) { records.insert_or_assign(peer_id, SwitchSidesRequestRecord{clock.now(), uuid}); });
}

std::optional<std::string> take_switch_sides_request(const std::string& peer_id, const vexo_common::Clock& clock) {
  auto& records = SWITCH_SIDES_REQUESTS();
  std::lock_guard lk(records.lock);
  const auto now = clock.now();
  std::erase_if(records.value, [&](const auto& e) { return now > e.second.at && now - e.second.at >= kSwitchSidesWindow; });
  auto it = records.value.find(peer_id);
  if (it == records.value.end()) return std::nullopt;
  std::string uuid = std::move(it->second.uuid);
  records.value.erase(it);
  return uuid;
}

bool accept_switch_sides_request(const std::string& peer_id, const std::string& uuid, const vexo_common::Clock& clock) {
  auto& received = SWITCH_SIDES_UUIDS();
  std::lock_guard lk(received.lock);
  const auto now = clock.now();
  // An instant ahead of now counts as no age.
  std::erase_if(received.value, [&](const auto& e) { return now > e.second.stored && now - e.second.stored >= kSwitchSidesWindow; });
  if (auto it = received.value.find(peer_id); it != received.value.end() && it->second.uuid == uuid) return false;
  received.value.insert_or_assign(peer_id, SwitchSidesToken{now, uuid, false});
  return true;
}

void set_switch_sides_starter(SwitchSidesStarter s) { starter().set(std::move(s)); }

void start_switch_sides(const std::string& peer_id, const std::string& uuid) {
  if (auto start = starter().get()) {
    start(peer_id, uuid);
  } else {
    NV_DEBUG(kSwitchSidesLogTarget, "No switch-sides connection can be started from this process");
  }
}

vexo_common::Locked<std::unique_ptr<platform::wallpaper::WallpaperRemover>>& WALLPAPER_REMOVER() {
  static vexo_common::Locked<std::unique_ptr<platform::wallpaper::WallpaperRemover>> v;
  return v;
}

void create_wallpaper_remover_if_wanted() {
  if (vexo_common::config::Config::get_option("allow-remove-wallpaper") != "Y") return;
  auto& holder = WALLPAPER_REMOVER();
  std::lock_guard lk(holder.lock);
  if (holder.value) return;
  auto remover = platform::wallpaper::WallpaperRemover::create();
  if (!remover) {
    NV_INFO(kSwitchSidesLogTarget, "create wallpaper remover failed: {}", remover.error());
    return;
  }
  holder.value = std::move(*remover);
}

void reset_wallpaper_remover() {
  std::unique_ptr<platform::wallpaper::WallpaperRemover> old;
  {
    auto& holder = WALLPAPER_REMOVER();
    std::lock_guard lk(holder.lock);
    old = std::move(holder.value);
  }
  // Put back outside the lock: it talks to the desktop's settings.
}

}  // namespace server::connection
