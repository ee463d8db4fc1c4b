// The account pages' caches of the address books and the device groups: the
// UI saves its last result and reads it back at the next start.
#pragma once

#include <string>

namespace ui_api {

// A long text is stored on a thread of its own, so a large address book
// never holds a bridge worker.
void main_save_ab(std::string json);
void main_clear_ab();
std::string main_load_ab();
void main_save_group(std::string json);
void main_clear_group();
std::string main_load_group();

}  // namespace ui_api
