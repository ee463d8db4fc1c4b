#include "bare_peers.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexo_common/webrtc/webrtc_stream.h"

namespace benchwebrtc {

namespace {

constexpr guint64 kHigh = 4 * 1024 * 1024;
constexpr guint64 kLow = 1024 * 1024;
constexpr auto kLimit = std::chrono::seconds(60);

struct Peer {
  GstElement* pipe = nullptr;
  GstElement* wb = nullptr;
  GstWebRTCDataChannel* ch = nullptr;
  Peer* other = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool drained = false;
  std::uint64_t received = 0;
};

void on_ice(GstElement*, guint mline, gchar* candidate, gpointer user) {
  g_signal_emit_by_name(static_cast<Peer*>(user)->other->wb, "add-ice-candidate", mline, candidate);
}

void on_open(GstWebRTCDataChannel*, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->open = true;
  p->cv.notify_all();
}

void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->received += data ? g_bytes_get_size(data) : 0;
  p->cv.notify_all();
}

void on_low(GstWebRTCDataChannel*, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  std::lock_guard lk(p->mu);
  p->drained = true;
  p->cv.notify_all();
}

void wire(Peer* p, GstWebRTCDataChannel* ch) {
  g_object_set(ch, "buffered-amount-low-threshold", kLow, nullptr);
  g_signal_connect(ch, "on-open", G_CALLBACK(on_open), p);
  g_signal_connect(ch, "on-message-data", G_CALLBACK(on_data), p);
  g_signal_connect(ch, "on-buffered-amount-low", G_CALLBACK(on_low), p);
}

void on_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer user) {
  auto* p = static_cast<Peer*>(user);
  {
    std::lock_guard lk(p->mu);
    p->ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  }
  wire(p, ch);
  // A channel the peer opened is open when it is announced.
  on_open(ch, p);
}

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
  g_object_set(p.wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(p.wb, "ice-agent", &ice, nullptr);
  if (ice) {
    // The addresses the streams gather, so that both do the same ICE work.
    for (const auto& addr : vexo_common::webrtc::gather_addresses()) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
    }
    gst_object_unref(ice);
  }
  g_signal_connect(p.wb, "deep-element-added", G_CALLBACK(on_element), nullptr);
  g_signal_connect(p.wb, "on-ice-candidate", G_CALLBACK(on_ice), &p);
  if (answering) g_signal_connect(p.wb, "on-data-channel", G_CALLBACK(on_channel), &p);
  return gst_element_set_state(p.pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

GstWebRTCSessionDescription* describe(GstElement* wb, bool offer) {
  GstPromise* pr = gst_promise_new();
  g_signal_emit_by_name(wb, offer ? "create-offer" : "create-answer", nullptr, pr);
  GstWebRTCSessionDescription* desc = nullptr;
  if (gst_promise_wait(pr) == GST_PROMISE_RESULT_REPLIED)
    gst_structure_get(gst_promise_get_reply(pr), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &desc, nullptr);
  gst_promise_unref(pr);
  return desc;
}

void apply(GstElement* wb, const char* signal, GstWebRTCSessionDescription* desc) {
  GstPromise* pr = gst_promise_new();
  g_signal_emit_by_name(wb, signal, desc, pr);
  gst_promise_wait(pr);
  gst_promise_unref(pr);
}

bool wait_open(Peer& p) {
  std::unique_lock lk(p.mu);
  return p.cv.wait_for(lk, kLimit, [&] { return p.open; });
}

}  // namespace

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

std::unique_ptr<BarePair, void (*)(BarePair*)> open_bare_pair() {
  gst_init(nullptr, nullptr);
  std::unique_ptr<BarePair, void (*)(BarePair*)> out(new BarePair, [](BarePair* p) { delete p; });
  BarePair& bp = *out;
  bp.offer.other = &bp.answer;
  bp.answer.other = &bp.offer;
  if (!make(bp.offer, false) || !make(bp.answer, true)) return {nullptr, [](BarePair*) {}};
  g_signal_emit_by_name(bp.offer.wb, "create-data-channel", "bench", nullptr, &bp.offer.ch);
  if (!bp.offer.ch) return {nullptr, [](BarePair*) {}};
  wire(&bp.offer, bp.offer.ch);
  GstWebRTCSessionDescription* offer = describe(bp.offer.wb, true);
  if (!offer) return {nullptr, [](BarePair*) {}};
  apply(bp.offer.wb, "set-local-description", offer);
  apply(bp.answer.wb, "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  GstWebRTCSessionDescription* answer = describe(bp.answer.wb, false);
  if (!answer) return {nullptr, [](BarePair*) {}};
  apply(bp.answer.wb, "set-local-description", answer);
  apply(bp.offer.wb, "set-remote-description", answer);
  gst_webrtc_session_description_free(answer);
  if (!wait_open(bp.offer) || !wait_open(bp.answer)) return {nullptr, [](BarePair*) {}};
  return out;
}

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
      g_object_get(p.offer.ch, "buffered-amount", &buffered, nullptr);
      if (buffered <= kHigh) break;
      if (!p.offer.cv.wait_for(lk, kLimit, [&] { return p.offer.drained; })) return false;
    }
    GBytes* b = g_bytes_new(chunk.data(), chunk.size());
    const gboolean ok = gst_webrtc_data_channel_send_data_full(p.offer.ch, b, nullptr);
    g_bytes_unref(b);
    if (!ok) return false;
  }
  std::unique_lock lk(p.answer.mu);
  return p.answer.cv.wait_for(lk, kLimit, [&] { return p.answer.received - start >= total; });
}

}  // namespace benchwebrtc
