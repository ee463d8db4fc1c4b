// Brazilian Portuguese texts of the user interface, by key ("pt-br"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_pt_br() { return {}; }

}  // namespace lang
