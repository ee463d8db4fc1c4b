#include "client/client_context.h"

#include "client/clipboard_loop.h"
#include "client/login.h"
#include "client/session_keys.h"

namespace client {

ClientContext::ClientContext(std::shared_ptr<LoginServices> services) : services(std::move(services)) {
  session_keys::use_session_registry(*this);
}

ClientContext::~ClientContext() {
  // The loop sees the stop within a third of a second; its Thread joins it.
  if (clipboard_loop.with([](const vexo_common::Thread& t) { return t.joinable(); }))
    clipboard_loop::stop_client_clipboard_loop();
  auto loop = clipboard_loop.with([](vexo_common::Thread& t) { return std::move(t); });
  loop.join();
}

}  // namespace client
