// How the session toolbar calls the core (models/core_api.h) where it does
// not wait for an answer: a read whose failure counts as the empty value and
// a call fired without waiting each log a failure as
// "[Toolbar] <what> failed: <reason>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/core_api.h"
#include "models/common/task.h"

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

// The session a menu's entries act on in the core. `calls` lives as long as
// `alive` (the bar), so what follows an answer checks it first.
struct Session {
  CoreApi& calls;
  std::string sessionId;
  std::weak_ptr<bool> alive;
};

// Flips the session's toggle option; once the core answered, and while the
// bar lives, `then` gets the option's new value.
inline void toggleOption(const Session& s, const std::string& name, std::function<void(bool)> then = nullptr) {
  s.calls.sessionToggleOption(s.sessionId, name).then([s, name, then = std::move(then)](const Status& r) {
    coreAnswer({"Toolbar", "sessionToggleOption"}, r);
    if (!then || s.alive.expired()) return;
    then(toggleOn(s.calls, s.sessionId, name));
  });
}

}  // namespace app::models::toolbar_core
