// Italian texts of the user interface, by key ("it"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_it() { return {}; }

}  // namespace lang
