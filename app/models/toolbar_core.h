// How the session toolbar calls the core (common/core_api.h) where it does
// not wait for an answer: a read whose failure counts as the empty value and
// a call fired without waiting each log a failure as
// "[Toolbar] <what> failed: <reason>".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/core_api.h"
#include "common/task.h"

namespace app::models::toolbar_core {

template <class T>
T read(const char* what, Result<T> r) {
  return coreAnswer({"Toolbar", what}, std::move(r));
}

// An optional text: unset and unreadable are both "".
inline std::string text(const char* what, Result<std::optional<std::string>> r) {
  return read(what, std::move(r)).value_or("");
}

// A session's toggle option; unreadable is off.
inline bool toggleOn(CoreApi& calls, const std::string& sessionId, const std::string& name) {
  return read("sessionGetToggleOptionSync", calls.sessionGetToggleOptionSync(sessionId, name));
}

inline void fire(std::string what, Task<void> call) {
  call.then([what = std::move(what)](const Status& r) {
    coreAnswer({"Toolbar", what}, r);
  });
}

}  // namespace app::models::toolbar_core
