#include "hwcodec/log.h"

#include <cstring>
#include <string_view>

#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace {

constexpr const char* kTarget = "hwcodec";

}  // namespace

extern "C" void hwcodec_log(int level, const char* message) {
  if (!message) return;
  const std::string_view text(message, std::strlen(message));
  if (!vexo_common::password_security::is_valid_utf8(text)) return;
  switch (level) {
    case 0: NV_ERROR(kTarget, "{}", text); break;
    case 1: NV_WARN(kTarget, "{}", text); break;
    case 2: NV_INFO(kTarget, "{}", text); break;
    case 3: NV_DEBUG(kTarget, "{}", text); break;
    case 4: NV_TRACE(kTarget, "{}", text); break;
    default: break;
  }
}

namespace hwcodec {

void log_to_core(NativeLogLevel level, const char* tag, const std::string& text) {
  const std::string line = std::string("[") + tag + "] " + text;
  hwcodec_log(static_cast<int>(level), line.c_str());
}

}  // namespace hwcodec
