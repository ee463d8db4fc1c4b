#include "models/common/task.h"

namespace app::detail {

namespace {

// The most of an error text a failure's line carries: errors may hold a
// server's whole reply.
constexpr std::size_t kDetachedFailureMax = 1024;

}  // namespace

std::string detachedFailure(const std::string& what, const vexo_common::CallSite& where, const std::string& error) {
  const std::string name = !what.empty() ? what
                                          : "the task let go at " + std::string(where.file) + ":" +
                                                std::to_string(where.line);
  return cutAtCharacter(name, kDetachedFailureMax) + " failed: " + cutAtCharacter(error, kDetachedFailureMax);
}

}  // namespace app::detail
