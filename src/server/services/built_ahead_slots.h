// The slots of what is built ahead of a display's next run: one build at a
// time per key, each on a thread the slots own, which keeps what it made
// until a run takes it or its time is up. The encoders and the capturers
// built ahead both keep theirs here.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "scrap/common/codec.h"
#include "server/services/built_ahead.h"
#include "server/services/host_context.h"
#include "server/services/video_capture_target.h"
#include "server/services/video_encoder_config.h"
#include "server/services/video_service_options.h"
#include "vexo_common/channel.h"
#include "vexo_common/clock.h"
#include "vexo_common/locked.h"
#include "vexo_common/thread.h"

namespace server::video_service {

using namespace std::chrono_literals;

// The encoder built ahead for a display: at a viewer's login for the first
// run of its video service, and when the last viewer of a display left, for
// the display's next viewer (a reconnecting one need not wait for libvpx's
// set-up). One per display at a time; a thread of its own builds it and drops
// it when no run took it in time. A fresh encoder holds far less memory than
// one that has encoded (its worst-case token buffer is given back at
// creation): about 20 MB at 1080p.
inline constexpr auto kPreparedKeep = 10s;  // built at a login: its viewer asks for the picture at once
inline constexpr auto kPreparedWait = 2s;  // how long a run waits for a build under way

// What a thread of its own builds ahead for a display's next run (its
// encoder, its capturer), until a run takes it or the thread drops it.
template <class T>
struct Prepared {
  // Sent when the build is over: whether it made something.
  vexo_common::Channel<bool> built{1};
  std::mutex mu;  // guards `value`
  std::optional<T> value;
  // Closed once a run has looked for the outcome (whether or not it came),
  // or when the value is dropped unused.
  vexo_common::Channel<bool> taken{1};
  // Closed when the building thread is done with it.
  vexo_common::Channel<bool> finished{1};

  // The building thread's side: keeps what it made and tells a waiting run.
  void offer(std::optional<T> made) {
    const bool any = made.has_value();
    {
      std::lock_guard lk(mu);
      value = std::move(made);
    }
    built.send(any);
  }
  // A run's side: what was built, waiting up to kPreparedWait for a build
  // under way. The building thread stops keeping it either way.
  std::optional<T> take(vexo_common::Clock& clock) {
    (void)built.receive_for(clock, kPreparedWait);
    std::lock_guard lk(mu);
    auto out = std::exchange(value, std::nullopt);
    taken.close();
    return out;
  }
  // The building thread's end: what no run took.
  std::optional<T> withdraw() {
    built.close();
    std::lock_guard lk(mu);
    return std::exchange(value, std::nullopt);
  }
};

// One build at a time per key, each on a thread the slots own. A build's
// last wait (for a run to take what it made) ends when its `taken` closes:
// stopping the slots closes every one and joins the threads, and so does
// their end at the process's exit.
template <class Key, class T>
class PreparedSlots {
 public:
  PreparedSlots() = default;
  PreparedSlots(const PreparedSlots&) = delete;
  PreparedSlots& operator=(const PreparedSlots&) = delete;
  ~PreparedSlots() { stop_all(); }

  using Slot = std::shared_ptr<Prepared<T>>;
  // A fresh slot for `key`, or nullptr while one is there already.
  Slot claim(const Key& key) {
    auto p = std::make_shared<Prepared<T>>();
    return slots_.with([&](auto& m) { return m.try_emplace(key, p).second; }) ? p : nullptr;
  }
  // What a run takes for `key` (see Prepared::take); the slot is free afterwards.
  std::optional<T> take(const Key& key, vexo_common::Clock& clock) {
    auto p = slots_.with([&](auto& m) -> Slot {
      auto it = m.find(key);
      if (it == m.end()) return nullptr;
      auto found = std::move(it->second);
      m.erase(it);
      return found;
    });
    if (!p) return std::nullopt;
    return p->take(clock);
  }
  // Frees `key` for the next build unless another slot holds it by now.
  void release(const Key& key, const Slot& p) {
    slots_.with([&](auto& m) {
      if (auto it = m.find(key); it != m.end() && it->second == p) m.erase(it);
    });
  }
  std::map<Key, Slot> take_all() {
    return slots_.with([](auto& m) { return std::exchange(m, {}); });
  }

  // Runs `build` for the slot `p` on a thread of its own, named `name`. The
  // builds that finished since are joined here (their bodies have returned).
  template <class F>
  void start(std::string_view name, Slot p, F&& build) {
    std::list<Builder> ended;
    std::lock_guard lk(builders_mu_);
    for (auto it = builders_.begin(); it != builders_.end();) {
      auto next = std::next(it);
      if (it->slot->finished.closed()) ended.splice(ended.end(), builders_, it);
      it = next;
    }
    builders_.push_back(Builder{p, vexo_common::Thread(name, std::forward<F>(build))});
  }

  // Ends every build: the slots are freed, each build's wait for a run is
  // over (as when a run has looked; what it made is dropped) and its thread
  // joined. A build under way finishes its step first.
  void stop_all() {
    (void)take_all();
    std::list<Builder> all;
    {
      std::lock_guard lk(builders_mu_);
      all.swap(builders_);
    }
    for (auto& b : all) b.slot->taken.close();
    all.clear();  // joins each
  }

 private:
  struct Builder {
    Slot slot;
    vexo_common::Thread thread;
  };
  vexo_common::Locked<std::map<Key, Slot>> slots_;
  std::mutex builders_mu_;
  std::list<Builder> builders_;
};

// A display and the codec built for it: a display may have one of each
// codec, so a viewer who prefers another codec than the usual one finds its
// own too (libvpx's set-up takes 50-100 ms at 1080p).
using PreparedKey = std::pair<std::size_t, scrap::codec::CodecFormat>;

// What the host's context holds of them: the encoders, and the capturers
// opened ahead (video_capturer_ahead.h).
struct AheadSlots final : BuiltAhead::Slots {
  PreparedSlots<PreparedKey, EncoderBundle> encoders;
  PreparedSlots<std::size_t, CaptureTarget> captures;
};

inline AheadSlots& slots_of(HostContext& host) { return static_cast<AheadSlots&>(host.built_ahead.slots()); }

// The context what is built ahead goes into; none (and a logged fault) when
// the caller gave none.
HostContext* ahead_host(const VideoServiceOptions& options, const char* what);

}  // namespace server::video_service
