#include "host/method_channel.h"

#include <cstdio>
#include <exception>
#include <map>
#include <utility>

#include "host/main_loop.h"

namespace host {

using ChannelKey = std::pair<std::string, ChannelEnd>;

struct Messenger::State {
  struct Slot {
    std::shared_ptr<MethodHandler> handler;
    uint64_t token = 0;
  };
  std::map<ChannelKey, Slot> handlers;
  uint64_t next_token = 1;

  uint64_t set(const ChannelKey& key, MethodHandler handler) {
    if (!handler) {
      handlers.erase(key);
      return 0;
    }
    uint64_t token = next_token++;
    handlers[key] = Slot{std::make_shared<MethodHandler>(std::move(handler)), token};
    return token;
  }

  void clear(const ChannelKey& key, uint64_t token) {
    auto it = handlers.find(key);
    if (it != handlers.end() && it->second.token == token) handlers.erase(it);
  }
};

namespace {

ChannelEnd other(ChannelEnd end) { return end == ChannelEnd::Platform ? ChannelEnd::App : ChannelEnd::Platform; }

// Wraps the caller's reply so that only the first answer counts and it is
// delivered in a later main-loop iteration, while the messenger lives.
ReplyFn deferred_reply(std::weak_ptr<Messenger::State> owner, ReplyFn reply) {
  auto answered = std::make_shared<bool>(false);
  return [owner = std::move(owner), reply = std::move(reply), answered](MethodResponse response) {
    if (*answered) return;
    *answered = true;
    if (!reply) return;
    run_later([owner, reply, response = std::move(response)]() mutable {
      if (owner.expired()) return;
      reply(std::move(response));
    });
  };
}

// Hands `call` to the handler at `target` in a later main-loop iteration.
void deliver(std::weak_ptr<Messenger::State> weak, ChannelKey target, MethodCall call, ReplyFn reply) {
  ReplyFn answer = deferred_reply(weak, std::move(reply));
  run_later([weak = std::move(weak), target = std::move(target), call = std::move(call), answer]() {
    std::shared_ptr<MethodHandler> handler;
    {
      auto state = weak.lock();
      if (!state) return;  // the engine is gone, and with it the caller
      if (auto it = state->handlers.find(target); it != state->handlers.end()) handler = it->second.handler;
    }
    if (!handler) {
      answer(MethodResponse::not_implemented());
      return;
    }
    try {
      (*handler)(call, answer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "channel %s: handler of \"%s\" failed: %s\n", target.first.c_str(), call.method.c_str(),
                   e.what());
      answer(MethodResponse::error("error", e.what()));
    }
  });
}

}  // namespace

Messenger::Messenger() : state_(std::make_shared<State>()) {}
Messenger::~Messenger() = default;

uint64_t Messenger::set_handler(const std::string& name, ChannelEnd end, MethodHandler handler) {
  return state_->set({name, end}, std::move(handler));
}

void Messenger::clear_handler(const std::string& name, ChannelEnd end, uint64_t token) {
  state_->clear({name, end}, token);
}

bool Messenger::has_handler(const std::string& name, ChannelEnd end) const {
  return state_->handlers.count({name, end}) != 0;
}

void Messenger::send(const std::string& name, ChannelEnd from, MethodCall call, ReplyFn reply) {
  deliver(state_, {name, other(from)}, std::move(call), std::move(reply));
}

MethodChannel::MethodChannel(Messenger& messenger, std::string name, ChannelEnd end)
    : messenger_(messenger.state_), name_(std::move(name)), end_(end) {}

MethodChannel::~MethodChannel() {
  if (auto state = messenger_.lock(); state && token_ != 0) state->clear({name_, end_}, token_);
}

void MethodChannel::set_method_call_handler(MethodHandler handler) {
  auto state = messenger_.lock();
  if (!state) return;
  if (!handler) {
    state->clear({name_, end_}, token_);
    token_ = 0;
    return;
  }
  token_ = state->set({name_, end_}, std::move(handler));
}

void MethodChannel::invoke_method(std::string method, Value arguments, ReplyFn reply) {
  if (messenger_.expired()) return;
  deliver(messenger_, {name_, other(end_)}, MethodCall{std::move(method), std::move(arguments)}, std::move(reply));
}

}  // namespace host
