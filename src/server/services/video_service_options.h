// What a video service is made with: its clock, its option reader, the
// host's context that what is built ahead goes into, and the test seams.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "scrap/common/codec.h"
#include "server/services/service.h"
#include "vexo_common/clock.h"

namespace server::video_service {

struct VideoServiceOptions {
  std::shared_ptr<vexo_common::Clock> clock;  // the system clock when empty
  // Reads an option ("allow-auto-record-incoming"); the configuration store
  // when empty.
  std::function<std::string(const std::string&)> option;
  // Test seam: wraps each encoder a run makes (to make it drop pictures, for
  // instance); the encoder as made when empty.
  std::function<scrap::codec::Encoder(scrap::codec::Encoder)> wrap_encoder = {};
  // The host's context (the registry's); a service makes a context of its
  // own when empty. What is built ahead goes into it (its `built_ahead`):
  // the builds below need it, and build nothing without one.
  std::shared_ptr<HostContext> host = {};
};

}  // namespace server::video_service
