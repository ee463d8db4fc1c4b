// Simplified Chinese texts of the user interface, by key ("zh-cn"). A key this table
// lacks shows its English text.
#include "lang/tables.h"

namespace lang {

std::span<const TextPair> pairs_zh_cn() { return {}; }

}  // namespace lang
