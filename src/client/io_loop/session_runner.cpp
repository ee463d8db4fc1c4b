#include "client/io_loop/session_runner.h"

#include <utility>

#include "client/features/clipboard_loop.h"
#include "client/features/session_keys.h"
#include "client/io_loop/io_loop.h"

namespace client {

namespace {

class IoLoopRunner final : public SessionRunner {
 public:
  void run_round(Session session, std::uint32_t round) override { run_session_io_loop(std::move(session), round); }
  void stop_clipboard_loop() override { clipboard_loop::stop_client_clipboard_loop(); }
};

}  // namespace

std::shared_ptr<ClientContext> make_client_context(std::shared_ptr<LoginServices> services) {
  auto client = std::make_shared<ClientContext>(std::make_shared<IoLoopRunner>(), std::move(services));
  session_keys::use_session_registry(*client);
  return client;
}

}  // namespace client
