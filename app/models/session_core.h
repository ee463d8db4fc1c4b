// What a session view's models use of the core beside the UI's one interface
// to it (models/core_api.h): the frames the core keeps, read in place, which
// the call table does not carry (the core lends a view of its own memory),
// and the session's event stream opened as the models listen to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/core_api.h"

namespace app::models {

class SessionFrames {
 public:
  virtual ~SessionFrames() = default;
  // The frame in place (core memory, `size` bytes), none when the core has
  // none. Valid until sessionNextRgba for the display.
  virtual std::optional<std::span<const std::uint8_t>> getRgba(const std::string& sessionId, std::int64_t display,
                                                               std::size_t size) = 0;
};

// Opens the session's event stream (with `displays`: only those displays).
// Items arrive on the engine's loop while the answer lives. None when the
// stream cannot start (logged as "Failed to start the session: <reason>");
// a later error of the running stream is logged.
std::optional<CoreSubscription> startSessionStream(CoreApi& core, const std::string& sessionId,
                                                   const std::string& peerId,
                                                   const std::optional<std::vector<std::int32_t>>& displays,
                                                   std::function<void(generated_bridge::EventToUI)> onItem);

}  // namespace app::models
