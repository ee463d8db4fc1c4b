// The uinput keyboard's key tables: the named keys of the input simulator
// and the printable ASCII characters (as a US keyboard types them) to evdev
// key codes, and which key codes the virtual keyboard advertises.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/data.h"
#include "vexo_common/result.h"

namespace server::uinput {

struct MappedKey {
  std::uint16_t code = 0;  // evdev key code
  bool shift = false;      // the character needs Shift held
  friend bool operator==(const MappedKey&, const MappedKey&) = default;
};

// A named key through the named-key table, or a Layout character through
// the US character table; anything else (Raw codes, keys without an evdev
// counterpart, non-ASCII characters) is "Failed to map key <debug text>".
vexo_common::Result<MappedKey> map_key(const ipc::InputKey& key);

// The key as logs name it: "Alt", "Layout('a')", "Raw(38)".
std::string key_debug_text(const ipc::InputKey& key);

// Whether the evdev key code has a name in the kernel's list of key and
// button names (the virtual keyboard advertises exactly these of 1..743).
bool is_named_evdev_key(unsigned code);

inline constexpr std::uint16_t kKeyLeftShift = 42;

}  // namespace server::uinput
