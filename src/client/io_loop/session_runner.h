// The client context of a process or a test, on the layers above the session
// core: its sessions' rounds run on the io loop, and its key pipeline follows
// the session registry's current view.
#pragma once

#include <memory>

#include "client/core/client_context.h"

namespace client {

// A context whose sessions post their windows' global events and ask for the
// host server's rendezvous test through `services` (see ClientContext).
std::shared_ptr<ClientContext> make_client_context(std::shared_ptr<LoginServices> services = nullptr);

}  // namespace client
