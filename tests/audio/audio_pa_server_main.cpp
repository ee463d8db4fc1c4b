// The desktop user's "_pa" server as a process of its own, for tests that
// need its sound server to differ from the test's (PULSE_SERVER in its
// environment). The first argument is the application name, which places
// the channel's socket beside the test's.
#include <mutex>
#include <string>

#include "ipc/pa_server.h"
#include "vexo_common/config.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    auto& a = vexo_common::config::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = argv[1];
  }
  ipc::run_pa_server_thread();
  return 1;
}
