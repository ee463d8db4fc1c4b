// Switching sides: the short-lived records of one swap of a session's
// controlling and controlled sides, keyed by the peer's id (the code this
// host handed out, and the one-time tokens of the swaps it accepted), and
// the holder of the wallpaper remover with its reset.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/wallpaper.h"
#include "server/services/uuid.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"

namespace server::connection {

// What the local user handed out when asking to swap with a peer: the peer
// logs back in carrying this code. Peer id -> (when, code).
struct SwitchSidesRequestRecord {
  vexo_common::Instant at{};
  std::string uuid;  // hyphenated lower-case text
};
vexo_common::Locked<std::map<std::string, SwitchSidesRequestRecord>>& SWITCH_SIDES_REQUESTS();
// Replaces an earlier record of the same peer, so only the newest code counts.
void record_switch_sides_request(const std::string& peer_id, const std::string& uuid,
                                 const vexo_common::Clock& clock = *vexo_common::system_clock());
// The code handed out to `peer_id`, taken out of the records: one answer uses
// a record up, whether its code matches or not. Records ten or more seconds
// old are dropped first, so a late answer finds nothing.
std::optional<std::string> take_switch_sides_request(const std::string& peer_id,
                                                     const vexo_common::Clock& clock = *vexo_common::system_clock());

// One-time switch-sides tokens by peer id. A token lives 10 s and is
// accepted once; expired entries go on every access.
struct SwitchSidesToken {
  vexo_common::Instant stored;
  std::string uuid;  // canonical text form
  bool used = false;
};
using SwitchSidesUuids = vexo_common::Locked<std::map<std::string, SwitchSidesToken>>;
SwitchSidesUuids& SWITCH_SIDES_UUIDS();
void record_switch_sides_uuid(const std::string& peer_id, const std::string& uuid,
                              const vexo_common::Clock& clock = *vexo_common::system_clock());
// Whether `uuid` is the live, unused token of `peer_id`; with `consume` a
// valid token is marked used, so it works at most once.
bool check_switch_sides_uuid(const std::string& uuid, bool consume, const std::string& peer_id,
                             const vexo_common::Clock& clock = *vexo_common::system_clock());

// A connected peer asks this host to swap with the code `uuid` (16 bytes).
// Records it for the check of the process that connects back
// (check_switch_sides_uuid); false when the same peer sent the same code in
// the last ten seconds, so one request starts one swap.
bool accept_switch_sides_request(const std::string& peer_id, const std::string& uuid,
                                 const vexo_common::Clock& clock = *vexo_common::system_clock());

using server::uuid_text;

// Starts the process that connects back to `peer_id` with the accepted code.
// The host server installs one that runs this program with "--connect" and
// "--switch_uuid"; without one nothing is started.
using SwitchSidesStarter = std::function<void(const std::string& peer_id, const std::string& uuid)>;
void set_switch_sides_starter(SwitchSidesStarter starter);  // empty: the default
void start_switch_sides(const std::string& peer_id, const std::string& uuid);

// The wallpaper remover of the desktop sessions, while one is held.
vexo_common::Locked<std::unique_ptr<platform::wallpaper::WallpaperRemover>>& WALLPAPER_REMOVER();
// With "allow-remove-wallpaper" "Y": creates a remover unless one is held.
void create_wallpaper_remover_if_wanted();
// Drops the held remover (its wallpaper comes back); nothing when none is held.
void reset_wallpaper_remover();

}  // namespace server::connection
