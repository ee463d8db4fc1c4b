// French texts of the user interface, by key ("fr"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_fr() { return {}; }

}  // namespace lang
