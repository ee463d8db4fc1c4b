// What the streams use of webrtcbin, GStreamer's WebRTC element, declared
// here from GStreamer's documented API so that building needs no WebRTC
// development package (Debian has those headers only in one that brings
// hundreds of megabytes of unrelated libraries).
//
// webrtcbin and its data channels are GObjects driven through properties and
// action signals, so what a build needs of them is the values those carry:
// the enumerations below, and the session description, a boxed type of the
// element's whose public fields are its type and its parsed SDP. The objects
// themselves (data channels, the ICE agent, transports) are plain GObjects
// here. The one call with no signal that does the same, a data channel's send
// that says why it failed, is looked up at run time in the WebRTC library that
// the element links (package libgstreamer-plugins-bad1.0-0).
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <optional>
#include <string>

#include "vexo_common/result.h"

namespace vexo_common::webrtc::bin {

// A data channel's "ready-state".
enum class ChannelState : gint { Connecting = 1, Open = 2, Closing = 3, Closed = 4 };
// The element's "ice-gathering-state".
enum class GatheringState : gint { New = 0, Gathering = 1, Complete = 2 };
// The element's "connection-state".
enum class PeerState : gint { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
// The element's "bundle-policy".
enum class BundlePolicy : gint { None = 0, Balanced = 1, MaxCompat = 2, MaxBundle = 3 };
// The element's "ice-transport-policy".
enum class IceTransportPolicy : gint { All = 0, Relay = 1 };
// The type of a session description.
enum class DescriptionType : gint { Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };

// The element's GType names of these, as it registers them.
inline constexpr const char* kChannelStateType = "GstWebRTCDataChannelState";
inline constexpr const char* kGatheringStateType = "GstWebRTCICEGatheringState";
inline constexpr const char* kPeerStateType = "GstWebRTCPeerConnectionState";
inline constexpr const char* kBundlePolicyType = "GstWebRTCBundlePolicy";
inline constexpr const char* kIceTransportPolicyType = "GstWebRTCICETransportPolicy";
inline constexpr const char* kDescriptionTypeType = "GstWebRTCSDPType";
inline constexpr const char* kDescriptionBoxedType = "GstWebRTCSessionDescription";

// A session description as the element's signals take it. Passed to
// "set-local-description" or "set-remote-description", it is copied by the
// signal: the caller keeps ownership of it and of its SDP.
struct SessionDescription {
  DescriptionType type;
  GstSDPMessage* sdp;
};

// Resolves the call looked up at run time; the error names the library and
// its package. The first send does this too.
Status load();

// An enumeration property's value.
template <class E>
E get_enum(gpointer object, const char* property) {
  gint v = 0;
  g_object_get(object, property, &v, nullptr);
  return static_cast<E>(v);
}

// Sends a binary message on a data channel. False, with *error set (when
// error is not null), when the channel refused it or the call is missing.
bool send_data(GObject* channel, GBytes* data, GError** error);

// Closes a data channel: the peer sees it close.
void close_channel(GObject* channel);

// The SDP text of the session description that a promise's reply holds in
// field (the reply of "create-offer" or "create-answer"); nullopt when the
// field holds none.
std::optional<std::string> reply_description_text(const GstStructure* reply, const char* field);

// The SDP text of one of the element's description properties
// ("pending-local-description", "current-remote-description", ...); nullopt
// when that description is not set.
std::optional<std::string> description_property_text(GstElement* webrtc, const char* property);

// The candidate pair that the ICE agent ("ice-agent") selected for an ICE
// transport, as "(local) udp host 10.0.0.1:5000 <-> (remote) udp relay
// 192.0.2.7:3478"; nullopt when none is selected yet or the transport is not
// libnice's.
std::optional<std::string> selected_pair_text(GObject* ice_agent, GObject* ice_transport);

}  // namespace vexo_common::webrtc::bin
