/*
 * Reads and drives webrtcbin's objects through GObject properties and signals, plus one function
 * fetched with dlsym. That lookup runs once per process, and load() and send_data() share its
 * outcome: a function pointer or an error text. The description readers check a value's boxed type
 * by its registered name before they cast it. The candidate reader walks from the ICE transport to
 * its stream and on to the libnice agent, and gives nullopt at the first piece that is absent.
 */
#include "vexo_common/webrtc/webrtcbin.h"

#include <dlfcn.h>
#include <nice/agent.h>

namespace vexo_common::webrtc::bin {
namespace {

// The element links this library; once it is loaded, so is the library.
constexpr const char* kLibrary = "libgstwebrtc-1.0.so.0";
constexpr const char* kPackage = "libgstreamer-plugins-bad1.0-0";
constexpr const char* kSendCall = "gst_webrtc_data_channel_send_data_full";

using SendDataFull = gboolean (*)(GObject*, GBytes*, GError**);

struct Calls {
  SendDataFull send = nullptr;
  std::string error;
};

// The static is initialised once even when threads race here, so a failed load is not retried and
// its text stays for the life of the process. The library handle is kept open on success, because
// the function pointer needs the library to stay mapped.
const Calls& calls() {
  static const Calls c = [] {
    Calls out;
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      out.error = std::string("the WebRTC library ") + kLibrary + " (package " + kPackage +
                  ") could not be loaded: " + (why ? why : "unknown error");
      return out;
    }
    out.send = reinterpret_cast<SendDataFull>(::dlsym(h, kSendCall));
    if (!out.send)
      out.error = std::string("the WebRTC library ") + kLibrary + " has no " + kSendCall + " (GStreamer older than 1.22)";
    return out;
  }();
  return c;
}

GQuark error_domain() { return g_quark_from_static_string("norvalis-webrtcbin"); }

std::string sdp_text(const SessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

// The description a value holds, checked to be the element's boxed type.
const SessionDescription* held_description(const GValue* v) {
  // g_type_from_name() gives 0 until the element has registered its type; until then every value
  // counts as holding no description.
  const GType t = g_type_from_name(kDescriptionBoxedType);
  if (!v || !t || !G_VALUE_HOLDS(v, t)) return nullptr;
  // The value still owns the result, so callers copy the text out before they unset the value.
  return static_cast<const SessionDescription*>(g_value_get_boxed(v));
}

std::string candidate_text(const NiceCandidate* c) {
  gchar addr[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, addr);
  const gchar* proto = nice_candidate_transport_to_string(c->transport);
  const gchar* type = nice_candidate_type_to_string(c->type);
  return std::string(proto ? proto : "udp") + " " + (type ? type : "Unspecified") + " " + addr + ":" +
         std::to_string(nice_address_get_port(&c->addr));
}

}  // namespace

Status load() {
  const Calls& c = calls();
  if (!c.error.empty()) return Err(c.error);
  return Ok();
}

bool send_data(GObject* channel, GBytes* data, GError** error) {
  const Calls& c = calls();
  if (!c.send) {
    g_set_error_literal(error, error_domain(), 0, c.error.c_str());
    return false;
  }
  return c.send(channel, data, error);
}

void close_channel(GObject* channel) { g_signal_emit_by_name(channel, "close"); }

std::optional<std::string> reply_description_text(const GstStructure* reply, const char* field) {
  const SessionDescription* d = reply ? held_description(gst_structure_get_value(reply, field)) : nullptr;
  if (!d) return std::nullopt;
  return sdp_text(d);
}

std::optional<std::string> description_property_text(GstElement* webrtc, const char* property) {
  GValue v = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(webrtc), property, &v);
  std::optional<std::string> out;
  if (const SessionDescription* d = held_description(&v)) out = sdp_text(d);
  // An unknown property leaves v uninitialised, and g_value_unset() must not be called on that.
  if (G_IS_VALUE(&v)) g_value_unset(&v);
  return out;
}

std::optional<std::string> selected_pair_text(GObject* ice_agent, GObject* ice_transport) {
  const GType nice_transport = g_type_from_name("GstWebRTCNiceTransport");
  if (!ice_agent || !ice_transport || !nice_transport || !G_TYPE_CHECK_INSTANCE_TYPE(ice_transport, nice_transport))
    return std::nullopt;
  // g_object_get() hands over a reference for an object property, so the stream and the agent are
  // each unreferenced here after use.
  GObject* stream = nullptr;
  g_object_get(ice_transport, "stream", &stream, nullptr);
  if (!stream) return std::nullopt;
  guint stream_id = 0;
  g_object_get(stream, "stream-id", &stream_id, nullptr);
  g_object_unref(stream);
  // The property's type is checked first because g_object_get() writes through an untyped pointer:
  // a property of another type would be misread as a NiceAgent.
  GParamSpec* agent_property = g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent");
  if (!agent_property || !g_type_is_a(agent_property->value_type, NICE_TYPE_AGENT)) return std::nullopt;
  NiceAgent* agent = nullptr;
  g_object_get(ice_agent, "agent", &agent, nullptr);
  if (!agent) return std::nullopt;
  std::optional<std::string> out;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  // The data channel's transport is the stream's first component, as the
  // element itself asks the agent.
  if (nice_agent_get_selected_pair(agent, stream_id, NICE_COMPONENT_TYPE_RTP, &local, &remote) && local && remote)
    out = "(local) " + candidate_text(local) + " <-> (remote) " + candidate_text(remote);
  g_object_unref(agent);
  return out;
}

}  // namespace vexo_common::webrtc::bin
