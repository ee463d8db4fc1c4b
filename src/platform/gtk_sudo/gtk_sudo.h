// The "-gtk-sudo" process: runs command lines as root through sudo, in
// terminal mode ("cmd") or with a GTK password dialog (any other mode word),
// and ends the process with the status its caller judges (elevate.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gtk_sudo {

using Translate = std::function<std::string(std::string_view key)>;

// `args`: "-gtk-sudo", the mode word, then at least one command line.
// `flush` writes out the process's logs before it ends. Never returns.
[[noreturn]] void run(const std::vector<std::string>& args, Translate translate, std::function<void()> flush);

}  // namespace platform::gtk_sudo
