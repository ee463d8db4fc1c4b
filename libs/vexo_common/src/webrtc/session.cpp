// A session's life on the runtime: its data channel's events, its heartbeat,
// the close that ends it and drops its registry keys.
#include "vexo_common/webrtc/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <pthread.h>

#include <thread>

#include "vexo_common/clock.h"
#include "vexo_common/log.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/thread.h"

namespace vexo_common::webrtc {

Session::~Session() {
  if (channel) g_object_unref(channel);
  GstElement* p = pipeline;
  if (!p) return;
  // A pipeline may not be stopped from one of its own threads, and the last
  // reference can go on one: stop it on the runtime.
  if (auto* rt = WEBRTC_RUNTIME()) {
    asio::post(*rt, [p] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    });
  }
}

std::mutex& g_registry_mu = *new std::mutex;
std::map<std::string, std::shared_ptr<Session>>& g_registry = *new std::map<std::string, std::shared_ptr<Session>>;

namespace {

void remove_keys_of(const Session* s) {
  std::lock_guard lk(g_registry_mu);
  for (auto it = g_registry.begin(); it != g_registry.end();) {
    if (it->second.get() == s) {
      NV_DEBUG(kWebrtcStreamTarget, "WebRTC session removed key: {}", it->first);
      it = g_registry.erase(it);
    } else {
      ++it;
    }
  }
}

// A send into a full SCTP association blocks inside the encoder while it
// holds its pad's stream lock, and stopping the pipeline then waits for that
// lock forever: flushing the encoder's inputs wakes the blocked send first.
void unblock_sctp_sends(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpenc")) {
      GstIterator* pads = gst_element_iterate_sink_pads(e);
      GValue pad = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
        g_value_reset(&pad);
      }
      g_value_unset(&pad);
      gst_iterator_free(pads);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void close_now(const std::shared_ptr<Session>& s) {
  if (s->close_started.exchange(true)) {
    s->publish(ConnState::Closed, "closed");
    return;
  }
  // Closed already, the connection failed or the peer vanished: no reset
  // reaches it any more.
  const bool reachable = s->current().first != ConnState::Closed;
  if (GObject* ch = s->channel_ref()) {
    // Let the channel's reset reach the peer (up to a second) before the
    // transports stop, so that the peer learns of the end at once.
    const bool was_open = reachable && bin::get_enum<bin::ChannelState>(ch, "ready-state") == bin::ChannelState::Open;
    bin::close_channel(ch);
    for (int i = 0; was_open && i < 100; ++i) {
      if (bin::get_enum<bin::ChannelState>(ch, "ready-state") == bin::ChannelState::Closed) break;
      vexo_common::system_clock()->sleep_for(std::chrono::milliseconds(10));
    }
    g_object_unref(ch);
    // The connection itself failed or closed: its stream ends with it.
    if (!reachable) NV_DEBUG(kWebrtcStreamTarget, "WebRTC session stream closed");
  }
  if (s->pipeline) {
    unblock_sctp_sends(s->webrtc);
    if (gst_element_set_state(s->pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      NV_DEBUG(kWebrtcStreamTarget, "{}{}",
               s->abandoned ? "WebRTC close of an abandoned peer failed: " : "WebRTC close failed: ",
               "the pipeline did not stop");
    }
  }
  s->publish(ConnState::Closed, "closed");
  s->inbox.close();
  s->candidates.close();
  remove_keys_of(s.get());
}

void spawn_close(const std::shared_ptr<Session>& s, Gate* release) {
  auto* rt = WEBRTC_RUNTIME();
  if (!rt) {
    if (release) release->give();
    return;
  }
  asio::post(*rt, [s, release] {
    close_now(s);
    if (release) release->give();
  });
}

Lease::~Lease() {
  if (s->users.fetch_sub(1) == 1 && !s->keep) {
    s->abandoned = true;
    spawn_close(s);
  }
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Session>*>(data); }

namespace {

std::int64_t machine_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(machine_now().time_since_epoch()).count();
}

void note_arrival(Session& s, std::size_t n) {
  s.bytes_received.fetch_add(n);
  s.last_heard = machine_ns();
}

// Queues one arrived message for the reader, unless the peer has sent more
// than the reader took: then what waits is dropped and the leg ends.
void queue_for_reader(const std::shared_ptr<Session>& s, Bytes message) {
  const std::size_t unread = s->unread.fetch_add(message.size()) + message.size();
  if (unread <= kUnreadBudget) {
    s->inbox.send(std::move(message));
    return;
  }
  if (s->overrun.exchange(true)) return;
  NV_WARN(kWebrtcStreamTarget, "WebRTC peer sent {} bytes that were not read yet, over the {} byte limit; closing the leg",
          unread, kUnreadBudget);
  s->inbox.close();
  (void)s->inbox.drain();
  spawn_close(s);
}

// The heartbeats' own thread, for the life of the process: it only sends
// one-byte messages and reads the time, so nothing that blocks the runtime
// delays it.
asio::io_context& beat_context() {
  struct Holder {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] {
      pthread_setname_np(pthread_self(), "webrtc-beat");
      io.run();
    }};
  };
  static Holder* holder = new Holder();
  return holder->io;
}

