// Spanish texts of the user interface, by key ("es"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_es() { return {}; }

}  // namespace lang
