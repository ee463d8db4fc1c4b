#include "vexo_common/webrtc/webrtc_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/thread.h"
#include "vexo_common/machine_time.h"
#include "vexo_common/notify.h"
#include "vexo_common/trim.h"
#include "vexo_common/webrtc/fragments.h"
#include "vexo_common/webrtc/signalling.h"
#include "vexo_common/webrtc/webrtcbin.h"
#include "vexo_common/clock.h"

namespace vexo_common::webrtc {
namespace {

constexpr const char* kWebrtcStreamTarget = "vexo_common::webrtc";
namespace asio = boost::asio;
using async_util::run_with_timeout;

// One permit, taken and given back across threads.
class Gate {
 public:
  bool try_take() {
    std::lock_guard lk(mu_);
    if (!free_) return false;
    free_ = false;
    return true;
  }
  Task<void> take() {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      auto w = n_.register_waiter(ex);
      if (try_take()) co_return;
      co_await w.wait();
    }
  }
  void give() {
    {
      std::lock_guard lk(mu_);
      free_ = true;
    }
    n_.notify_waiters();
  }
  bool is_free() {
    std::lock_guard lk(mu_);
    return free_;
  }

 private:
  std::mutex mu_;
  bool free_ = true;
  Notify n_;
};

// A self-signed P-256 certificate and its key, in PEM, for one connection's
// DTLS: each connection gets its own, so each has its own fingerprint.
std::string make_certificate_pem() {
  std::string out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key && cert) {
    X509_set_version(cert, 2);
    unsigned char serial[8];
    g_random_set_seed(g_random_int());
    for (auto& b : serial) b = static_cast<unsigned char>(g_random_int_range(0, 256));
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("norvalis"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) > 0) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert);
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long len = BIO_get_mem_data(bio, &data);
      out.assign(data, static_cast<std::size_t>(len));
      BIO_free(bio);
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The WebRTC streams' loop and its two threads. At a normal exit the loop
// stops and the threads are joined; the loop itself is kept (never freed), as
// a stream that outlives this may still post to it.
struct RuntimeHolder {
  asio::io_context& io = *new asio::io_context(2);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<vexo_common::Thread> threads;
  bool ok = false;
  ~RuntimeHolder() {
    guard.reset();
    io.stop();
    threads.clear();
  }
  RuntimeHolder() {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      NV_WARN(kWebrtcStreamTarget, "GStreamer could not start: {}", err ? err->message : "unknown");
      if (err) g_error_free(err);
      return;
    }
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) {
      NV_WARN(kWebrtcStreamTarget, "webrtcbin is not available");
      return;
    }
    gst_object_unref(f);
    if (Status st = bin::load(); !st) {
      NV_WARN(kWebrtcStreamTarget, "WebRTC is not available: {}", st.err().text);
      return;
    }
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back("webrtc-io", [this] { io.run(); });
    ok = true;
  }
};

}  // namespace

asio::io_context* WEBRTC_RUNTIME() {
  static RuntimeHolder holder;
  return holder.ok ? &holder.io : nullptr;
}

std::vector<std::string> gather_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      const std::uint8_t* b = s6->sin6_addr.s6_addr;
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // fe80::/10
      inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

struct Session : std::enable_shared_from_this<Session> {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  bool offering = true;
  bool relay_only = false;
  std::string key;
  std::string registry_key;
  std::string local_endpoint;
  std::string certificate;

  std::mutex mu;  // channel, state
  GObject* channel = nullptr;
  ConnState state = ConnState::Connecting;
  std::string reason;
  Notify state_changed;
  Notify drained;

  std::atomic<bool> channel_accepted{false};
  std::atomic<bool> disconnected{false};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> close_started{false};
  std::atomic<std::size_t> max_message{stream::kDefaultMaxFrameSize};
  std::atomic<std::uint64_t> users{0};
  std::atomic<bool> keep{false};
  std::atomic<bool> keyed{false};
  // The peer announced the heartbeat; the heartbeat was started.
  std::atomic<bool> heartbeat{false};
  std::atomic<bool> beating{false};
  // Every byte that arrived on the channel, and the machine time (in
  // nanoseconds) of the last arrival.
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::int64_t> last_heard{0};

  Channel<Bytes> inbox;
  Channel<std::string> candidates;
  Gate send_gate;
  Gate recv_gate;
  Reassembler reassembler;

