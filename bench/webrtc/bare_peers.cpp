/*
 * Builds two webrtcbin pipelines in one process, negotiates a data channel between them through
 * direct signal calls, and pushes bytes across it with flow control. The calling thread drives
 * each step and blocks, while the signal callbacks record progress in the Peer they were given and
 * wake it through that peer's condition variable. Candidates skip the calling thread: each peer's
 * callback hands them to the other peer's element. A pair must have opened before bytes are sent
 * on it, and its received count runs on from one send to the next.
 */
#include "bare_peers.h"

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexo_common/webrtc/webrtc_stream.h"
#include "vexo_common/webrtc/webrtcbin.h"

namespace benchwebrtc {

namespace {

namespace bin = vexo_common::webrtc::bin;

// Sending pauses above kHigh and resumes once the queue has drained to kLow, so each pause lets
// about 3 MiB out instead of waking the sender for every message. kLimit bounds each single wait,
// not a whole call.
constexpr guint64 kHigh = 4 * 1024 * 1024;
constexpr guint64 kLow = 1024 * 1024;
constexpr auto kLimit = std::chrono::seconds(60);

// mu guards open, drained and received, which the callbacks write and the calling thread waits on.
// The pipeline owns wb, so only pipe and ch hold references to release.
struct Peer {
  GstElement* pipe = nullptr;
  GstElement* wb = nullptr;
  GObject* ch = nullptr;
  Peer* other = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool drained = false;
  std::uint64_t received = 0;
};

// Follows other->wb without a check, so both peers must be linked and made before a local
// description starts the gathering.
void on_ice(GstElement*, guint mline, gchar* candidate, gpointer user) {
  g_signal_emit_by_name(static_cast<Peer*>(user)->other->wb, "add-ice-candidate", mline, candidate);
}

void on_open(GObject*, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->open = true;
  p->cv.notify_all();
}

// A message without data adds nothing but still wakes the waiter, which tests the count again.
void on_data(GObject*, GBytes* data, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->received += data ? g_bytes_get_size(data) : 0;
  p->cv.notify_all();
}

void on_low(GObject*, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->drained = true;
  p->cv.notify_all();
}

void wire(Peer* p, GObject* ch) {
  g_object_set(ch, "buffered-amount-low-threshold", kLow, nullptr);
  g_signal_connect(ch, "on-open", G_CALLBACK(on_open), p);
  g_signal_connect(ch, "on-message-data", G_CALLBACK(on_data), p);
  g_signal_connect(ch, "on-buffered-amount-low", G_CALLBACK(on_low), p);
}

// The signal only lends the channel, so a reference is taken here and dropped in ~BarePair.
void on_channel(GstElement*, GObject* ch, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  {
    std::lock_guard lk(p->mu);
    p->ch = G_OBJECT(g_object_ref(ch));
  }
  wire(p, ch);
  // A channel the peer opened is open when it is announced.
  on_open(ch, p);
}

// Connected to deep-element-added because the ICE source sits in bins nested inside webrtcbin,
// where the agent can be reached through its property.
void on_element(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (!g_str_equal(G_OBJECT_TYPE_NAME(element), "GstNiceSrc")) return;
  GObject* agent = nullptr;
  g_object_get(element, "agent", &agent, nullptr);
  if (agent) {
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
  }
}

bool make(Peer& p, bool answering) {
  p.pipe = gst_pipeline_new(nullptr);
  p.wb = gst_element_factory_make("webrtcbin", nullptr);
  if (!p.pipe || !p.wb) return false;
  gst_bin_add(GST_BIN(p.pipe), p.wb);
  g_object_set(p.wb, "bundle-policy", static_cast<gint>(bin::BundlePolicy::MaxBundle), nullptr);
  GstObject* ice = nullptr;
  g_object_get(p.wb, "ice-agent", &ice, nullptr);
  if (ice) {
    // The addresses the streams gather, so that both do the same ICE work.
    for (const auto& addr : vexo_common::webrtc::gather_addresses()) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
    }
    gst_object_unref(ice);
  }
  // The handlers are connected before the pipeline starts, so no element or candidate goes by
  // unseen.
  g_signal_connect(p.wb, "deep-element-added", G_CALLBACK(on_element), nullptr);
  g_signal_connect(p.wb, "on-ice-candidate", G_CALLBACK(on_ice), &p);
  if (answering) g_signal_connect(p.wb, "on-data-channel", G_CALLBACK(on_channel), &p);
  return gst_element_set_state(p.pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

// The offer or answer the element made, as the value its reply holds (unset
// when it made none).
struct Described {
  GValue v = G_VALUE_INIT;
  Described() = default;
  Described(const Described&) = delete;
  Described& operator=(const Described&) = delete;
  ~Described() {
    if (G_IS_VALUE(&v)) g_value_unset(&v);
  }
  explicit operator bool() const { return G_IS_VALUE(&v) && g_value_get_boxed(&v); }
};

void describe(GstElement* wb, bool offer, Described& out) {
  GstPromise* pr = gst_promise_new();
  g_signal_emit_by_name(wb, offer ? "create-offer" : "create-answer", nullptr, pr);
  if (gst_promise_wait(pr) == GST_PROMISE_RESULT_REPLIED) {
    const GValue* v = gst_structure_get_value(gst_promise_get_reply(pr), offer ? "offer" : "answer");
    if (v && G_VALUE_HOLDS(v, g_type_from_name(bin::kDescriptionBoxedType))) {
      // The value belongs to the promise's reply and goes with it, hence the copy before the
      // unref.
      g_value_init(&out.v, G_VALUE_TYPE(v));
      g_value_copy(v, &out.v);
    }
  }
  gst_promise_unref(pr);
}

// Waiting on the promise keeps the steps in order: an answer can only be created once the remote
// offer has been applied.
void apply(GstElement* wb, const char* signal, const Described& desc) {
  GstPromise* pr = gst_promise_new();
  g_signal_emit_by_name(wb, signal, g_value_get_boxed(&desc.v), pr);
  gst_promise_wait(pr);
  gst_promise_unref(pr);
}

bool wait_open(Peer& p) {
  std::unique_lock lk(p.mu);
  return p.cv.wait_for(lk, kLimit, [&] { return p.open; });
}

}  // namespace

// The callbacks hold raw pointers to these peers, so the pipelines are stopped in the destructor
// body, before the members go.
struct BarePair {
  Peer offer, answer;
  ~BarePair() {
    for (Peer* p : {&offer, &answer}) {
      if (p->ch) g_object_unref(p->ch);
      if (p->pipe) {
        gst_element_set_state(p->pipe, GST_STATE_NULL);
        gst_object_unref(p->pipe);
      }
    }
  }
};

// Every early return destroys `out`, which tears down whatever part of the pair was built.
std::unique_ptr<BarePair, void (*)(BarePair*)> open_bare_pair() {
  gst_init(nullptr, nullptr);
  std::unique_ptr<BarePair, void (*)(BarePair*)> out(new BarePair, [](BarePair* p) { delete p; });
  BarePair& bp = *out;
  bp.offer.other = &bp.answer;
  bp.answer.other = &bp.offer;
  if (!make(bp.offer, false) || !make(bp.answer, true)) return {nullptr, [](BarePair*) {}};
  // The channel has to exist before the offer is created, or the offer would carry no data
  // section. The returned reference is kept in ch.
  g_signal_emit_by_name(bp.offer.wb, "create-data-channel", "bench", nullptr, &bp.offer.ch);
  if (!bp.offer.ch) return {nullptr, [](BarePair*) {}};
  wire(&bp.offer, bp.offer.ch);
  Described offer;
  describe(bp.offer.wb, true, offer);
  if (!offer) return {nullptr, [](BarePair*) {}};
  apply(bp.offer.wb, "set-local-description", offer);
  apply(bp.answer.wb, "set-remote-description", offer);
  Described answer;
  describe(bp.answer.wb, false, answer);
  if (!answer) return {nullptr, [](BarePair*) {}};
  apply(bp.answer.wb, "set-local-description", answer);
  apply(bp.offer.wb, "set-remote-description", answer);
  if (!wait_open(bp.offer) || !wait_open(bp.answer)) return {nullptr, [](BarePair*) {}};
  return out;
}

// `message` must be above zero, being the loop's step. Whole messages are sent, so the total is
// rounded up: 33554432 bytes in messages of 60000 make 560 messages, 33600000 bytes.
bool send_one_way(BarePair& p, std::size_t total, std::size_t message) {
  std::uint64_t start = 0;
  {
    std::lock_guard lk(p.answer.mu);
    start = p.answer.received;
  }
  std::vector<std::uint8_t> chunk(message, 7);
  for (std::size_t sent = 0; sent < total; sent += message) {
    for (;;) {
      guint64 buffered = 0;
      g_object_get(p.offer.ch, "buffered-amount", &buffered, nullptr);
      if (buffered <= kHigh) break;
      std::unique_lock lk(p.offer.mu);
      p.offer.drained = false;
      // Read again after clearing drained: if the queue emptied between the first read and the
      // clearing, its signal has already been wiped, and waiting for another would run to the time
      // limit.
      g_object_get(p.offer.ch, "buffered-amount", &buffered, nullptr);
      if (buffered <= kHigh) break;
      if (!p.offer.cv.wait_for(lk, kLimit, [&] { return p.offer.drained; })) return false;
    }
    GBytes* b = g_bytes_new(chunk.data(), chunk.size());
    const bool ok = bin::send_data(p.offer.ch, b, nullptr);
    g_bytes_unref(b);
    if (!ok) return false;
  }
  std::unique_lock lk(p.answer.mu);
  return p.answer.cv.wait_for(lk, kLimit, [&] { return p.answer.received - start >= total; });
}

}  // namespace benchwebrtc
