// Log text of messages: the debug form, masking of credentials in both forms,
// the peer schema's descriptors and the routing of the runtime's own log.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/protos/log_text.h"
#include "base/protos/messages.h"
#include "vexo_common/log.h"

namespace {

namespace protos = base::protos;
namespace pb = google::protobuf;

constexpr const char* kBookkeeping = "special_fields: { unknown_fields: [], cached_size: 0 }";

TEST(CodecLogText, PrintsEveryFieldUnionsAndNestedMessages) {
  jqb::RendezvousMessage empty;
  EXPECT_EQ(protos::debug_text(empty), std::string("RendezvousMessage { union: None, ") + kBookkeeping + " }");

  jqb::RendezvousMessage nat;
  nat.mutable_test_nat_request()->set_serial(3);
  EXPECT_EQ(protos::debug_text(nat),
            std::string("RendezvousMessage { union: Some(TestNatRequest(TestNatRequest { serial: 3, ") +
                kBookkeeping + " })), " + kBookkeeping + " }");

  jqb::PunchHoleRequest defaults;
  EXPECT_EQ(protos::debug_text(defaults),
            std::string("PunchHoleRequest { id: \"\", nat_type: UNKNOWN_NAT, licence_key: \"\", "
                        "conn_type: DEFAULT_CONN, token: \"\", version: \"\", udp_port: 0, "
                        "force_relay: false, upnp_port: 0, socket_addr_v6: b\"\", switch_code: \"\", "
                        "webrtc_sdp_offer: \"\", ") +
                kBookkeeping + " }");

  jqb::TestNatResponse response;
  EXPECT_NE(protos::debug_text(response).find("cu: MessageField(None)"), std::string::npos);
  response.mutable_cu();
  EXPECT_NE(protos::debug_text(response).find(
                "cu: MessageField(Some(ConfigUpdate { serial: 0, rendezvous_servers: [], "),
            std::string::npos);

  jqb::PunchHoleResponse punch;
  punch.set_failure(static_cast<jqb::PunchHoleResponse_Failure>(1));
  punch.set_nat_type(jqb::SYMMETRIC);
  punch.set_socket_addr(std::string("\0A\"\xff", 4));
  const std::string text = protos::debug_text(punch);
  EXPECT_NE(text.find("failure: 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("union: Some(NatType(SYMMETRIC))"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(socket_addr: b"\0A\"\xff",)"), std::string::npos) << text;

  jqb::LoginResponse login;
  login.set_error("no \"way\"\n");
  const std::string login_text = protos::debug_text(login);
  EXPECT_EQ(login_text.rfind("LoginResponse { enable_trusted_devices: false, trusted_device_v2_supported: "
                             "false, trusted_device_v2_token: b\"\", union: Some(Error(\"no \\\"way\\\"\\n\")), ",
                             0),
            0u)
      << login_text;

  jqb::Message msg;
  msg.mutable_auth_2fa();
  EXPECT_NE(protos::debug_text(msg).find("union: Some(Auth2fa(Auth2FA { "), std::string::npos);
  msg.set_cursor_id(5);
  EXPECT_NE(protos::debug_text(msg).find("union: Some(CursorId(5))"), std::string::npos);
  msg.mutable_misc()->mutable_capture_displays()->add_add(2);
  msg.mutable_misc()->mutable_capture_displays()->add_add(-1);
  EXPECT_NE(protos::debug_text(msg).find("add: [2, -1], sub: []"), std::string::npos);

  // Unknown fields and the cached size appear in the bookkeeping entry.
  auto decoded = protos::decode<jqb::Features>(std::string("\x08\x01\xa0\x06\x01", 5));
  ASSERT_TRUE(decoded.ok());
  (void)protos::encode(*decoded);
  EXPECT_EQ(protos::debug_text(*decoded),
            "Features { privacy_mode: true, terminal: false, port_forward_mux: false, "
            "special_fields: { unknown_fields: [100], cached_size: 5 } }");
  EXPECT_EQ(fmt::format("{}", protos::dbg(*decoded)), protos::debug_text(*decoded));
}

// The alternate form: one entry per line, each level four spaces further in,
// lists of one element per line, and the same values as the compact form.
// A peer's frame of escaped bytes would make a log line four times its
// size: the line keeps its start, cut where a character begins, and says
// how much it left out; debug_text itself stays whole.
TEST(CodecLogText, ALogLineOfALargeMessageIsCutAndSaysHowMuch) {
  jqb::VideoFrame frame;
  frame.mutable_vp9s()->add_frames()->set_data(std::string(1 << 20, '\x01'));
  const std::string whole = protos::debug_text(frame);
  ASSERT_GT(whole.size(), std::size_t(4) << 20);
  const std::string line = fmt::format("{}", protos::dbg(frame));
  const std::string tail = " ... (" + std::to_string(whole.size() - protos::kLogTextLimit) + " more bytes)";
  EXPECT_EQ(line, whole.substr(0, protos::kLogTextLimit) + tail);
  // A cut inside a character moves back to its first byte.
  EXPECT_EQ(protos::cut_log_text("ab\xc3\xa9" "cd", 3), "ab ... (4 more bytes)");
  EXPECT_EQ(protos::cut_log_text("short", 5), "short");
}

TEST(CodecLogText, AlternateFormPutsEachEntryOnItsOwnLine) {
  jqb::VideoFrame frame;
  frame.set_display(2);
  jqb::EncodedVideoFrame* f = frame.mutable_vp9s()->add_frames();
  f->set_data("\x01");
  f->set_key(true);
  frame.mutable_vp9s()->add_frames()->set_pts(-3);
  frame.GetReflection()->MutableUnknownFields(&frame)->AddVarint(99, 1);
  frame.GetReflection()->MutableUnknownFields(&frame)->AddVarint(100, 1);
  const std::string want =
      "VideoFrame {\n"
      "    display: 2,\n"
      "    union: Some(Vp9s(EncodedVideoFrames {\n"
      "        frames: [\n"
      "            EncodedVideoFrame {\n"
      "                data: b\"\\x01\",\n"
      "                key: true,\n"
      "                pts: 0,\n"
      "                special_fields: {\n"
      "                    unknown_fields: [],\n"
      "                    cached_size: 0,\n"
      "                },\n"
      "            },\n"
      "            EncodedVideoFrame {\n"
      "                data: b\"\",\n"
      "                key: false,\n"
      "                pts: -3,\n"
      "                special_fields: {\n"
      "                    unknown_fields: [],\n"
      "                    cached_size: 0,\n"
      "                },\n"
      "            },\n"
      "        ],\n"
      "        special_fields: {\n"
      "            unknown_fields: [],\n"
      "            cached_size: 0,\n"
      "        },\n"
      "    })),\n"
      "    special_fields: {\n"
      "        unknown_fields: [\n"
      "            99,\n"
      "            100,\n"
      "        ],\n"
      "        cached_size: 0,\n"
      "    },\n"
      "}";
  EXPECT_EQ(protos::debug_text(frame, true), want);
  EXPECT_EQ(fmt::format("{:#}", protos::dbg(frame)), want);

  // The compact form of the same message, and empty lists and an absent
  // sub-message, which stay on the entry's line in both forms.
  EXPECT_EQ(fmt::format("{}", protos::dbg(frame)),
            "VideoFrame { display: 2, union: Some(Vp9s(EncodedVideoFrames { frames: ["
            "EncodedVideoFrame { data: b\"\\x01\", key: true, pts: 0, " +
                std::string(kBookkeeping) +
                " }, EncodedVideoFrame { data: b\"\", key: false, pts: -3, " + kBookkeeping + " }], " +
                kBookkeeping + " })), special_fields: { unknown_fields: [99, 100], cached_size: 0 } }");
  jqb::SupportedResolutions none;
  EXPECT_EQ(protos::debug_text(none, true),
            "SupportedResolutions {\n    resolutions: [],\n    special_fields: {\n        unknown_fields: [],\n"
            "        cached_size: 0,\n    },\n}");
  jqb::DisplayInfo display;
  EXPECT_NE(protos::debug_text(display, true).find("\n    original_resolution: MessageField(None),\n"),
            std::string::npos);
}

// Sets `field` of a fresh `type` to `secret` and returns the message.
std::unique_ptr<pb::Message> with_secret(const std::string& type, const std::string& field, const std::string& secret) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("jqb." + type);
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  m->GetReflection()->SetString(m.get(), d->FindFieldByName(field), secret);
  return m;
}

TEST(CodecLogText, CredentialsNeverReachEitherForm) {
  const std::pair<const char*, const char*> secrets[] = {
      {"LoginRequest", "password"},
      {"LoginRequest", "trusted_device_v2_token"},
      {"LoginResponse", "trusted_device_v2_token"},
      {"OSLogin", "password"},
      {"ElevationRequestWithLogon", "password"},
      {"Auth2FA", "code"},
      {"PublicKey", "symmetric_value"},
      {"PunchHoleRequest", "licence_key"},
      {"PunchHoleRequest", "token"},
      {"RequestRelay", "licence_key"},
      {"RequestRelay", "token"},
      {"HealthCheck", "token"},
      {"HeaderEntry", "value"},
      {"HttpProxyRequest", "body"},
      {"HttpProxyResponse", "body"},
      {"IceCandidate", "session_key"},
  };
  for (const auto& [type, field] : secrets) {
    auto m = with_secret(type, field, "Bearer hunter2");
    for (const std::string& text :
         {protos::debug_text(*m), protos::display_text(*m), protos::display_text(*m, true)}) {
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << type << "." << field << ": " << text;
      EXPECT_NE(text.find(protos::kMaskedValue), std::string::npos) << type << "." << field << ": " << text;
    }
  }
  // Unset, they show their empty value; other fields show theirs.
  jqb::HeaderEntry header;
  header.set_name("Authorization");
  EXPECT_EQ(protos::debug_text(header),
            std::string("HeaderEntry { name: \"Authorization\", value: \"\", ") + kBookkeeping + " }");
  EXPECT_EQ(protos::display_text(header), "name: \"Authorization\"");
}

TEST(CodecLogText, DisplayFormIsTheTextFormat) {
  jqb::Message msg;
  msg.mutable_login_request()->set_username("u");
  msg.mutable_login_request()->set_session_id(7);
  EXPECT_EQ(protos::display_text(msg), "login_request { username: \"u\" session_id: 7 }");
  EXPECT_EQ(protos::display_text(msg, true), "login_request {\n  username: \"u\"\n  session_id: 7\n}\n");
}

TEST(CodecLogText, PeerDescriptorsAreMadeOnceAndFoundByName) {
  const pb::Descriptor* seen[2] = {};
  std::thread a([&] { seen[0] = protos::peer_message_descriptor("OptionMessage"); });
  std::thread b([&] { seen[1] = protos::peer_message_descriptor("OptionMessage"); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], jqb::OptionMessage::descriptor());
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(protos::peer_enum_descriptor("OptionMessage.BoolOption"), jqb::OptionMessage_BoolOption_descriptor());
  EXPECT_EQ(protos::peer_enum_descriptor("BackNotification.PrivacyModeState"),
            jqb::BackNotification_PrivacyModeState_descriptor());
  EXPECT_EQ(protos::peer_message_descriptor("RendezvousMessage"), nullptr);  // the other schema
  EXPECT_EQ(protos::peer_message_descriptor("NoSuchType"), nullptr);
}

TEST(CodecLogText, RuntimeLogLinesGoToOurLog) {
  protos::install_runtime_log_handler();
  std::vector<std::string> lines;
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view target, std::string_view message) {
    if (target == "base::protos") lines.emplace_back(message);
  });
  jqb::Message msg;
  EXPECT_FALSE(pb::TextFormat::ParseFromString("no_such_field: 1", &msg));  // the runtime logs this
  vexo_common::log::set_capture_hook({});
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("no_such_field"), std::string::npos) << lines[0];
}

}  // namespace