  ~Session() {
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

  void publish(ConnState s, std::string why = {}) {
    {
      std::lock_guard lk(mu);
      if (state == ConnState::Closed) return;
      state = s;
      reason = std::move(why);
    }
    state_changed.notify_waiters();
    drained.notify_waiters();
  }
  std::pair<ConnState, std::string> current() {
    std::lock_guard lk(mu);
    return {state, reason};
  }
  GObject* channel_ref() {
    std::lock_guard lk(mu);
    return channel ? G_OBJECT(g_object_ref(channel)) : nullptr;
  }
};

// One handle the set-up gave out (shared by its copies).
struct Lease {
  explicit Lease(std::shared_ptr<Session> session) : s(std::move(session)) { s->users.fetch_add(1); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  std::shared_ptr<Session> s;
};

namespace {

// Process-wide and never destroyed: background closes may still run while
// the process exits.
std::mutex& g_registry_mu = *new std::mutex;
std::map<std::string, std::shared_ptr<Session>>& g_registry = *new std::map<std::string, std::shared_ptr<Session>>;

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

// Runs on the runtime: ends the channel (the peer sees it close), stops the
// pipeline and marks the session closed.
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
  }
  if (s->pipeline) {
    unblock_sctp_sends(s->webrtc);
    gst_element_set_state(s->pipeline, GST_STATE_NULL);
  }
  s->publish(ConnState::Closed, "closed");
  s->inbox.close();
  s->candidates.close();
  remove_keys_of(s.get());
}

void spawn_close(const std::shared_ptr<Session>& s, Gate* release = nullptr) {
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

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Session>*>(data); }

std::int64_t machine_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(machine_now().time_since_epoch()).count();
}

