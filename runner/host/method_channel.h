// Method channels: named, in-process call paths between the runner (the
// platform end) and the UI application (the app end) of one window's engine.
// A call made on one end reaches the handler of the other end in a later
// main-loop iteration on the GTK thread, never inside the call; its answer
// comes back the same way. Everything here is used on the GTK thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/value.h"

namespace host {

enum class ChannelEnd { Platform, App };

struct MethodCall {
  std::string method;
  Value arguments;
};

struct MethodResponse {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  Value result;
  std::string code, message;
  Value details;

  static MethodResponse success(Value result = {}) {
    MethodResponse r;
    r.kind = Kind::Success;
    r.result = std::move(result);
    return r;
  }
  static MethodResponse error(std::string code, std::string message, Value details = {}) {
    MethodResponse r;
    r.kind = Kind::Error;
    r.code = std::move(code);
    r.message = std::move(message);
    r.details = std::move(details);
    return r;
  }
  static MethodResponse not_implemented() { return MethodResponse{}; }

  bool ok() const { return kind == Kind::Success; }
};

// Answers one call. Only the first answer counts; later ones are ignored.
using ReplyFn = std::function<void(MethodResponse)>;
using MethodHandler = std::function<void(const MethodCall&, ReplyFn)>;

// The call routing of one engine: per channel name, at most one handler on
// each end.
class Messenger {
 public:
  Messenger();
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Sets the handler of calls arriving at `end` of channel `name`, replacing
  // any other; answers a token that clear_handler takes. An empty handler
  // clears.
  uint64_t set_handler(const std::string& name, ChannelEnd end, MethodHandler handler);
  // Clears the handler only when it is still the one `token` set.
  void clear_handler(const std::string& name, ChannelEnd end, uint64_t token);
  bool has_handler(const std::string& name, ChannelEnd end) const;

  // Sends a call from `from` to the other end of channel `name`. Without a
  // handler there (at the time it is delivered) the answer is
  // NotImplemented. Answers are dropped once this messenger is gone.
  void send(const std::string& name, ChannelEnd from, MethodCall call, ReplyFn reply);

  struct State;

 private:
  friend class MethodChannel;
  std::shared_ptr<State> state_;
};

// One end of a named channel on an engine's messenger (Engine::messenger()).
// The object may outlive its engine (a window keeps its side-button channel
// until it is finalised): it then does nothing.
class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, std::string name, ChannelEnd end);
  // Clears the handler this channel set, if it is still set.
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }
  ChannelEnd end() const { return end_; }

  // Handles the calls made from the other end; an empty handler clears.
  void set_method_call_handler(MethodHandler handler);
  // Calls `method` on the other end's handler in a later main-loop iteration;
  // `reply`, when given, gets the answer in a later iteration still.
  void invoke_method(std::string method, Value arguments, ReplyFn reply = {});

 private:
  std::weak_ptr<Messenger::State> messenger_;
  std::string name_;
  ChannelEnd end_;
  uint64_t token_ = 0;
};

// Channel names shared by the runner and the application.
inline constexpr const char* kHostChannel = "org.norvalis.norvalis/host";
inline constexpr const char* kSideButtonsChannel = "org.norvalis.norvalis/side_buttons";

}  // namespace host
