// The initials an avatar shows for a name.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The name is split at every run of white space, "@", ".", "_" or "-"; no
// part gives "?", one part its first user-perceived character (grapheme
// cluster: an emoji of several code points stays whole), two or more the
// first characters of the first two parts, upper-cased. Text that is not
// UTF-8 gives "?".
std::string avatarInitials(std::string_view name);

}  // namespace app