void note_arrival(Session& s, std::size_t n) {
  s.bytes_received.fetch_add(n);
  s.last_heard = machine_ns();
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

// The channel is open: publishes Connected and, when the peer announced it,
// starts the heartbeat (once).
void channel_open(const std::shared_ptr<Session>& s) {
  s->publish(ConnState::Connected);
  if (!s->heartbeat || s->beating.exchange(true)) return;
  s->last_heard = machine_ns();
  asio::co_spawn(beat_context(), heartbeat_loop(s), asio::detached);
}

std::weak_ptr<Session>* weak_of(const std::shared_ptr<Session>& s) { return new std::weak_ptr<Session>(s); }

void on_message_data(GObject*, GBytes* data, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(data ? g_bytes_get_data(data, &n) : nullptr);
  note_arrival(*s, n);
  if (n == 1 && p[0] == HEARTBEAT && s->heartbeat) return;  // nothing to read
  s->inbox.send(Bytes(p, p + n));
}

void on_message_string(GObject*, const gchar* text, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  const std::string_view t = text ? text : "";
  note_arrival(*s, t.size());
  s->inbox.send(Bytes(t.begin(), t.end()));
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

void close_on_open(GObject* ch, gpointer) { bin::close_channel(ch); }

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

void on_data_channel(GstElement*, GObject* ch, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  gboolean ordered = TRUE;
  gint retransmits = -1, lifetime = -1;
  gchar* label = nullptr;
  g_object_get(ch, "ordered", &ordered, "max-retransmits", &retransmits, "max-packet-lifetime", &lifetime, "label",
               &label, nullptr);
  const std::string name = label ? label : "";
  g_free(label);
  if (!ordered || retransmits != -1 || lifetime != -1) {
    NV_WARN(kWebrtcStreamTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", name);
    g_signal_connect(ch, "on-open", G_CALLBACK(close_on_open), nullptr);
    return;
  }
  if (s->channel_accepted.exchange(true)) {
    NV_WARN(kWebrtcStreamTarget, "Ignoring extra WebRTC data channel {}", name);
    g_signal_connect(ch, "on-open", G_CALLBACK(close_on_open), nullptr);
    return;
  }
  NV_DEBUG(kWebrtcStreamTarget, "Remote data channel {} ready", name);
  {
    std::lock_guard lk(s->mu);
    if (s->channel) g_object_unref(s->channel);
    s->channel = G_OBJECT(g_object_ref(ch));
  }
  wire_channel(s, ch);
  if (bin::get_enum<bin::ChannelState>(ch, "ready-state") == bin::ChannelState::Open) channel_open(s);
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s || !candidate || !*candidate) return;
  s->candidates.send(candidate_to_json(candidate));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  if (bin::get_enum<bin::GatheringState>(webrtc, "ice-gathering-state") == bin::GatheringState::Complete)
    s->candidates.close();
}

const char* pc_state_name(bin::PeerState st) {
  switch (st) {
    case bin::PeerState::New:
      return "new";
    case bin::PeerState::Connecting:
      return "connecting";
    case bin::PeerState::Connected:
      return "connected";
    case bin::PeerState::Disconnected:
      return "disconnected";
    case bin::PeerState::Failed:
      return "failed";
    case bin::PeerState::Closed:
      return "closed";
  }
  return "Unspecified";
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  const auto st = bin::get_enum<bin::PeerState>(webrtc, "connection-state");
  const std::string name = pc_state_name(st);
  NV_DEBUG(kWebrtcStreamTarget, "WebRTC session peer connection state: {}", name);
  if (st == bin::PeerState::Disconnected) s->disconnected = true;
  if (st == bin::PeerState::Connected) s->disconnected = false;
  if (st != bin::PeerState::Failed && st != bin::PeerState::Closed) return;
  s->publish(ConnState::Closed, name);
  NV_DEBUG(kWebrtcStreamTarget, "WebRTC session closing due to {}", name);
  // The rest is done off the stack's thread.
  spawn_close(s);
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer user) {
  auto s = static_cast<std::weak_ptr<Session>*>(user)->lock();
  if (!s) return;
  const gchar* type = G_OBJECT_TYPE_NAME(element);
  if (g_str_equal(type, "GstDtlsSrtpDec") || g_str_equal(type, "GstDtlsDec")) {
    if (!s->certificate.empty()) g_object_set(element, "pem", s->certificate.c_str(), nullptr);
  } else if (g_str_equal(type, "GstNiceSrc")) {
    GObject* agent = nullptr;
    g_object_get(element, "agent", &agent, nullptr);
    if (agent) {
      // Keep-alives that expect an answer, so that a peer that vanished
      // fails the connection instead of leaving it up.
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
  }
}

// Waits for a promise answered by webrtcbin; the reply structure or the
// stack's error.
Result<const GstStructure*> wait_promise(GstPromise* p, const char* what) {
  const GstPromiseResult r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) return Err(std::string(what) + " was not answered");
  const GstStructure* reply = gst_promise_get_reply(p);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* e = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
    std::string text = std::string(what) + ": " + (e ? e->message : "failed");
    if (e) g_error_free(e);
    return Err(text);
  }
  return reply;
}

Status set_description(GstElement* webrtc, const char* signal, bin::DescriptionType type, const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return Err("SDP parse error");
  bin::SessionDescription desc{type, msg};
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, &desc, p);
  auto r = wait_promise(p, signal);
  gst_promise_unref(p);
  gst_sdp_message_free(msg);
  if (!r) return r.err();
  return Ok();
}

Result<std::string> create_sdp(GstElement* webrtc, bool offer) {
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
  auto r = wait_promise(p, offer ? "create-offer" : "create-answer");
  std::string text;
  if (r) text = bin::reply_description_text(*r, offer ? "offer" : "answer").value_or("");
  gst_promise_unref(p);
  if (!r) return r.err();
  if (text.empty()) return Err(offer ? "create-offer gave no offer" : "create-answer gave no answer");
  return text;
}

Result<std::string> description_sdp(GstElement* webrtc, bool local) {
  auto text = bin::description_property_text(webrtc, local ? "pending-local-description" : "pending-remote-description");
  if (!text) text = bin::description_property_text(webrtc, local ? "current-local-description" : "current-remote-description");
  if (!text) return Err("PeerConnection description is not set");
  return std::move(*text);
}

