// The text form of UUIDs the host hands out (terminal services, switch-sides
// codes, file-transfer and audit ids).
#pragma once

#include <optional>
#include <string>

namespace server {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of 16 bytes; none for another length.
std::optional<std::string> uuid_text(const std::string& bytes);

// A random version-4 UUID in its canonical lower-case text form.
std::string uuid_v4();

}  // namespace server
