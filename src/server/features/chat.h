// The chat of a host connection: the peer's lines go to the owner's
// connection-manager window, and the owner's answers come back to the peer.
#pragma once

#include <optional>

#include "server/features/feature.h"

namespace server::features {

class ChatFeature final : public ConnectionFeature {
 public:
  explicit ChatFeature(FeatureHost& host) : host_(host) {}

  // A chat line of the peer; it counts as activity.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // The owner's answer (`ChatMessage`).
  vexo_common::Task<std::optional<bool>> on_cm_data(const ipc::Data& data) override;

  // A line of the peer waits for the owner's answer: the window keeps the
  // session's entry when it ends.
  bool unanswered = false;

 private:
  FeatureHost& host_;
};

}  // namespace server::features