// The whole set-up of a new session, on the runtime. Blocking waits on
// webrtcbin's promises are fine here: webrtcbin answers them on its own
// threads.
Result<std::shared_ptr<Session>> build_session(bool offering, bool relay_only, bool endpoint_given,
                                               const Description* remote, const std::string& remote_fp,
                                               bool peer_heartbeat) {
  (void)endpoint_given;  // webrtcbin has no limit on binding requests per pair
  auto s = std::make_shared<Session>();
  s->offering = offering;
  s->relay_only = relay_only;
  s->heartbeat = peer_heartbeat;
  s->certificate = make_certificate_pem();
  s->pipeline = gst_pipeline_new(nullptr);
  s->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!s->pipeline || !s->webrtc) return Err("could not create the WebRTC peer connection");
  gst_bin_add(GST_BIN(s->pipeline), s->webrtc);
  g_object_set(s->webrtc, "bundle-policy", static_cast<gint>(bin::BundlePolicy::MaxBundle), "ice-transport-policy",
               static_cast<gint>(relay_only ? bin::IceTransportPolicy::Relay : bin::IceTransportPolicy::All), nullptr);

  const std::string option = config::Config::get_option("ice-servers");
  if (!trim_view(option).empty()) {
    bool stun_set = false;
    for (const auto& server : parse_ice_servers(option)) {
      const auto colon = server.url.find(':');
      const std::string scheme = server.url.substr(0, colon);
      const std::string hostport = server.url.substr(colon + 1);
      if ((scheme == "stun" || scheme == "stuns") && !stun_set) {
        // webrtcbin takes one STUN server.
        g_object_set(s->webrtc, "stun-server", ("stun://" + hostport).c_str(), nullptr);
        stun_set = true;
      } else if (scheme == "turn" || scheme == "turns") {
        // webrtcbin decodes the user and the password again.
        const auto pct = [](const std::string& t) { return boost::urls::encode(t, boost::urls::unreserved_chars); };
        const std::string url = scheme + "://" + pct(server.username) + ":" + pct(server.credential) + "@" + hostport;
        gboolean ok = FALSE;
        g_signal_emit_by_name(s->webrtc, "add-turn-server", url.c_str(), &ok);
        if (!ok) NV_WARN(kWebrtcStreamTarget, "TURN server {} was refused", hostport);
      }
    }
  }

  GstObject* ice = nullptr;
  g_object_get(s->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    for (const auto& addr : gather_addresses()) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
    }
    gst_object_unref(ice);
  }

  g_signal_connect_data(s->webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added), weak_of(s), free_weak,
                        GConnectFlags{});
  g_signal_connect_data(s->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), weak_of(s), free_weak,
                        GConnectFlags{});
  g_signal_connect_data(s->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), weak_of(s),
                        free_weak, GConnectFlags{});
  g_signal_connect_data(s->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), weak_of(s),
                        free_weak, GConnectFlags{});
  if (!offering)
    g_signal_connect_data(s->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), weak_of(s), free_weak,
                          GConnectFlags{});

  if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Err("could not start the WebRTC peer connection");

  auto fail = [&s](Err e) -> Result<std::shared_ptr<Session>> {
    close_now(s);
    return e;
  };
  if (offering) {
    GObject* ch = nullptr;
    g_signal_emit_by_name(s->webrtc, "create-data-channel", "bootstrap", nullptr, &ch);
    if (!ch) return fail(Err("could not create the data channel bootstrap"));
    {
      std::lock_guard lk(s->mu);
      s->channel = ch;
    }
    wire_channel(s, ch);
    auto sdp = create_sdp(s->webrtc, true);
    if (!sdp) return fail(sdp.err());
    s->local_endpoint = to_webrtc_endpoint({SdpType::Offer, *sdp}, relay_only, true);
    if (Status st = set_description(s->webrtc, "set-local-description", bin::DescriptionType::Offer, *sdp); !st)
      return fail(st.err());
    NV_DEBUG(kWebrtcStreamTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp->size(), s->local_endpoint.size());
    auto fp = fingerprint_from_sdp(*sdp);
    if (!fp) return fail(fp.err());
    s->key = *fp;
    NV_DEBUG(kWebrtcStreamTarget, "Start webrtc with local key: {}", s->key);
  } else {
    if (Status st = set_description(s->webrtc, "set-remote-description", bin::DescriptionType::Offer, remote->sdp); !st)
      return fail(st.err());
    auto sdp = create_sdp(s->webrtc, false);
    if (!sdp) return fail(sdp.err());
    s->local_endpoint = to_webrtc_endpoint({SdpType::Answer, *sdp}, relay_only, true);
    if (Status st = set_description(s->webrtc, "set-local-description", bin::DescriptionType::Answer, *sdp); !st)
      return fail(st.err());
    NV_DEBUG(kWebrtcStreamTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote->sdp.size(),
             s->local_endpoint.size());
    s->key = remote_fp;
    NV_DEBUG(kWebrtcStreamTarget, "Start webrtc with remote key: {}", s->key);
  }
  if (s->local_endpoint.size() > kEndpointUdpBudget)
    NV_WARN(kWebrtcStreamTarget, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
            s->local_endpoint.size(), kEndpointUdpBudget);
  return s;
}

