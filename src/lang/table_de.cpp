// German texts of the user interface, by key ("de"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_de() { return {}; }

}  // namespace lang
