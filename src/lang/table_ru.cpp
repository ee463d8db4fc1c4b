// Russian texts of the user interface, by key ("ru"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_ru() { return {}; }

}  // namespace lang