bool reusable(const Session& s, bool relay_only) {
  return s.relay_only == relay_only && !s.abandoned && !s.disconnected &&
         const_cast<Session&>(s).current().first != ConnState::Closed;
}

struct SetupOutcome {
  std::shared_ptr<Session> session;
  bool reused = false;
};

Result<SetupOutcome> run_setup(const std::string& endpoint, bool relay_only) {
  NV_DEBUG(kWebrtcStreamTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::string remote_text;
  if (!endpoint.empty()) {
    auto t = decode_webrtc_endpoint(endpoint);
    if (!t) return t.err();
    remote_text = std::move(*t);
  }
  std::optional<Description> remote;
  std::string remote_fp;
  if (!remote_text.empty()) {
    auto d = read_description(remote_text);
    if (!d) return d.err();
    auto fp = fingerprint_from_sdp(d->sdp);
    if (!fp) return fp.err();
    remote = std::move(*d);
    remote_fp = std::move(*fp);
    std::lock_guard lk(g_registry_mu);
    if (auto it = g_registry.find("answer:" + remote_fp); it != g_registry.end()) {
      if (reusable(*it->second, relay_only)) {
        NV_DEBUG(kWebrtcStreamTarget, "Start webrtc with cached peer");
        return SetupOutcome{it->second, true};
      }
      NV_DEBUG(kWebrtcStreamTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second->relay_only, relay_only);
    }
  }
  auto built = build_session(!remote, relay_only, !endpoint.empty(), remote ? &*remote : nullptr, remote_fp,
                             remote && announces_heartbeat(remote_text));
  if (!built) return built.err();
  auto s = std::move(*built);
  s->registry_key = (remote ? "answer:" : "offer:") + s->key;
  std::shared_ptr<Session> loser;
  SetupOutcome out{s, false};
  {
    std::lock_guard lk(g_registry_mu);
    auto it = g_registry.find(s->registry_key);
    if (it != g_registry.end() && remote && reusable(*it->second, relay_only)) {
      // The same offer was set up meanwhile; the first one stays.
      loser = s;
      out = SetupOutcome{it->second, true};
    } else {
      g_registry[s->registry_key] = s;
    }
  }
  if (loser) spawn_close(loser);
  return out;
}

}  // namespace

Lease::~Lease() {
  if (s->users.fetch_sub(1) == 1 && !s->keep) {
    s->abandoned = true;
    spawn_close(s);
  }
}

WebRtcStream::WebRtcStream(std::shared_ptr<Session> s, std::shared_ptr<Lease> l, std::uint64_t send_timeout_ms)
    : s_(std::move(s)), lease_(std::move(l)), send_timeout_ms_(send_timeout_ms) {}

