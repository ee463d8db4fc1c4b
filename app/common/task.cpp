#include "common/task.h"

namespace app::detail {

std::string detachedFailure(const std::string& what, const std::source_location& where, const std::string& error) {
  const std::string name = !what.empty() ? what
                                          : "the task let go at " + std::string(where.file_name()) + ":" +
                                                std::to_string(where.line());
  return name + " failed: " + error;
}

}  // namespace app::detail
