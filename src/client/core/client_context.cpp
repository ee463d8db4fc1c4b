#include "client/core/client_context.h"

#include <utility>

namespace client {

ClientContext::ClientContext(std::shared_ptr<SessionRunner> runner, std::shared_ptr<LoginServices> services)
    : runner(std::move(runner)), services(std::move(services)) {}

ClientContext::~ClientContext() {
  // The loop sees the stop within a third of a second; its Thread joins it.
  if (clipboard_loop.with([](const vexo_common::Thread& t) { return t.joinable(); }))
    runner->stop_clipboard_loop();
  auto loop = clipboard_loop.with([](vexo_common::Thread& t) { return std::move(t); });
  loop.join();
}

}  // namespace client
