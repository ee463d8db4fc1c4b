// The stream's handle on a session: its set-up and close through the runtime,
// the peer's endpoint and candidates, the fragmented sends and reads behind
// their permits, and the Stream transport over it.
#include "vexo_common/webrtc/webrtc_stream.h"

#include <boost/asio/co_spawn.hpp>

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"
#include "vexo_common/webrtc/session.h"
#include "vexo_common/webrtc/signalling.h"

namespace vexo_common::webrtc {

using async_util::run_with_timeout;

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
  auto pair = selected_pair();
  if (!pair) return std::nullopt;
  return pair_text_is_relayed(*pair);
}

std::optional<std::string> WebRtcStream::selected_pair() const {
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
  std::optional<std::string> out;
  GstObject* ice = nullptr;
  g_object_get(s_->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    out = bin::selected_pair_text(G_OBJECT(ice), G_OBJECT(icet));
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
  if (async_util::is_deadline_elapsed(r))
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
    if (async_util::is_deadline_elapsed(waited)) co_return Err(ErrorKind::Timeout, "WebRTC connect timeout");
    co_return waited;
  }
  auto take = [](std::shared_ptr<Session> s) -> Task<Status> {
    co_await s->send_gate.take();
    co_return Ok();
  };
  if (auto g = co_await run_with_timeout(t, take(s)); !g) co_return Err(ErrorKind::Timeout, "WebRTC send gate timeout");
  Permit permit{s, pr};
  auto st = co_await run_with_timeout(t, send_fragments(s, msg, pr));
  if (async_util::is_deadline_elapsed(st)) {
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
      if (s->overrun) {
        s->reassembler = Reassembler();
        co_return Err(ErrorKind::InvalidData, "WebRTC peer sent more than was read");
      }
    } else {
      s->unread.fetch_sub(item->size());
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
  // session is keyed. Per-direction keys (version 1) have nothing to seal
  // here, so a peer that chose them on this channel is refused, as is any
  // version this program does not know.
  Status set_key(secure::SecretKey key, bool, const secure::KeyExchangeTranscript& transcript) override {
    key.wipe();
    if (transcript.chosen_version == 1)
      return Err("key exchange version 1 does not apply to WebRTC");
    if (transcript.chosen_version != 0)
      return Err("unsupported key exchange version " + std::to_string(transcript.chosen_version));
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

std::optional<std::string> selected_pair(stream::Stream& stream) {
  if (stream.kind() != stream::TransportKind::WebRTC) return std::nullopt;
  auto* t = dynamic_cast<WebRtcTransport*>(&stream.transport());
  if (!t) return std::nullopt;
  return t->stream().selected_pair();
}

}  // namespace vexo_common::webrtc
