// The last screenshot each session received from its peer, until the UI
// saves or copies it. A session's slot is keyed by its own peer and
// connection kind, never by anything the peer sends back, so one session can
// never save another peer's screen.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "client/core/login_context.h"
#include "vexo_common/locked.h"
#include "vexo_common/stream.h"

namespace client::screenshot_slot {

struct SlotKey {
  std::string peer_id;
  ConnType conn_type = ConnType::DEFAULT_CONN;
  auto operator<=>(const SlotKey&) const = default;
};

// The key of a session: read from its own login context.
SlotKey key_of(const SharedLoginContext& lc);

// The slots of one process's sessions (its client context holds them).
class Slots {
 public:
  // Replaces the slot's image.
  void store(const SlotKey& key, vexo_common::stream::Bytes image);
  // Runs `use` on the slot under its lock (it may take the image out); the
  // result is `use`'s.
  std::string with_slot(const SlotKey& key,
                        const std::function<std::string(std::optional<vexo_common::stream::Bytes>&)>& use);

 private:
  vexo_common::Locked<std::map<SlotKey, vexo_common::stream::Bytes>> slots_;
};

}  // namespace client::screenshot_slot
