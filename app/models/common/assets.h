// Files the application carries inside itself (from app/assets/).
#pragma once

#include <string_view>

namespace app::assets {

// "assets/logo-mark.svg": the logo mark, a square vector image.
std::string_view logoMarkSvg();
// The fontconfig rules that give the design's family names to installed
// fonts ("InterTight" -> Inter, "JetBrainsMono" -> JetBrains Mono).
std::string_view fontAliasesConf();

}  // namespace app::assets
