// Byte-exact checks of the generated peer-to-peer schema code.
#include "message.pb.h"
#include "schema_test_util.h"

namespace {

using namespace schema_test;
#define FF9 "ff ff ff ff ff ff ff ff ff"

TEST(PeerSchemaWire, EncodesSessionDisplayAndCursorMessagesExactly) {
  const WireCase cases[] = {
      {"empty Message", make<jqb::Message>([](auto&) {}), ""},
      {"cursor_id 0", make<jqb::Message>([](auto& m) { m.set_cursor_id(0); }), "70 00"},
      {"empty Misc", make<jqb::Message>([](auto& m) { m.mutable_misc(); }), "9a 01 00"},
      {"view_camera session", make<jqb::LoginRequest>([](auto& m) { m.mutable_view_camera(); }), "7a 00"},
      {"rgb frame, display 0", make<jqb::VideoFrame>([](auto& m) { m.mutable_rgb(); }), "3a 00"},
      {"no frame", make<jqb::VideoFrame>([](auto&) {}), ""},
      {"display info",
       make<jqb::DisplayInfo>([](auto& m) {
         m.set_x(-1920);
         m.set_width(1920);
         m.set_height(1080);
         m.set_online(true);
         m.mutable_original_resolution()->set_width(3840);
         m.mutable_original_resolution()->set_height(2160);
         m.set_scale(2.0);
       }),
       "08 ff 1d 18 80 0f 20 b8 08 30 01 42 06 08 80 1e 10 f0 10 49 00 00 00 00 00 00 00 40"},
      {"scale 1.0", make<jqb::DisplayInfo>([](auto& m) { m.set_scale(1.0); }), "49 00 00 00 00 00 00 f0 3f"},
      {"sint32 x -1", make<jqb::DisplayInfo>([](auto& m) { m.set_x(-1); }), "08 01"},
      {"int32 width -1", make<jqb::DisplayInfo>([](auto& m) { m.set_width(-1); }), "18 " FF9 " 01"},
      {"capture displays packed",
       make<jqb::CaptureDisplays>([](auto& m) {
         m.add_add(0);
         m.add_add(1);
       }),
       "0a 02 00 01"},
      {"switch display",
       make<jqb::SwitchDisplay>([](auto& m) {
         m.set_display(1);
         m.set_x(-1920);
         m.set_width(1920);
         m.set_height(1080);
         auto* r = m.mutable_resolutions()->add_resolutions();
         r->set_width(1280);
         r->set_height(720);
       }),
       "08 01 10 ff 1d 20 80 0f 28 b8 08 3a 08 0a 06 08 80 0a 10 d0 05"},
      {"cursor position",
       make<jqb::CursorPosition>([](auto& m) {
         m.set_x(-3);
         m.set_y(4);
       }),
       "08 05 10 08"},
      {"cursor data",
       make<jqb::CursorData>([](auto& m) {
         m.set_id(7);
         m.set_hotx(-2);
         m.set_hoty(3);
         m.set_width(32);
         m.set_height(32);
         m.set_colors(std::string("\x01\x02", 2));
       }),
       "08 07 10 03 18 06 20 20 28 20 32 02 01 02"},
      {"audio format",
       make<jqb::AudioFormat>([](auto& m) {
         m.set_sample_rate(48000);
         m.set_channels(2);
       }),
       "08 80 f7 02 10 02"},
  };
  check_cases(cases, expect_wire);
}

TEST(PeerSchemaWire, EncodesInputMessagesExactly) {
  const WireCase cases[] = {
      {"undeclared prefer codec",
       make<jqb::SupportedDecoding>([](auto& m) { m.set_prefer(static_cast<jqb::SupportedDecoding::PreferCodec>(9)); }),
       "20 09"},
      {"control_key Unknown", make<jqb::KeyEvent>([](auto& m) { m.set_control_key(jqb::Unknown); }), "18 00"},
      {"empty key event", make<jqb::KeyEvent>([](auto&) {}), ""},
      {"seq", make<jqb::KeyEvent>([](auto& m) { m.set_seq("a"); }), "32 01 61"},
      {"chr", make<jqb::KeyEvent>([](auto& m) { m.set_chr(0x41); }), "20 41"},
      {"unicode", make<jqb::KeyEvent>([](auto& m) { m.set_unicode(0x41); }), "28 41"},
      {"undeclared control key", make<jqb::KeyEvent>([](auto& m) { m.set_control_key(static_cast<jqb::ControlKey>(85)); }),
       "18 55"},
      {"mouse event",
       make<jqb::MouseEvent>([](auto& m) {
         m.set_mask(1);
         m.set_x(-1);
         m.set_y(2);
         m.add_modifiers(jqb::Alt);
       }),
       "08 01 10 01 18 04 22 01 01"},
      {"undeclared modifier", make<jqb::MouseEvent>([](auto& m) { m.add_modifiers(static_cast<jqb::ControlKey>(85)); }),
       "22 01 55"},
      {"scale update 0", make<jqb::TouchEvent>([](auto& m) { m.mutable_scale_update(); }), "0a 00"},
      {"pan x -1", make<jqb::TouchPanStart>([](auto& m) { m.set_x(-1); }), "08 " FF9 " 01"},
  };
  check_cases(cases, expect_wire);
}

TEST(PeerSchemaWire, EncodesFileAndClipboardMessagesExactly) {
  const WireCase cases[] = {
      {"confirm skip false",
       make<jqb::FileTransferSendConfirmRequest>([](auto& m) {
         m.set_id(1);
         m.set_skip(false);
       }),
       "08 01 18 00"},
      {"confirm offset 0",
       make<jqb::FileTransferSendConfirmRequest>([](auto& m) {
         m.set_id(1);
         m.set_offset_blk(0);
       }),
       "08 01 20 00"},
      {"confirm no member", make<jqb::FileTransferSendConfirmRequest>([](auto& m) { m.set_id(1); }), "08 01"},
      {"confirm offset 5, file_num zigzag",
       make<jqb::FileTransferSendConfirmRequest>([](auto& m) {
         m.set_id(1);
         m.set_file_num(3);
         m.set_offset_blk(5);
       }),
       "08 01 10 06 20 05"},
      {"transfer block",
       make<jqb::FileTransferBlock>([](auto& m) {
         m.set_id(1);
         m.set_file_num(2);
         m.set_data("abc");
         m.set_blk_id(3);
       }),
       "08 01 10 04 1a 03 61 62 63 28 03"},
      {"file_num -1 as sint32", make<jqb::FileRemoveFile>([](auto& m) { m.set_file_num(-1); }), "18 01"},
      {"file_num -1 as int32", make<jqb::FileTransferSendRequest>([](auto& m) { m.set_file_num(-1); }),
       "20 " FF9 " 01"},
      {"cliprdr ready", make<jqb::Cliprdr>([](auto& m) { m.mutable_ready(); }), "0a 00"},
      {"cliprdr try_empty", make<jqb::Cliprdr>([](auto& m) { m.mutable_try_empty(); }), "42 00"},
      {"empty cliprdr", make<jqb::Cliprdr>([](auto&) {}), ""},
      {"empty file action", make<jqb::FileAction>([](auto&) {}), ""},
      {"empty file response", make<jqb::FileResponse>([](auto&) {}), ""},
      {"format data response starts at field 2",
       make<jqb::CliprdrServerFormatDataResponse>([](auto& m) {
         m.set_msg_flags(1);
         m.set_format_data(std::string("\x01\x02", 2));
       }),
       "10 01 1a 02 01 02"},
      {"undeclared clipboard format", make<jqb::Clipboard>([](auto& m) { m.set_format(static_cast<jqb::ClipboardFormat>(7)); }),
       "28 07"},
  };
  check_cases(cases, expect_wire);
}

TEST(PeerSchemaWire, EncodesMiscAndOptionMessagesExactly) {
  const WireCase cases[] = {
      {"refresh_video false", make<jqb::Misc>([](auto& m) { m.set_refresh_video(false); }), "50 00"},
      {"foreground_window_elevated", make<jqb::Misc>([](auto& m) { m.set_foreground_window_elevated(true); }), "80 01 01"},
      {"request_cursor_data", make<jqb::Misc>([](auto& m) { m.set_request_cursor_data(5); }), "b8 02 05"},
      {"follow_current_display -1", make<jqb::Misc>([](auto& m) { m.set_follow_current_display(-1); }),
       "b0 02 " FF9 " 01"},
      {"switch_back", make<jqb::Misc>([](auto& m) { m.mutable_switch_back(); }), "b2 01 00"},
      {"chat", make<jqb::Misc>([](auto& m) { m.mutable_chat_message()->set_text("hi"); }), "22 04 0a 02 68 69"},
      {"option quality",
       make<jqb::Misc>([](auto& m) { m.mutable_option()->set_image_quality(jqb::Best); }), "3a 02 08 04"},
      {"empty misc", make<jqb::Misc>([](auto&) {}), ""},
      {"elevation direct false", make<jqb::ElevationRequest>([](auto& m) { m.set_direct(false); }), "08 00"},
      {"options all unset", make<jqb::OptionMessage>([](auto&) {}), ""},
      {"empty supported_decoding", make<jqb::OptionMessage>([](auto& m) { m.mutable_supported_decoding(); }), "52 00"},
      {"show_my_cursor", make<jqb::OptionMessage>([](auto& m) { m.set_show_my_cursor(jqb::OptionMessage::Yes); }),
       "98 01 02"},
      {"voice call response",
       make<jqb::VoiceCallResponse>([](auto& m) {
         m.set_accepted(true);
         m.set_req_timestamp(1000);
         m.set_ack_timestamp(1001);
       }),
       "08 01 10 e8 07 18 e9 07"},
      {"undeclared permission",
       make<jqb::PermissionInfo>([](auto& m) { m.set_permission(static_cast<jqb::PermissionInfo::Permission>(1)); }),
       "08 01"},
  };
  check_cases(cases, expect_wire);
}

TEST(PeerSchemaWire, EncodesTerminalAndPortForwardMessagesExactly) {
  const WireCase cases[] = {
      {"terminal opened",
       make<jqb::TerminalOpened>([](auto& m) {
         m.set_terminal_id(3);
         m.set_success(true);
         m.add_persistent_sessions(1);
         m.add_persistent_sessions(2);
       }),
       "08 03 10 01 32 02 01 02"},
      {"negative persistent session", make<jqb::TerminalOpened>([](auto& m) { m.add_persistent_sessions(-1); }),
       "32 0a " FF9 " 01"},
      {"terminal data",
       make<jqb::TerminalAction>([](auto& m) {
         m.mutable_data()->set_terminal_id(1);
         m.mutable_data()->set_data("ls");
       }),
       "12 06 08 01 12 02 6c 73"},
      {"terminal open",
       make<jqb::TerminalAction>([](auto& m) {
         m.mutable_open()->set_terminal_id(1);
         m.mutable_open()->set_rows(24);
         m.mutable_open()->set_cols(80);
       }),
       "0a 06 08 01 10 18 18 50"},
      {"terminal resize",
       make<jqb::TerminalAction>([](auto& m) {
         m.mutable_resize()->set_terminal_id(1);
         m.mutable_resize()->set_rows(24);
         m.mutable_resize()->set_cols(80);
       }),
       "1a 06 08 01 10 18 18 50"},
      {"terminal closed",
       make<jqb::TerminalClosed>([](auto& m) {
         m.set_terminal_id(2);
         m.set_exit_code(-1);
       }),
       "08 02 10 " FF9 " 01"},
      {"empty terminal response", make<jqb::TerminalResponse>([](auto&) {}), ""},
      {"close channel 0", make<jqb::PortForwardChannel>([](auto& m) { m.mutable_close(); }), "22 00"},
      {"channel data",
       make<jqb::PortForwardChannel>([](auto& m) {
         m.mutable_data()->set_channel_id(5);
         m.mutable_data()->set_data(std::string("\x00\x01", 2));
       }),
       "1a 06 08 05 12 02 00 01"},
      {"empty channel", make<jqb::PortForwardChannel>([](auto&) {}), ""},
      {"window update max",
       make<jqb::PortForwardWindowUpdate>([](auto& m) {
         m.set_channel_id(7);
         m.set_add(4294967295u);
       }),
       "08 07 10 ff ff ff ff 0f"},
  };
  check_cases(cases, expect_wire);
}

// The generated writer goes by field number; these vectors put the oneof
// member after the plain fields. Readers accept either order.
TEST(PeerSchemaWire, MemberLastVectorsDecode) {
  const WireCase cases[] = {
      {"login request (tags 10, 72, 58)",
       make<jqb::LoginRequest>([](auto& m) {
         m.set_username("a");
         m.set_video_ack_required(true);
         m.mutable_file_transfer();
       }),
       "0a 01 61 48 01 3a 00"},
      {"login response refused",
       make<jqb::LoginResponse>([](auto& m) {
         m.set_error("Wrong Password");
         m.set_enable_trusted_devices(true);
       }),
       "18 01 0a 0e 57 72 6f 6e 67 20 50 61 73 73 77 6f 72 64"},
      {"video frame",
       make<jqb::VideoFrame>([](auto& m) {
         m.set_display(2);
         auto* f = m.mutable_vp9s()->add_frames();
         f->set_data("abc");
         f->set_key(true);
         f->set_pts(5);
       }),
       "70 02 32 0b 0a 09 0a 03 61 62 63 10 01 18 05"},
      {"key event",
       make<jqb::KeyEvent>([](auto& m) {
         m.set_down(true);
         m.add_modifiers(jqb::Control);
         m.add_modifiers(jqb::Shift);
         m.set_mode(jqb::Map);
         m.set_control_key(jqb::Return);
       }),
       "08 01 42 02 04 1d 48 01 18 1b"},
      {"pointer device event",
       make<jqb::PointerDeviceEvent>([](auto& m) {
         m.add_modifiers(jqb::Shift);
         m.mutable_touch_event()->mutable_pan_start()->set_x(1);
         m.mutable_touch_event()->mutable_pan_start()->set_y(2);
       }),
       "12 01 1d 0a 06 12 04 08 01 10 02"},
      {"back notification",
       make<jqb::BackNotification>([](auto& m) {
         m.set_details("x");
         m.set_privacy_mode_state(jqb::BackNotification::PrvOnSucceeded);
       }),
       "1a 01 78 08 04"},
  };
  check_cases(cases, expect_decodes_reordered);
}

TEST(PeerSchemaWire, LaterOneofMemberReplacesEarlier) {
  const WireCase cases[] = {
      {"hash then test_delay", make<jqb::Message>([](auto& m) { m.mutable_test_delay()->set_time(1); }),
       "4a 03 0a 01 73 2a 02 08 01"},
      {"signed_id then public_key", make<jqb::Message>([](auto& m) { m.mutable_public_key(); }), "1a 00 22 00"},
      {"vp9s then h264s", make<jqb::VideoFrame>([](auto& m) { m.mutable_h264s(); }), "32 02 0a 00 52 00"},
      {"pan_start then pan_update", make<jqb::TouchEvent>([](auto& m) { m.mutable_pan_update()->set_x(2); }),
       "12 02 08 01 1a 02 08 02"},
      {"chr then control_key", make<jqb::KeyEvent>([](auto& m) { m.set_control_key(jqb::Return); }), "20 41 18 1b"},
      {"two misc members", make<jqb::Misc>([](auto& m) { m.mutable_chat_message(); }), "50 01 22 00"},
  };
  check_cases(cases, expect_decodes_to);
}

TEST(PeerSchemaWire, RepeatedNumbersAcceptPackedAndUnpackedInOrder) {
  jqb::CaptureDisplays cd;
  cd.add_add(0);
  cd.add_add(1);
  expect_decodes_to(cd, "08 00 08 01");

  jqb::MouseEvent me;  // a packed run, then one unpacked element
  me.add_modifiers(jqb::Control);
  me.add_modifiers(jqb::Shift);
  expect_decodes_to(me, "22 01 04 20 1d");
  EXPECT_EQ(to_hex(me.SerializeAsString()), "22 02 04 1d");

  jqb::TerminalOpened to;
  to.add_persistent_sessions(1);
  to.add_persistent_sessions(2);
  expect_decodes_to(to, "30 01 30 02");

  // Repeated messages keep arrival order even with another field between them.
  jqb::FileTransferReceiveRequest rr;
  rr.set_id(1);
  rr.add_files()->set_name("a");
  rr.add_files()->set_name("b");
  expect_decodes_to(rr, "1a 03 12 01 61 08 01 1a 03 12 01 62");
}

TEST(PeerSchemaWire, UnknownFieldsSurviveReencoding) {
  const char* inputs[] = {
      "10 05",                       // Message field 2, varint
      "15 01 02 03 04",              // field 2, 32-bit
      "11 01 02 03 04 05 06 07 08",  // field 2, 64-bit
      "12 01 61",                    // field 2, length-delimited
      "18 05",                       // member field 3 with the wrong wire type
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    jqb::Message m;
    ASSERT_TRUE(m.ParseFromString(hex(in)));
    EXPECT_EQ(m.union_case(), jqb::Message::UNION_NOT_SET);
    EXPECT_EQ(to_hex(m.SerializeAsString()), in);
  }
  // The file-clipboard messages have no field 1: it is kept as unknown.
  jqb::CliprdrFormat f;
  ASSERT_TRUE(f.ParseFromString(hex("10 02 08 05")));
  EXPECT_EQ(f.id(), 2);
  EXPECT_EQ(to_hex(f.SerializeAsString()), "10 02 08 05");
}

TEST(PeerSchemaEnums, IrregularNumbering) {
  const std::pair<jqb::ControlKey, int> keys[] = {
      {jqb::Escape, 8}, {jqb::F1, 9},     {jqb::F10, 10},         {jqb::F11, 11},         {jqb::F12, 12},
      {jqb::F2, 13},    {jqb::F9, 20},    {jqb::Home, 21},        {jqb::Option, 24},      {jqb::Final, 50},
      {jqb::Select, 54}, {jqb::Power, 79}, {jqb::CtrlAltDel, 100}, {jqb::LockScreen, 101},
  };
  for (auto [key, number] : keys) EXPECT_EQ(static_cast<int>(key), number) << jqb::ControlKey_Name(key);
  const auto* ck = jqb::ControlKey_descriptor();
  EXPECT_EQ(ck->value_count(), 82);
  for (int n = 0; n < 80; ++n) EXPECT_NE(ck->FindValueByNumber(n), nullptr) << n;
  for (int n : {-1, 80, 99, 102}) EXPECT_FALSE(jqb::ControlKey_IsValid(n)) << n;

  // Gaps at 1 in several enums, and the image formats from 21.
  EXPECT_FALSE(jqb::FileType_IsValid(1));
  EXPECT_FALSE(jqb::ImageQuality_IsValid(1));
  EXPECT_FALSE(jqb::PermissionInfo::Permission_IsValid(1));
  EXPECT_FALSE(jqb::BackNotification::PrivacyModeState_IsValid(1));
  EXPECT_EQ(jqb::File, 4);
  EXPECT_EQ(jqb::ImageRgba, 21);
  EXPECT_EQ(jqb::Special, 31);
  EXPECT_EQ(jqb::BackNotification::PrvOffUnknown, 11);
}

}  // namespace
