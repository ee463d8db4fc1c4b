// The publish/subscribe framework of the host services: a service has a
// shared core (name, live subscribers, subscribers still waiting for their
// snapshot, the active flag, the worker thread) and one worker thread that
// runs the service body while somebody subscribes.
//
// Subscribers are connections, identified by their connection id and reached
// through their sending side (`PeerSender`: a normal and a video queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/result.h"
#include "vexo_common/thread.h"

namespace jqb {
class Message;
}

namespace server {

inline constexpr const char* SERVICE_LOG_TARGET = "libnorvalis::server::service";
// The text of a send to a connection whose queue is closed.
inline constexpr const char* RECEIVER_GONE = "send failed because receiver is gone";

// A message built once and handed to every subscriber.
using SharedMessage = std::shared_ptr<const jqb::Message>;
// A one-off reply path for a single answer (a screenshot's), not a queue:
// an error when the answer cannot go out (the connection has gone).
using MessageSender = std::function<vexo_common::Status(SharedMessage)>;

// The sending side, below the services: the two outgoing queues of one
// connection. The connection implements it; the services and the features
// are handed it and never see the connection itself. Safe from any thread,
// and callable after the connection has gone (the message is then dropped).
class PeerSender {
 public:
  virtual ~PeerSender();
  // Queues on the normal queue.
  virtual void enqueue(SharedMessage msg) = 0;
  // The same for a caller that reports a lost message itself: an error when
  // the queue is closed (the connection has gone) and the message was
  // dropped. A sender that cannot tell takes it as `enqueue` does.
  virtual vexo_common::Status try_enqueue(SharedMessage msg);
  // Queues on the video queue (video frames and display switches).
  virtual void enqueue_video(SharedMessage msg) = 0;
};

// A connection as the services see it: its id and its sending side. Copies
// share the sender; a handle without one drops what is sent through it.
struct ConnHandle {
  std::int32_t id = 0;
  std::shared_ptr<PeerSender> sender;

  // Through the normal queue.
  void send(SharedMessage msg) const {
    if (sender) sender->enqueue(std::move(msg));
  }
  // Through the normal queue, with the queue's answer (`try_enqueue`).
  vexo_common::Status try_send(SharedMessage msg) const;
  // Through the video queue.
  void send_video(SharedMessage msg) const {
    if (sender) sender->enqueue_video(std::move(msg));
  }
};

// A message travels on the video queue (video frames and display switches)
// or on the normal queue (everything else, a message without content too).
bool is_video_queue_message(const jqb::Message& msg);
void enqueue_message_to_peer(const ConnHandle& conn, SharedMessage msg);

// True for the names of the video services: longer than 6 characters and
// beginning with "monitor" or "camera", or exactly "camera".
bool is_video_service_name(const std::string& name);

struct ServiceCore;
class NewSubscribers;
struct HostContext;
// A service body: runs while the service has subscribers and returns when
// `ServiceCore::ok` turns false (or on an error).
using ServiceBody = std::function<vexo_common::Status(std::shared_ptr<ServiceCore>)>;

// The shared state of one service, guarded by `lock`.
struct ServiceCore {
  ServiceCore(std::string name, bool need_snapshot, std::shared_ptr<HostContext> host = nullptr);

  mutable std::shared_mutex lock;
  const std::string name;
  std::map<std::int32_t, ConnHandle> subscribers;      // live subscribers
  std::map<std::int32_t, ConnHandle> new_subscribers;  // waiting for their snapshot
  bool active = true;
  const bool need_snapshot;
  const bool video;  // broadcasts go to the video queue
  // The host process's context the body works with (none for a service
  // that needs none).
  const std::shared_ptr<HostContext> host;
  std::optional<vexo_common::Thread> handle;
  // Why the worker thread ended abnormally (its body threw); reported by join.
  std::optional<std::string> failure;
  std::map<std::string, std::string> options;  // per-service options ("refresh" of a video service)
  // Wakes an idle worker: a subscriber came or the service is stopping.
  vexo_common::Channel<bool> wake{1};
  // An eventfd a running body waits on besides its own source (-1: none);
  // each subscribe, unsubscribe and option change adds 1 to it. Set and
  // cleared by the body under `lock`, so nobody writes to it once cleared.
  int change_fd = -1;
  // Counts the connections that subscribed (not a handle replaced for one
  // already subscribed); the worker tells a run ended for a newcomer by it.
  std::uint64_t arrivals = 0;

