#include "whiteboard/client.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vexo_common/channel.h"
#include "vexo_common/locked.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"

namespace whiteboard::client {

using vexo_common::Err;
using vexo_common::Instant;
using vexo_common::Status;
using Queue = vexo_common::Channel<WhiteboardMessage>;

namespace {

bool is_move(const CustomEvent& event) {
  const auto* c = std::get_if<Cursor>(&event);
  return c && c->btns == 0;
}

void log_failure(const std::string& text, const char* file, int line) {
  NV_DEBUG(LOG_TARGET, "{}, {}:{}", text, file, line);
}

}  // namespace

struct WhiteboardClient::State : std::enable_shared_from_this<State> {
  std::shared_ptr<vexo_common::Clock> clock;
  std::shared_ptr<ClientPlatform> platform;
  // WHITEBOARD_PEERS, never held together with the slot lock.
  vexo_common::RwLocked<std::map<std::string, PeerCursor>> peers;
  // WHITEBOARD_SENDER and the client's phase. Every section under this lock
  // is short: nothing sleeps, starts a process or connects while holding
  // it, so a connection that adds or removes a peer never waits here for
  // long. At most one client thread exists; it runs the start-up and then
  // the loop, and starts anew itself when a peer came during its stop.
  mutable std::shared_mutex sender_lock;
  std::shared_ptr<Queue> sender;                 // set exactly while a loop runs
  bool starting = false;                         // a start-up is at work (no sender yet)
  bool stop_after_start = false;                 // the last peer went during the start-up
  std::optional<Instant> stop_at;                // an Exit was handed over; slot emptied then
  bool restart = false;                          // a peer came while stopping
  // The client thread: its owner is the WhiteboardClient, which stops and
  // joins it when it goes.
  vexo_common::Thread thread;

  // Pushes a pair into the loop's queue when one runs and is not stopping.
  void hand_over(const std::string& key, CustomEvent event) {
    std::shared_lock lk(sender_lock);
    if (!sender || stop_at) return;
    if (sender->send(WhiteboardMessage{key, std::move(event)}) == vexo_common::SendResult::Closed) {
      log_failure("channel closed", __FILE__, __LINE__);
    }
  }

  void forward(PeerCursor& record, const std::string& key, CustomEvent event) {
    if (const auto* c = std::get_if<Cursor>(&event); c && c->btns == 0) {
      record.last_x = c->x;
      record.last_y = c->y;
    }
    hand_over(key, std::move(event));
  }

  // A peer came: an idle client starts its one thread; a running one is
  // reused; one that is stopping starts again once its stop is through.
  void want_client() {
    std::unique_lock lk(sender_lock);
    if (starting) {
      stop_after_start = false;
      return;
    }
    if (sender) {
      if (stop_at) {
        restart = true;
      } else {
        NV_WARN(LOG_TARGET, "Whiteboard already started");
      }
      return;
    }
    starting = true;
    try {
      // The thread before, if any, is through its loop: its join is short.
      thread = vexo_common::Thread("whiteboard", [self = shared_from_this()](const vexo_common::StopToken& stop) {
        client_thread(self, stop);
      });
    } catch (const std::system_error& e) {
      starting = false;
      NV_ERROR(LOG_TARGET, "failed to spawn thread: {}", e.what());
    }
  }

  // The last peer went: the loop is handed Exit and, kFlushAfter later, the
  // slot is emptied by the loop itself; in between nothing more is handed
  // over and a new peer waits for the end before a new client starts. No
  // client, nothing to stop: no thread and no timer either way.
  void stop_later() {
    std::unique_lock lk(sender_lock);
    restart = false;
    if (starting) {
      stop_after_start = true;
      return;
    }
    if (!sender || stop_at) return;
    stop_locked();
  }

  void stop_locked() {
    if (sender->send(WhiteboardMessage{"", custom_event::Exit{}}) == vexo_common::SendResult::Closed) {
      log_failure("channel closed", __FILE__, __LINE__);
    }
    stop_at = clock->now() + kFlushAfter;
  }

