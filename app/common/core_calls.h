// The core operations that the app-wide helpers and the window state use,
// by their bridge names. The engine's core binding implements it (each method
// forwards to the bridge operation of the same name); tests give a fake, so
// the helpers run without the core library.
//
// Synchronous operations block the engine's loop and answer a Result (a
// failed call is an error, never an exception). Asynchronous ones answer a
// Task that the reply completes on the GLib loop. A session is named by the
// text of its UUID. An implementation that waits copies the texts it needs:
// the caller's may be gone by then.
#pragma once

#include <memory>
#include <string>

#include "common/task.h"

namespace app {

class CoreCalls {
 public:
  virtual ~CoreCalls() = default;

  // Expires when this object goes: a coroutine that waits between two calls
  // checks it before the second (the window holding the calls may close
  // while a timer of the loop still runs).
  std::weak_ptr<void> lifetime() const { return lifetime_; }

  // synchronous
  virtual Result<std::string> mainGetOptionSync(const std::string& key) = 0;
  virtual Result<std::string> mainGetLocalOption(const std::string& key) = 0;
  virtual Result<std::string> mainGetPeerOptionSync(const std::string& id, const std::string& key) = 0;
  virtual Result<std::string> mainGetPeerSync(const std::string& id) = 0;
  virtual Result<std::string> mainGetInputSource() = 0;
  virtual Result<bool> isCustomClient() = 0;

  // asynchronous
  virtual Task<std::string> mainGetOption(const std::string& key) = 0;
  virtual Task<void> mainSetOption(const std::string& key, const std::string& value) = 0;
  virtual Task<std::string> mainGetCommon(const std::string& key) = 0;
  virtual Task<void> mainCheckMouseTime() = 0;
  virtual Task<double> mainGetMouseTime() = 0;
  virtual Task<void> sessionRefresh(const std::string& sessionId, int display) = 0;
  virtual Task<void> mainSetInputSource(const std::string& sessionId, const std::string& value) = 0;

 private:
  std::shared_ptr<void> lifetime_ = std::make_shared<char>(0);
};

}  // namespace app
