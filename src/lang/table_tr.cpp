// Turkish texts of the user interface, by key ("tr"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_tr() { return {}; }

}  // namespace lang