  static void client_thread(const std::shared_ptr<State>& self, const vexo_common::StopToken& stop) {
    bool again = true;
    while (again && !stop.stop_requested()) {
      again = false;
      if (auto st = self->run_client(again, stop); !st) log_failure(st.error(), __FILE__, __LINE__);
    }
  }

  vexo_common::Result<std::unique_ptr<OverlayConnection>> start_overlay() {
    const std::vector<std::string> args{"--whiteboard"};
    if (platform->current_username() == "root") {
      Err last{"no attempt"};
      for (int attempt = 0; attempt < kRootStartAttempts; ++attempt) {
        NV_DEBUG(LOG_TARGET, "Start whiteboard");
        auto child = platform->run_as_user(args);
        if (child) {
          if (*child) {
            platform->add_child(**child);
            return connect_after_start();
          }
          // No desktop user to run it as (a display without a login
          // session): it runs beside this process on the same display.
          break;
        }
        NV_ERROR(LOG_TARGET, "Failed to run whiteboard: {}", child.error());
        last = child.err();
        clock->sleep_for(kRootRetryPause);
        if (attempt + 1 == kRootStartAttempts) return last;
      }
    }
    NV_DEBUG(LOG_TARGET, "Start whiteboard");
    auto child = platform->run_me(args);
    if (!child) return child.err();
    platform->add_child(*child);
    return connect_after_start();
  }

  vexo_common::Result<std::unique_ptr<OverlayConnection>> connect_after_start() {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      clock->sleep_for(kConnectPause);
      if (auto conn = platform->connect()) return conn;
    }
    return Err("the whiteboard overlay does not answer on " + std::string(kChannelPostfix));
  }

  void send(OverlayConnection& conn, const WhiteboardMessage& message) {
    if (auto st = conn.send(message); !st) log_failure(st.error(), __FILE__, __LINE__);
  }

  // Takes the held moves of keys quiet for more than kFlushAfter.
  std::vector<WhiteboardMessage> take_quiet_moves(Instant now) {
    std::vector<WhiteboardMessage> due;
    peers.write([&](std::map<std::string, PeerCursor>& map) {
      for (auto& [key, record] : map) {
        const auto quiet = now > record.last_update ? now - record.last_update : Instant::duration::zero();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(quiet) <= kFlushAfter) continue;
        if (auto event = std::exchange(record.pending, std::nullopt)) {
          record.count = 0;
          due.push_back(WhiteboardMessage{key, std::move(*event)});
        }
      }
    });
    return due;
  }

  // The start-up ran without the slot lock; it ends here either way.
  Status end_start_up(std::unique_ptr<OverlayConnection>& conn,
                      vexo_common::Result<std::unique_ptr<OverlayConnection>> outcome, std::shared_ptr<Queue>& queue) {
    std::unique_lock lk(sender_lock);
    starting = false;
    const bool stop = std::exchange(stop_after_start, false);
    if (!outcome) return outcome.err();
    conn = std::move(*outcome);
    queue = std::make_shared<Queue>();
    sender = queue;
    if (stop) stop_locked();
    return {};
  }

  // `again`: a peer came during the stop, so this thread starts anew.
  Status run_client(bool& again, const vexo_common::StopToken& stop) {
    std::unique_ptr<OverlayConnection> conn;
    std::shared_ptr<Queue> queue;
    {
      vexo_common::Result<std::unique_ptr<OverlayConnection>> outcome = Err("no start-up");
      // A login screen is waited out a second at a time, the owner's stop
      // looked at in between.
      while (platform->active_user_has_nologin_shell()) {
        if (stop.stop_requested()) {
          outcome = Err("the client was stopped");
          break;
        }
        clock->sleep_for(std::chrono::seconds(1));
      }
      if (!stop.stop_requested()) {
        if (auto reused = platform->connect()) {
          outcome = std::move(reused);
        } else {
          outcome = start_overlay();
        }
      }
      if (auto st = end_start_up(conn, std::move(outcome), queue); !st) return st;
    }
    // Whichever way the loop ends, the slot is emptied, once a stop's
    // flush-after time is through; a peer that came meanwhile restarts it.
    struct ClearSender {
      State& s;
      bool& again;
      ~ClearSender() {
        std::optional<Instant> until;
        {
          std::shared_lock lk(s.sender_lock);
          until = s.stop_at;
        }
        if (until) {
          const Instant now = s.clock->now();
          if (*until > now) s.clock->sleep_for(*until - now);
        }
        std::unique_lock lk(s.sender_lock);
        if (auto q = std::exchange(s.sender, nullptr)) q->close();
        s.stop_at.reset();
        again = std::exchange(s.restart, false);
        s.starting = again;
      }
    } guard{*this, again};

    auto tick = vexo_common::Interval::delayed(clock->now(), kFlushAfter, vexo_common::Interval::Missed::Skip);
    for (;;) {
      auto item = queue->receive_for(*clock, vexo_common::ms_until(*clock, tick.next()));
      if (item) {
        if (std::holds_alternative<custom_event::Exit>(item->event)) {
          send(*conn, WhiteboardMessage{"", custom_event::Exit{}});
          return {};
        }
        send(*conn, *item);
        tick = vexo_common::Interval::delayed(clock->now(), kFlushAfter, vexo_common::Interval::Missed::Skip);
        continue;
      }
      if (queue->closed()) return Err("expected");
      const Instant now = clock->now();
      if (!tick.due(now)) continue;
      tick.tick(now);
      for (const auto& message : take_quiet_moves(now)) send(*conn, message);
    }
  }
};

