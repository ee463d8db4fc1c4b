// Dutch texts of the user interface, by key ("nl"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_nl() { return {}; }

}  // namespace lang