Task<Result<WebRtcStream>> WebRtcStream::create(std::string endpoint, std::uint64_t send_timeout_ms, bool relay_only) {
  auto* rt = WEBRTC_RUNTIME();
  if (!rt) co_return Err("WebRTC I/O runtime unavailable");
  // (an optional: what crosses co_spawn must be default-constructible)
  auto task = [](std::string ep, bool relay) -> Task<std::optional<Result<SetupOutcome>>> {
    co_return run_setup(ep, relay);
  };
  std::optional<Result<SetupOutcome>> done;
  try {
    done = co_await asio::co_spawn(*rt, task(std::move(endpoint), relay_only), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Err(std::string("WebRTC setup task failed: ") + e.what());
  }
  auto& r = *done;
  if (!r) co_return r.err();
  auto s = r->session;
  WebRtcStream out(s, std::make_shared<Lease>(s), send_timeout_ms);
  out.reused_ = r->reused;
  co_return out;
}

bool WebRtcStream::reused() const { return reused_; }
const std::string& WebRtcStream::local_endpoint() const { return s_->local_endpoint; }
const std::string& WebRtcStream::key() const { return s_->key; }
bool WebRtcStream::relay_only() const { return s_->relay_only; }
Channel<std::string>& WebRtcStream::local_candidates() const { return s_->candidates; }
ConnState WebRtcStream::state() const { return s_->current().first; }
std::uint64_t WebRtcStream::bytes_received() const { return s_->bytes_received; }
bool WebRtcStream::heartbeat() const { return s_->heartbeat; }
bool WebRtcStream::peer_lost() const {
  const auto [state, reason] = s_->current();
  return state == ConnState::Closed && reason == "failed";
}
void WebRtcStream::set_max_message_size(std::size_t n) const { s_->max_message = n; }
std::size_t WebRtcStream::max_message_size() const { return s_->max_message; }
void WebRtcStream::reset_message_limits() const { s_->max_message = kMaxMessageSize; }
void WebRtcStream::keep() const { s_->keep = true; }
void WebRtcStream::spawn_close() const { webrtc::spawn_close(s_); }
bool WebRtcStream::send_gate_free() const { return s_->send_gate.is_free(); }

std::size_t WebRtcStream::registered_sessions() {
  std::lock_guard lk(g_registry_mu);
  return g_registry.size();
}

Task<void> WebRtcStream::close() const {
  auto* rt = WEBRTC_RUNTIME();
  if (!rt) co_return;
  auto s = s_;
  auto task = [](std::shared_ptr<Session> s) -> Task<void> {
    close_now(s);
    co_return;
  };
  co_await asio::co_spawn(*rt, task(std::move(s)), asio::use_awaitable);
}

Task<Status> WebRtcStream::set_remote_endpoint(std::string endpoint) const {
  auto text = decode_webrtc_endpoint(endpoint);
  if (!text) co_return text.err();
  NV_DEBUG(kWebrtcStreamTarget, "WebRTC set remote sdp ({} bytes)", text->size());
  auto d = read_description(*text);
  if (!d) co_return d.err();
  // Known before the channel can open, which starts the heartbeat.
  s_->heartbeat = announces_heartbeat(*text);
  auto* rt = WEBRTC_RUNTIME();
  if (!rt) co_return Err("WebRTC I/O runtime unavailable");
  const bin::DescriptionType type = d->type == SdpType::Answer     ? bin::DescriptionType::Answer
                                    : d->type == SdpType::Pranswer ? bin::DescriptionType::Pranswer
                                    : d->type == SdpType::Offer    ? bin::DescriptionType::Offer
                                                                   : bin::DescriptionType::Rollback;
  auto task = [](std::shared_ptr<Session> s, bin::DescriptionType t, std::string sdp) -> Task<std::optional<Status>> {
    co_return set_description(s->webrtc, "set-remote-description", t, sdp);
  };
  co_return *co_await asio::co_spawn(*rt, task(s_, type, std::move(d->sdp)), asio::use_awaitable);
}

Task<Status> WebRtcStream::add_remote_ice_candidate(std::string candidate) const {
  if (candidate.empty()) co_return Ok();
  auto c = candidate_from_json(candidate);
  if (!c) co_return c.err();
  std::string_view line = *c;
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) == "candidate:") line.remove_prefix(10);
  if (line.empty()) co_return Ok();  // the end of the peer's candidates
  // foundation component transport priority address port typ type ...
  std::vector<std::string_view> words;
  for (std::size_t p = 0; p < line.size();) {
    auto e = line.find(' ', p);
    words.push_back(line.substr(p, e == std::string_view::npos ? line.npos : e - p));
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  if (words.size() < 8 || words[6] != "typ") co_return Err(ErrorKind::InvalidData, "invalid ICE candidate: " + *c);
  // Multicast-DNS names are not resolved: such a candidate is ignored.
  if (words[4].size() > 6 && words[4].substr(words[4].size() - 6) == ".local") co_return Ok();
  if (!description_sdp(s_->webrtc, false)) co_return Err("remote description is not set");
  g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", 0u, ("candidate:" + std::string(line)).c_str());
  co_return Ok();
}

Result<std::string> WebRtcStream::fingerprint(bool local) const {
  auto sdp = description_sdp(s_->webrtc, local);
  if (!sdp) return sdp.err();
  return fingerprint_from_sdp(*sdp);
}