  bool is_active() const;
  bool has_subscribers() const;
  // Whether a subscriber waits for its snapshot.
  bool has_new_subscribers() const;
  bool ok() const;
  bool is_subscribed(std::int32_t id) const;
  void on_subscribe(ConnHandle conn);
  void on_unsubscribe(std::int32_t id);
  // To every live subscriber (not to those waiting for their snapshot).
  void broadcast(const SharedMessage& msg);
  // To the subscribers waiting for their snapshot only.
  void send_to_new_subscribers(const SharedMessage& msg);
  // Moves the waiting subscribers to the live ones (a handle of the same id
  // is replaced). Called by bodies after their snapshot step.
  static void commit_new_subscribers(std::shared_ptr<ServiceCore> core);

  // Like broadcast; returns the ids of the subscribers the message went to.
  std::set<std::int32_t> broadcast_with_ids(const SharedMessage& msg);
  // To every live subscriber except the connection `id`.
  void send_to_others(const SharedMessage& msg, std::int32_t id);

  // A copy of the option's value, or nothing.
  std::optional<std::string> get_option(const std::string& key) const;
  // Stores the value; returns the one it replaced, or nothing.
  std::optional<std::string> set_option(const std::string& key, const std::string& value);

  // The admission step of a body: when subscribers wait for their snapshot,
  // runs `body` with them (it sends them the service's current state) and
  // then makes them live, whatever `body` returned; its error is returned.
  // Without waiting subscribers `body` is not called.
  static vexo_common::Status snapshot(const std::shared_ptr<ServiceCore>& core,
                                      const std::function<vexo_common::Status(NewSubscribers&)>& body);
};

// The subscribers waiting for their snapshot, as a snapshot body sees them.
class NewSubscribers {
 public:
  explicit NewSubscribers(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
  // Sends to the waiting subscribers only.
  void send_to_new_subscribers(const SharedMessage& msg) { core_->send_to_new_subscribers(msg); }
  // Whether the service already has live subscribers.
  bool has_live_subscribers() const;

 private:
  std::shared_ptr<ServiceCore> core_;
};

// The worker thread's loop: idles every 30 ms while nobody subscribes, runs
// the body while somebody does, backs off after a failed run (doubling from
// 30 ms up to 1000 ms, reset by a run that lasted more than a second) and
// returns once the service is no longer active. A run that ends to be rebuilt
// (NeedSwitch) restarts without pause once; so does every such run during
// which a new viewer subscribed, whose restart is no sign of a failing loop. Time is read from and slept
// on `clock` (tests pass a manual one).
void service_worker_loop(std::shared_ptr<ServiceCore> core, ServiceBody body,
                         vexo_common::Clock& clock = *vexo_common::system_clock());

// One step of a repeating service; its state lives in the closure.
using RepeatStep = std::function<vexo_common::Status(std::shared_ptr<ServiceCore>)>;
// The repeating form of the worker loop: while somebody subscribes, `step`
// runs once per `interval` (measured from the start of one pass to the next;
// an overrun starts the next pass at once, without catching up), a failed
// step pauses the loop 1 s; `reset` puts the step's state back to its start
// once each time the last subscriber has gone. Returns once the service is
// no longer active.
//
// `idle_wait`, when given, lets a step whose source tells it of changes sleep
// until told instead of waking every interval: after each pass (and its
// interval), the loop waits on the core's `wake` channel for at most the time
// idle_wait returns (0: no wait). Whatever changes the step's source sends
// `wake`, as does a new subscriber and the service's stop; a wake-up sent
// while a pass runs is kept for the next wait, so none is lost.
using IdleWait = std::function<std::chrono::milliseconds()>;
void service_repeat_loop(std::shared_ptr<ServiceCore> core, std::chrono::milliseconds interval, RepeatStep step,
                         std::function<void()> reset, vexo_common::Clock& clock = *vexo_common::system_clock(),
                         IdleWait idle_wait = {});

// A host service as the registry holds it.
class Service {
 public:
  virtual ~Service();
  virtual std::string name() const = 0;
  virtual void on_subscribe(ConnHandle conn) = 0;
  virtual void on_unsubscribe(std::int32_t id) = 0;
  virtual bool is_subscribed(std::int32_t id) const = 0;
  virtual bool ok() const = 0;
  // Stops the service and waits for its worker thread.
  virtual void join() = 0;
  // Per-service options; a service without options keeps none.
  virtual std::optional<std::string> get_option(const std::string& key) const;
  virtual std::optional<std::string> set_option(const std::string& key, const std::string& value);
};

// A service on a ServiceCore, with a worker thread when it has a body.
class CoreService final : public Service {
 public:
  // Creates the core and starts the worker thread running `body`.
  static std::unique_ptr<CoreService> start(std::string name, bool need_snapshot, ServiceBody body,
                                            std::shared_ptr<HostContext> host = nullptr);
  // Creates the core and starts the worker thread calling `step` with the
  // service and its state once per `interval` while somebody subscribes; the
  // state starts as `initial` and is set back to it when the last subscriber
  // has gone.
  template <class State, class Step>
  static std::unique_ptr<CoreService> start_repeat(std::string name, bool need_snapshot,
                                                   std::chrono::milliseconds interval, State initial, Step step) {
    auto state = std::make_shared<State>(initial);
    return start_repeating(
        std::move(name), need_snapshot, interval,
        [state, step = std::move(step)](std::shared_ptr<ServiceCore> core) { return step(std::move(core), *state); },
        [state, initial = std::move(initial)] { *state = initial; });
  }
  // The same with the step's state kept by the caller: `reset` puts it back
  // to its start once each time the last subscriber has gone.
  static std::unique_ptr<CoreService> start_repeating(std::string name, bool need_snapshot,
                                                      std::chrono::milliseconds interval, RepeatStep step,
                                                      std::function<void()> reset, IdleWait idle_wait = {},
                                                      std::shared_ptr<HostContext> host = nullptr);
  // A service that only keeps subscriptions, for services whose body runs
  // elsewhere (or has none).
  static std::unique_ptr<CoreService> without_worker(std::string name, bool need_snapshot);
  // Stops a worker that was not joined without waiting for it: it ends by
  // itself within one idle period (or when its running body returns), and
  // the threading kit joins it then.
  ~CoreService() override;

  std::string name() const override { return core_->name; }
  void on_subscribe(ConnHandle conn) override { core_->on_subscribe(std::move(conn)); }
  void on_unsubscribe(std::int32_t id) override { core_->on_unsubscribe(id); }
  bool is_subscribed(std::int32_t id) const override { return core_->is_subscribed(id); }
  bool ok() const override { return core_->ok(); }
  void join() override;
  std::optional<std::string> get_option(const std::string& key) const override { return core_->get_option(key); }
  std::optional<std::string> set_option(const std::string& key, const std::string& value) override {
    return core_->set_option(key, value);
  }
  const std::shared_ptr<ServiceCore>& core() const { return core_; }

 private:
  explicit CoreService(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
  // Starts the worker thread running `loop` and stores its handle.
  static std::unique_ptr<CoreService> spawn(std::shared_ptr<ServiceCore> core, std::function<void()> loop);
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace server
