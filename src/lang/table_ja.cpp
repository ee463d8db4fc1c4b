// Japanese texts of the user interface, by key ("ja"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_ja() { return {}; }

}  // namespace lang