std::optional<bool> WebRtcStream::is_relayed() const {
  if (s_->relay_only) return true;
  GstObject* sctp = nullptr;
  g_object_get(s_->webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return std::nullopt;
  GstObject* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  gst_object_unref(sctp);
  if (!dtls) return std::nullopt;
  GstObject* icet = nullptr;
  g_object_get(dtls, "transport", &icet, nullptr);
  gst_object_unref(dtls);
  if (!icet) return std::nullopt;
  std::optional<bool> out;
  GstObject* ice = nullptr;
  g_object_get(s_->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (auto pair = bin::selected_pair_text(G_OBJECT(ice), G_OBJECT(icet))) out = pair_text_is_relayed(*pair);
    gst_object_unref(ice);
  }
  gst_object_unref(icet);
  return out;
}

namespace {

Task<Status> wait_conn_state(std::shared_ptr<Session> s) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto w = s->state_changed.register_waiter(ex);
    auto [st, why] = s->current();
    if (st == ConnState::Connected) co_return Ok();
    if (st == ConnState::Closed) co_return Err(ErrorKind::Closed, "WebRTC connection closed: " + why);
    co_await w.wait();
  }
}

struct Progress {
  bool written = false;
};

Task<Status> send_fragments(std::shared_ptr<Session> s, std::shared_ptr<Bytes> msg, std::shared_ptr<Progress> pr) {
  if (msg->size() > kMaxMessageSize) co_return Err(ErrorKind::InvalidInput, "Overflow");
  if (Status st = co_await wait_conn_state(s); !st) co_return st;
  GObject* ch = s->channel_ref();
  if (!ch) co_return Err("WebRTC data channel unavailable");
  struct Unref {
    GObject* c;
    ~Unref() { g_object_unref(c); }
  } unref{ch};
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = fragment_count(msg->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Keep the channel's own buffer bounded: wait for it to drain.
    while (true) {
      auto w = s->drained.register_waiter(ex);
      guint64 buffered = 0;
      g_object_get(ch, "buffered-amount", &buffered, nullptr);
      if (buffered <= kBufferedHigh) break;
      if (auto [st, why] = s->current(); st == ConnState::Closed)
        co_return Err(ErrorKind::Closed, "WebRTC connection closed: " + why);
      co_await w.wait();
    }
    Bytes frag = make_fragment(*msg, i);
    GBytes* gb = g_bytes_new(frag.data(), frag.size());
    GError* err = nullptr;
    const bool ok = bin::send_data(ch, gb, &err);
    g_bytes_unref(gb);
    if (!ok) {
      std::string text = err ? err->message : "data channel send failed";
      if (err) g_error_free(err);
      co_return Err(ErrorKind::Closed, text);
    }
    pr->written = true;
  }
  co_return Ok();
}

// The send gate's permit: back at once, or after a background close when
// part of a message may be on the channel (whatever ends the send, its
// cancellation included).
struct Permit {
  std::shared_ptr<Session> s;
  std::shared_ptr<Progress> pr;
  bool held = true;
  void finish(bool close_first) {
    if (!held) return;
    held = false;
    if (close_first)
      spawn_close(s, &s->send_gate);
    else
      s->send_gate.give();
  }
  ~Permit() { finish(pr->written); }
};

}  // namespace

Task<Status> WebRtcStream::wait_connected(std::uint64_t ms) const {
  if (ms == 0) co_return co_await wait_conn_state(s_);
  auto r = co_await run_with_timeout(ms, wait_conn_state(s_));
  if (!r && r.is(ErrorKind::Timeout) && r.err().text == async_util::kDeadlineElapsed)
    co_return Err(ErrorKind::Timeout, "WebRTC wait_connected timeout");
  co_return r;
}

