// Traditional Chinese texts of the user interface, by key ("zh-tw"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_zh_tw() { return {}; }

}  // namespace lang
