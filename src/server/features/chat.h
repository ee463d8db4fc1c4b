// The chat of a host connection: the peer's lines go to the owner's
// connection-manager window, and the owner's answers come back to the peer.
//
// A peer's lines are taken in at a bounded rate where they arrive, before
// anything queues them for the window: a burst of kPeerChatBurst, then one
// every kPeerChatRefill. The window hears how many were dropped (with the
// next line let through, or by itself at the next tick), so that it can say
// so in the conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "server/features/feature.h"

namespace server::features {

inline constexpr int kPeerChatBurst = 20;
inline constexpr std::chrono::milliseconds kPeerChatRefill{200};

class ChatFeature final : public ConnectionFeature {
 public:
  explicit ChatFeature(FeatureHost& host) : host_(host) {}

  // A chat line of the peer; it counts as activity.
  vexo_common::Task<std::optional<bool>> on_message(jqb::Message& msg) override;
  // The owner's answer (`ChatMessage`).
  vexo_common::Task<std::optional<bool>> on_cm_data(const ipc::Data& data) override;
  // Drops not yet told to the window are told now.
  void on_tick() override;

  // A line of the peer waits for the owner's answer: the window keeps the
  // session's entry when it ends.
  bool unanswered = false;

 private:
  // Whether the rate lets one more line in now.
  bool admit();

  FeatureHost& host_;
  double tokens_ = kPeerChatBurst;
  std::optional<vexo_common::Instant> counted_at_;
  std::uint64_t dropped_ = 0;  // not yet told to the window
};

}  // namespace server::features
