// The host's clipboard services: "clipboard" follows the desktop clipboard
// through the change listener and sends every new content to the
// subscribed connections; "file-clipboard" keeps its subscriptions for the
// file clipboard.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/services/service.h"

namespace server::clipboard_service {

inline constexpr const char* LOG_TARGET = "libnorvalis::server::clipboard_service";

// The service of that name ("clipboard" or "file-clipboard").
std::unique_ptr<Service> new_service(const std::string& name);

// At most the first 4096 bytes of a content as text: a character cut at the
// end is left out; none when the bytes are not UTF-8.
std::optional<std::string> text_prefix(std::span<const std::uint8_t> content);

// Whether a content message is text the host just typed through the
// clipboard on Wayland (its own paste, not a copy to send).
bool is_recent_injected(const jqb::Message& msg);

}  // namespace server::clipboard_service