Task<void> heartbeat_loop(std::weak_ptr<Session> w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Bytes beat{HEARTBEAT};
  while (true) {
    timer.expires_after(kHeartbeatPeriod);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto s = w.lock();
    if (!s || s->current().first == ConnState::Closed) co_return;
    const auto silent = std::chrono::nanoseconds(machine_ns() - s->last_heard);
    if (silent >= kPeerSilenceLimit) {
      NV_INFO(kWebrtcStreamTarget, "WebRTC peer silent for {} ms, closing the session",
              std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
      s->publish(ConnState::Closed, "failed");
      s->inbox.close();
      spawn_close(s);
      co_return;
    }
    if (GObject* ch = s->channel_ref()) {
      GBytes* gb = g_bytes_new(beat.data(), beat.size());
      // A failed send is the close's business, which the silence brings.
      (void)bin::send_data(ch, gb, nullptr);
      g_bytes_unref(gb);
      g_object_unref(ch);
    }
  }
}

}  // namespace

void channel_open(const std::shared_ptr<Session>& s) {
  s->publish(ConnState::Connected);
  if (!s->heartbeat || s->beating.exchange(true)) return;
  s->last_heard = machine_ns();
  asio::co_spawn(beat_context(), heartbeat_loop(s), asio::detached);
}

std::weak_ptr<Session>* weak_of(const std::shared_ptr<Session>& s) { return new std::weak_ptr<Session>(s); }

namespace {

void on_message_data(GObject*, GBytes* data, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(data ? g_bytes_get_data(data, &n) : nullptr);
  note_arrival(*s, n);
  if (n == 1 && p[0] == HEARTBEAT && s->heartbeat) return;  // nothing to read
  queue_for_reader(s, Bytes(p, p + n));
}

void on_message_string(GObject*, const gchar* text, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  const std::string_view t = text ? text : "";
  note_arrival(*s, t.size());
  queue_for_reader(s, Bytes(t.begin(), t.end()));
}

void on_channel_close(GObject*, gpointer user) {
  if (auto s = static_cast<std::weak_ptr<Session>*>(user)->lock()) s->inbox.close();
}

void on_channel_error(GObject*, GError* e, gpointer user) {
  if (auto s = static_cast<std::weak_ptr<Session>*>(user)->lock()) {
    NV_DEBUG(kWebrtcStreamTarget, "WebRTC data channel error: {}", e ? e->message : "unknown");
    s->inbox.close();
  }
}

void on_buffered_low(GObject*, gpointer user) {
  if (auto s = static_cast<std::weak_ptr<Session>*>(user)->lock()) s->drained.notify_waiters();
}

void on_channel_open(GObject*, gpointer user) {
  if (auto s = static_cast<std::weak_ptr<Session>*>(user)->lock()) {
    if (s->offering) NV_DEBUG(kWebrtcStreamTarget, "Local data channel bootstrap open.");
    channel_open(s);
  }
}

}  // namespace

void wire_channel(const std::shared_ptr<Session>& s, GObject* ch) {
  g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(kBufferedLow), nullptr);
  g_signal_connect_data(ch, "on-message-data", G_CALLBACK(on_message_data), weak_of(s), free_weak, GConnectFlags{});
  g_signal_connect_data(ch, "on-message-string", G_CALLBACK(on_message_string), weak_of(s), free_weak,
                        GConnectFlags{});
  g_signal_connect_data(ch, "on-close", G_CALLBACK(on_channel_close), weak_of(s), free_weak, GConnectFlags{});
  g_signal_connect_data(ch, "on-error", G_CALLBACK(on_channel_error), weak_of(s), free_weak, GConnectFlags{});
  g_signal_connect_data(ch, "on-buffered-amount-low", G_CALLBACK(on_buffered_low), weak_of(s), free_weak,
                        GConnectFlags{});
  g_signal_connect_data(ch, "on-open", G_CALLBACK(on_channel_open), weak_of(s), free_weak, GConnectFlags{});
}

}  // namespace vexo_common::webrtc
