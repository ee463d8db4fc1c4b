// Korean texts of the user interface, by key ("ko"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_ko() { return {}; }

}  // namespace lang
