// Polish texts of the user interface, by key ("pl"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_pl() { return {}; }

}  // namespace lang