Task<Status> WebRtcStream::send(Bytes message) const {
  auto s = s_;
  auto msg = std::make_shared<Bytes>(std::move(message));
  auto pr = std::make_shared<Progress>();
  const std::uint64_t t = send_timeout_ms_;
  if (t == 0) {
    co_await s->send_gate.take();
    Permit permit{s, pr};
    Status st = co_await send_fragments(s, msg, pr);
    permit.finish(!st && pr->written);
    co_return st;
  }
  auto waited = co_await run_with_timeout(t, wait_conn_state(s));
  if (!waited) {
    if (waited.err().text == async_util::kDeadlineElapsed) co_return Err(ErrorKind::Timeout, "WebRTC connect timeout");
    co_return waited;
  }
  auto take = [](std::shared_ptr<Session> s) -> Task<Status> {
    co_await s->send_gate.take();
    co_return Ok();
  };
  if (auto g = co_await run_with_timeout(t, take(s)); !g) co_return Err(ErrorKind::Timeout, "WebRTC send gate timeout");
  Permit permit{s, pr};
  auto st = co_await run_with_timeout(t, send_fragments(s, msg, pr));
  if (!st && st.err().text == async_util::kDeadlineElapsed) {
    permit.finish(true);
    co_return Err(ErrorKind::Timeout, "WebRTC send timeout");
  }
  permit.finish(!st && pr->written);
  co_return st;
}

Task<Result<std::optional<Bytes>>> WebRtcStream::next() const {
  auto s = s_;
  if (Status st = co_await wait_conn_state(s); !st) {
    webrtc::spawn_close(s);
    co_return Err(ErrorKind::Other, st.err().text);
  }
  co_await s->recv_gate.take();
  struct Give {
    Session* s;
    ~Give() { s->recv_gate.give(); }
  } give{s.get()};
  while (true) {
    auto item = co_await s->inbox.receive();
    if (!item) {
      // A read that lost a select took nothing: the stream goes on.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Err(ErrorKind::Other, "WebRTC read cancelled");
    }
    if (!item || item->empty()) {
      NV_DEBUG(kWebrtcStreamTarget, "WebRTC data channel ended (reset or empty message)");
      s->reassembler = Reassembler();
      webrtc::spawn_close(s);
      co_return std::optional<Bytes>();
    }
    auto r = s->reassembler.feed(std::move(*item), s->max_message);
    if (!r) {
      webrtc::spawn_close(s);
      co_return r.err();
    }
    if (*r) co_return std::move(*r);
  }
}

namespace {

class WebRtcTransport final : public stream::Transport {
 public:
  explicit WebRtcTransport(WebRtcStream s) : s_(std::move(s)) {}
  stream::TransportKind kind() const override { return stream::TransportKind::WebRTC; }
  Task<Status> send(Bytes bytes) override { return s_.send(std::move(bytes)); }
  Task<Status> send_raw(Bytes bytes) override { return s_.send(std::move(bytes)); }
  Task<Result<std::optional<Bytes>>> next() override { return s_.next(); }
  // DTLS already protects the channel: the stream only remembers that the
  // session is keyed.
  Status set_key(secure::SecretKey, bool, const secure::KeyExchangeTranscript&) override {
    keyed_ = true;
    return Ok();
  }
  void set_raw() override { keyed_ = false; }
  bool is_secured() const override { return keyed_; }
  void set_send_timeout(std::uint64_t ms) override { s_.set_send_timeout(ms); }
  void set_max_frame_size(std::size_t n) override { s_.set_max_message_size(n); }
  std::size_t max_frame_size() const override { return s_.max_message_size(); }
  void reset_message_limits() override { s_.reset_message_limits(); }
  Task<std::optional<std::string>> local_fingerprint(bool local) override {
    auto f = s_.fingerprint(local);
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
  }
  Result<SocketAddr> local_addr() const override { return Err("a WebRTC stream has no socket address"); }
  Result<SocketAddr> peer_addr() const override { return Err("a WebRTC stream has no socket address"); }
  void close() override { s_.spawn_close(); }
  const WebRtcStream& stream() const { return s_; }

 private:
  WebRtcStream s_;
  bool keyed_ = false;
};

}  // namespace

std::unique_ptr<stream::Transport> WebRtcStream::into_transport() const {
  return std::make_unique<WebRtcTransport>(*this);
}

std::optional<ReceiveCounter> receive_counter(stream::Stream& stream) {
  if (stream.kind() != stream::TransportKind::WebRTC) return std::nullopt;
  auto* t = dynamic_cast<WebRtcTransport*>(&stream.transport());
  if (!t) return std::nullopt;
  const WebRtcStream& s = t->stream();
  return ReceiveCounter{s.bytes_received(), s.heartbeat(), s.peer_lost()};
}

}  // namespace vexo_common::webrtc
