// Setting a WebRTC session up on the runtime: its certificate, its
// webrtcbin element with the configured ICE servers and the local addresses,
// the element's signals, the offer or answer, and the registry lookup that
// hands out the live session again for an offer already answered.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gst/sdp/sdp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/trim.h"
#include "vexo_common/webrtc/session.h"
#include "vexo_common/webrtc/signalling.h"

namespace vexo_common::webrtc {

namespace {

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

void close_on_open(GObject* ch, gpointer) { bin::close_channel(ch); }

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

}  // namespace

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

Result<std::string> description_sdp(GstElement* webrtc, bool local) {
  auto text = bin::description_property_text(webrtc, local ? "pending-local-description" : "pending-remote-description");
  if (!text) text = bin::description_property_text(webrtc, local ? "current-local-description" : "current-remote-description");
  if (!text) return Err("PeerConnection description is not set");
  return std::move(*text);
}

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

}  // namespace vexo_common::webrtc
