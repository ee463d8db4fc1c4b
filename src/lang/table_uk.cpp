// Ukrainian texts of the user interface, by key ("uk"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_uk() { return {}; }

}  // namespace lang
