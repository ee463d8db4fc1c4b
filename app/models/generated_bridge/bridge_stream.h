// The stream kind of operation as a caller sees it.
//
//   auto sub = bind.startGlobalEventStream("main").listen(
//       [](std::string event) { ... },                      // each item, on the GTK thread
//       [](const BridgeError& e) { ... },                   // an error item (optional)
//       [] { ... });                                        // the end of the stream (optional)
//   sub.cancel();  // or let `sub` go: the port closes and later items are dropped
//
// Nothing is called in the core until listen(): it opens a receive port and
// calls the export with it. Each listen() starts the operation again on a
// port of its own. A missing export throws MissingExport from listen().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "models/generated_bridge/bridge_types.h"

namespace generated_bridge {

namespace detail {
struct StreamState {
  int64_t port = 0;
  bool active = false;
};
// Closes the state's port and marks it ended.
void end_stream(StreamState& state);
// Opens the receive port of a stream: `on_message` gets every message posted
// to it, read as a value, on the GTK thread.
int64_t open_stream_port(std::function<void(const Value&)> on_message);
void close_port(int64_t port);
}  // namespace detail

// A listening stream; cancels itself when destroyed.
class StreamSubscription {
 public:
  StreamSubscription() = default;
  explicit StreamSubscription(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  StreamSubscription(StreamSubscription&&) noexcept = default;
  StreamSubscription& operator=(StreamSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StreamSubscription() { cancel(); }

  // Closes the port: items the core posts later are dropped. No effect once
  // the stream has ended.
  void cancel() {
    if (state_) detail::end_stream(*state_);
  }
  // Listening and not ended.
  bool active() const { return state_ && state_->active; }
  // The receive port (0 when none).
  int64_t port() const { return state_ ? state_->port : 0; }

 private:
  std::shared_ptr<detail::StreamState> state_;
};

// Reads one message of a stream's port and says what it is.
struct StreamMessage {
  enum class Kind { Item, Error, End } kind;
  Value item;                        // Item: the value to decode
  std::shared_ptr<BridgeError> error;  // Error: an error reply, or a message that is none of the three
};
StreamMessage read_stream_message(const Value& message);

template <class T>
class BridgeStream {
 public:
  using Starter = std::function<void(int64_t port)>;  // calls the export with the port
  using Decoder = T (*)(const Value&);
  using ItemFn = std::function<void(T)>;
  using ErrorFn = std::function<void(const BridgeError&)>;
  using DoneFn = std::function<void()>;

  BridgeStream(std::string name, Starter start, Decoder decode, std::weak_ptr<const void> alive)
      : name_(std::move(name)), start_(std::move(start)), decode_(decode), alive_(std::move(alive)) {}

  // Starts the operation. An error reply ends the stream after `on_error`; an
  // item that cannot be decoded goes to `on_error` as DECODE_ERROR and the
  // stream goes on. Callbacks stop when the bridge object is destroyed.
  [[nodiscard]] StreamSubscription listen(ItemFn on_item, ErrorFn on_error = {}, DoneFn on_done = {}) const;

 private:
  std::string name_;
  Starter start_;
  Decoder decode_;
  std::weak_ptr<const void> alive_;
};

// Logs a callback of an operation that threw: the exception stays here.
void report_callback_failure(const std::string& operation, const char* what);

template <class T>
StreamSubscription BridgeStream<T>::listen(ItemFn on_item, ErrorFn on_error, DoneFn on_done) const {
  auto state = std::make_shared<detail::StreamState>();
  std::weak_ptr<detail::StreamState> weak_state = state;
  auto receive = [weak_state, decode = decode_, alive = alive_, name = name_, on_item = std::move(on_item),
                  on_error = std::move(on_error), on_done = std::move(on_done)](const Value& message) {
    auto state = weak_state.lock();
    if (!state || !state->active || alive.expired()) return;
    StreamMessage m = read_stream_message(message);
    try {
      switch (m.kind) {
        case StreamMessage::Kind::Item: {
          std::optional<T> item;
          try {
            item.emplace(decode(m.item));
          } catch (const std::exception& e) {
            if (on_error) on_error(BridgeError(kDecodeError, e.what()));
            return;
          }
          if (on_item) on_item(std::move(*item));
          return;
        }
        case StreamMessage::Kind::Error:
          if (m.error->code() != kDecodeError) detail::end_stream(*state);
          if (on_error) on_error(*m.error);
          return;
        case StreamMessage::Kind::End:
          detail::end_stream(*state);
          if (on_done) on_done();
          return;
      }
    } catch (const std::exception& e) {
      report_callback_failure(name, e.what());
    }
  };
  state->port = detail::open_stream_port(std::move(receive));
  state->active = true;
  try {
    start_(state->port);
  } catch (...) {
    detail::end_stream(*state);
    throw;
  }
  return StreamSubscription(std::move(state));
}

}  // namespace generated_bridge