WhiteboardClient::WhiteboardClient(std::shared_ptr<vexo_common::Clock> clock, std::shared_ptr<ClientPlatform> platform)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->platform = std::move(platform);
}

WhiteboardClient::~WhiteboardClient() {
  // The client thread is woken (its loop's queue closed, its waits stopped)
  // and joined; what it still flushes is bounded by kFlushAfter.
  vexo_common::Thread thread;
  {
    std::unique_lock lk(state_->sender_lock);
    thread = std::move(state_->thread);
    if (state_->sender) state_->sender->close();
  }
  thread.request_stop();
  thread.join();
}

void WhiteboardClient::add_peer(const std::string& key) {
  state_->want_client();
  const Instant now = state_->clock->now();
  state_->peers.write([&](std::map<std::string, PeerCursor>& map) { map.try_emplace(key, PeerCursor{{}, now, 0, 0, 0}); });
}

void WhiteboardClient::remove_peer(const std::string& key) {
  const bool last = state_->peers.write([&](std::map<std::string, PeerCursor>& map) {
    map.erase(key);
    return map.empty();
  });
  state_->hand_over(key, custom_event::Clear{});
  if (last) state_->stop_later();
}

void WhiteboardClient::update(const std::string& key, CustomEvent event) {
  State& s = *state_;
  s.peers.write([&](std::map<std::string, PeerCursor>& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    PeerCursor& record = it->second;
    if (!std::holds_alternative<Cursor>(event)) {
      s.forward(record, key, std::move(event));
      return;
    }
    record.count += 1;
    record.last_update = s.clock->now();
    if (!is_move(event)) {
      // A click flushes the held move first, so the overlay sees the pointer
      // arrive before the press; the press is drawn where it happened.
      if (auto held = std::exchange(record.pending, std::nullopt)) {
        s.forward(record, key, std::move(*held));
        record.count = 0;
      }
      s.forward(record, key, std::move(event));
      return;
    }
    if (record.count > 3) {
      record.count = 0;
      record.pending.reset();
      s.forward(record, key, std::move(event));
    } else {
      record.pending = std::move(event);
    }
  });
}

bool WhiteboardClient::running() const {
  std::shared_lock lk(state_->sender_lock);
  return state_->sender != nullptr;
}

std::optional<PeerCursor> WhiteboardClient::peer(const std::string& key) const {
  return state_->peers.read([&](const std::map<std::string, PeerCursor>& map) -> std::optional<PeerCursor> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace whiteboard::client
