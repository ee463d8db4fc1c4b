// What reflection over the peer schema does with the generated classes:
// presence as the text form sees it, oneof replacement, equality and copies,
// lookups by name, and the errors of misuse. Where libprotobuf's behaviour is
// the one pinned, the case says so.
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/protos/log_text.h"
#include "message.pb.h"
#include "schema_test_util.h"

extern char** environ;

namespace {

namespace pb = google::protobuf;
using base::protos::display_text;
using schema_test::Built;
using schema_test::make;

const pb::FieldDescriptor* field_of(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) ADD_FAILURE() << m.GetTypeName() << " has no field " << name;
  return f;
}

bool has(const pb::Message& m, const char* name) { return m.GetReflection()->HasField(m, field_of(m, name)); }

TEST(SchemaReflection, PresenceAndDisplayText) {
  struct Row {
    const char* what;
    Built msg;
    const char* field;
    bool set;
    const char* display;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"int32 at 0 is unset", make<jqb::PortForwardOpened>([](auto&) {}), "channel_id", false, ""},
      {"int32 at 3 is all a display shows", make<jqb::PortForwardOpened>([](auto& m) { m.set_channel_id(3); }),
       "channel_id", true, "channel_id: 3"},
      {"int32 at 5", make<jqb::SupportedDecoding>([](auto& m) { m.set_ability_vp9(5); }), "ability_vp9", true,
       "ability_vp9: 5"},
      {"enum at 0 is unset", make<jqb::KeyEvent>([](auto& m) { m.set_mode(jqb::KeyboardMode(0)); }), "mode", false,
       ""},
      {"enum at an undeclared number shows the number",
       make<jqb::KeyEvent>([](auto& m) { m.set_mode(jqb::KeyboardMode(1000)); }), "mode", true, "mode: 1000"},
      {"enum member shows its value's name",
       make<jqb::BackNotification>([](auto& m) { m.set_block_input_state(jqb::BackNotification::BlkOnSucceeded); }),
       "block_input_state", true, "block_input_state: BlkOnSucceeded"},
      {"enum member at a number neither enum declares",
       make<jqb::BackNotification>([](auto& m) { m.set_block_input_state(jqb::BackNotification::BlockInputState(1)); }),
       "block_input_state", true, "block_input_state: 1"},
      {"enum member at 0 is set",
       make<jqb::BackNotification>([](auto& m) { m.set_privacy_mode_state(jqb::BackNotification::PrvStateUnknown); }),
       "privacy_mode_state", true, "privacy_mode_state: PrvStateUnknown"},
      {"enum member not selected",
       make<jqb::BackNotification>([](auto& m) { m.set_block_input_state(jqb::BackNotification::BlkOnFailed); }),
       "privacy_mode_state", false, "block_input_state: BlkOnFailed"},
      {"uint32 member at 0 is set", make<jqb::KeyEvent>([](auto& m) { m.set_chr(0); }), "chr", true, "chr: 0"},
      {"bool member at false is set", make<jqb::Misc>([](auto& m) { m.set_refresh_video(false); }), "refresh_video",
       true, "refresh_video: false"},
      {"string member at \"\" is set", make<jqb::KeyEvent>([](auto& m) { m.set_seq(""); }), "seq", true, "seq: \"\""},
      {"bool member beside an unset plain field",
       make<jqb::FileTransferSendConfirmRequest>([](auto& m) { m.set_skip(false); }), "id", false, "skip: false"},
      {"absent sub-message is unset", make<jqb::SupportedDecoding>([](auto&) {}), "i444", false, ""},
      {"present all-default sub-message is set", make<jqb::SupportedDecoding>([](auto& m) { m.mutable_i444(); }),
       "i444", true, "i444 { }"},
      {"message member not selected", make<jqb::VideoFrame>([](auto& m) { m.mutable_rgb(); }), "vp9s", false,
       "rgb { }"},
      {"empty string is unset", make<jqb::MessageBox>([](auto& m) { m.set_title(""); }), "title", false, ""},
      {"bytes escape in octal",
       make<jqb::EncodedVideoFrame>([](auto& m) { m.set_data(std::string("\0A\xff\"", 4)); }), "data", true,
       R"(data: "\000A\377\"")"},
      // libprotobuf: -0.0 differs from 0.0 in its bits, so it reads as set.
      {"double at -0.0 is set (libprotobuf)", make<jqb::DisplayInfo>([](auto& m) { m.set_scale(-0.0); }), "scale",
       true, "scale: -0"},
      {"double at NaN is set", make<jqb::DisplayInfo>([nan](auto& m) { m.set_scale(nan); }), "scale", true,
       "scale: nan"},
      {"a field-less message shows nothing", make<jqb::SwitchBack>([](auto&) {}), nullptr, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.field != nullptr) {
      EXPECT_EQ(has(*row.msg, row.field), row.set);
    }
    EXPECT_EQ(display_text(*row.msg), row.display);
  }

  // Enum values read back as the stored number, declared or not.
  jqb::KeyEvent key;
  key.set_mode(jqb::KeyboardMode(1000));
  EXPECT_EQ(key.GetReflection()->GetEnumValue(key, field_of(key, "mode")), 1000);
  // A default PortForwardOpened displays nothing, also over several lines.
  EXPECT_EQ(display_text(jqb::PortForwardOpened(), true), "");
  // An empty list is an empty list, never an error.
  jqb::PeerInfo info;
  EXPECT_EQ(info.GetReflection()->FieldSize(info, field_of(info, "displays")), 0);
  EXPECT_TRUE(info.GetReflection()->GetRepeatedFieldRef<pb::Message>(info, field_of(info, "displays")).empty());
  // An unselected message member reads as its type's default instance.
  jqb::VideoFrame frame;
  frame.mutable_rgb()->set_compress(true);
  const pb::Message& vp9s = frame.GetReflection()->GetMessage(frame, field_of(frame, "vp9s"));
  EXPECT_EQ(&vp9s, &jqb::EncodedVideoFrames::default_instance());
}

TEST(SchemaReflection, OneofReplacement) {
  // A second mutable access keeps what the first one's caller wrote.
  jqb::VideoFrame frame;
  frame.mutable_rgb()->set_compress(true);
  frame.mutable_vp9s()->add_frames()->set_key(true);
  EXPECT_FALSE(frame.has_rgb());
  EXPECT_EQ(frame.mutable_vp9s()->frames_size(), 1);
  EXPECT_TRUE(frame.vp9s().frames(0).key());

  // set_error replaces a PeerInfo, or an earlier error.
  jqb::LoginResponse login;
  login.mutable_peer_info()->set_username("alice");
  login.set_error("first");
  EXPECT_FALSE(login.has_peer_info());
  EXPECT_EQ(login.error(), "first");
  login.set_error("second");
  EXPECT_EQ(login.error(), "second");
  EXPECT_EQ(display_text(login), R"(error: "second")");
  // and a reflective mutable access to peer_info replaces the error.
  login.GetReflection()->MutableMessage(&login, field_of(login, "peer_info"));
  EXPECT_TRUE(has(login, "peer_info"));
  EXPECT_FALSE(has(login, "error"));

  // A reflective set of control_key replaces seq.
  jqb::KeyEvent key;
  key.set_seq("abc");
  key.GetReflection()->SetEnumValue(&key, field_of(key, "control_key"), 0);
  EXPECT_TRUE(has(key, "control_key"));
  EXPECT_FALSE(has(key, "seq"));
  EXPECT_EQ(key.union_case(), jqb::KeyEvent::kControlKey);

  // libprotobuf: clearing the selected member clears the oneof; clearing
  // another member changes nothing.
  jqb::PortForwardChannel channel;
  channel.mutable_opened()->set_channel_id(3);
  channel.GetReflection()->ClearField(&channel, field_of(channel, "close"));
  EXPECT_EQ(channel.opened().channel_id(), 3);
  channel.GetReflection()->ClearField(&channel, field_of(channel, "opened"));
  EXPECT_EQ(channel.union_case(), jqb::PortForwardChannel::UNION_NOT_SET);
  jqb::BackNotification note;
  note.set_block_input_state(jqb::BackNotification::BlkOnFailed);
  note.GetReflection()->ClearField(&note, field_of(note, "privacy_mode_state"));
  EXPECT_EQ(note.block_input_state(), jqb::BackNotification::BlkOnFailed);
  jqb::FileTransferSendConfirmRequest confirm;
  confirm.set_offset_blk(7);
  confirm.GetReflection()->ClearField(&confirm, field_of(confirm, "offset_blk"));
  EXPECT_EQ(confirm.union_case(), jqb::FileTransferSendConfirmRequest::UNION_NOT_SET);

  // A singular field's clear stores its default.
  jqb::OptionMessage options;
  options.set_show_my_cursor(jqb::OptionMessage::Yes);
  options.set_privacy_mode(jqb::OptionMessage::No);
  options.GetReflection()->ClearField(&options, field_of(options, "show_my_cursor"));
  EXPECT_FALSE(has(options, "show_my_cursor"));
  EXPECT_EQ(options.privacy_mode(), jqb::OptionMessage::No);
}

TEST(SchemaReflection, EqualityAndCopies) {
  using pb::util::MessageDifferencer;
  jqb::DisplayInfo a;
  a.set_name("DP-1");
  a.set_width(1920);
  jqb::DisplayInfo b = a;
  (void)b.ByteSizeLong();
  EXPECT_TRUE(MessageDifferencer::Equals(a, b)) << "a cached size is not content";

  // A copy equals its source after either is sized.
  jqb::DisplayInfo sized_source = a;
  (void)sized_source.ByteSizeLong();
  jqb::DisplayInfo copy;
  copy.CopyFrom(sized_source);
  EXPECT_TRUE(MessageDifferencer::Equals(copy, sized_source));
  (void)copy.ByteSizeLong();
  EXPECT_TRUE(MessageDifferencer::Equals(copy, sized_source));

  // Unknown fields count, and a copy keeps them.
  jqb::DisplayInfo unknown = a;
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(99, 1);
  EXPECT_FALSE(MessageDifferencer::Equals(a, unknown));
  jqb::DisplayInfo unknown_copy;
  unknown_copy.CopyFrom(unknown);
  EXPECT_TRUE(MessageDifferencer::Equals(unknown, unknown_copy));
  EXPECT_EQ(unknown_copy.GetReflection()->GetUnknownFields(unknown_copy).field_count(), 1);

  // NaN equals nothing, itself included.
  jqb::DisplayInfo nan_a = a;
  nan_a.set_scale(std::numeric_limits<double>::quiet_NaN());
  const jqb::DisplayInfo nan_b = nan_a;
  EXPECT_FALSE(MessageDifferencer::Equals(nan_a, nan_b));

  // Two members with the same fields are still two members.
  jqb::TouchEvent start, end;
  start.mutable_pan_start()->set_x(4);
  end.mutable_pan_end()->set_x(4);
  EXPECT_FALSE(MessageDifferencer::Equals(start, end));

  // libprotobuf: a copy duplicates a bytes payload; payloads move instead.
  jqb::EncodedVideoFrame big;
  big.set_data(std::string(1 << 20, 'x'));
  jqb::EncodedVideoFrame big_copy = big;
  EXPECT_TRUE(MessageDifferencer::Equals(big, big_copy));
  EXPECT_NE(big.data().data(), big_copy.data().data());
  const char* payload = big.data().data();
  jqb::EncodedVideoFrame moved;
  moved.Swap(&big);
  EXPECT_EQ(moved.data().data(), payload);

  // New and default instances start with nothing selected, known or unknown.
  std::unique_ptr<pb::Message> fresh(jqb::VideoFrame::default_instance().New());
  EXPECT_EQ(static_cast<jqb::VideoFrame&>(*fresh).union_case(), jqb::VideoFrame::UNION_NOT_SET);
  EXPECT_EQ(jqb::ViewCamera().GetReflection()->GetUnknownFields(jqb::ViewCamera()).field_count(), 0);
  EXPECT_EQ(jqb::ViewCamera().GetCachedSize(), 0);
}

TEST(SchemaReflection, LookupsByPackageRelativeName) {
  using base::protos::peer_enum_descriptor;
  using base::protos::peer_message_descriptor;
  EXPECT_EQ(peer_message_descriptor("VideoFrame"), jqb::VideoFrame::descriptor());
  EXPECT_EQ(peer_message_descriptor("VideoFrame")->index(), 4);
  for (const char* name : {"jqb.VideoFrame", ".jqb.VideoFrame", "videoframe", "PrivacyModeState", ""}) {
    EXPECT_EQ(peer_message_descriptor(name), nullptr) << name;
    EXPECT_EQ(peer_enum_descriptor(name), nullptr) << name;
  }
  EXPECT_EQ(peer_enum_descriptor("BackNotification.PrivacyModeState"),
            jqb::BackNotification::PrivacyModeState_descriptor());
  EXPECT_EQ(peer_enum_descriptor("FileTransferSendRequest.FileType"), jqb::FileTransferSendRequest::FileType_descriptor());
  EXPECT_NE(peer_enum_descriptor("FileType"), peer_enum_descriptor("FileTransferSendRequest.FileType"));
  EXPECT_EQ(peer_enum_descriptor("PermissionInfo.Permission")->full_name(), "jqb.PermissionInfo.Permission");
  // A message is not an enum, nor the other way round.
  EXPECT_EQ(peer_enum_descriptor("VideoFrame"), nullptr);
  EXPECT_EQ(peer_message_descriptor("KeyboardMode"), nullptr);
}

// The helper program asks from two threads at once for its first descriptors
// and exits 0 when both got the same ones; each run is a fresh process.
TEST(SchemaReflection, TwoThreadsAskingFirstGetOneDescriptor) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    char* argv[] = {const_cast<char*>(NORVALIS_FIRST_DESCRIPTOR_USE), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see first_descriptor_use.cpp";
  }
}

// Misuse is a programming error that libprotobuf reports by throwing.
TEST(SchemaReflection, MisuseThrowsFatalException) {
  struct Row {
    const char* what;
    std::function<void()> misuse;
    const char* says;
    bool reflection = true;
  };
  const Row rows[] = {
      {"SetInt32 on an enum field",
       [] {
         jqb::KeyEvent key;
         key.GetReflection()->SetInt32(&key, field_of(key, "mode"), 3);
       },
       "Field is not the right type"},
      {"SetInt32 with a field of another message",
       [] {
         jqb::KeyEvent key;
         key.GetReflection()->SetInt32(&key, field_of(jqb::PortForwardOpened(), "channel_id"), 3);
       },
       "Field does not match message type"},
      {"MutableMessage on a uint32 member",
       [] {
         jqb::KeyEvent key;
         key.GetReflection()->MutableMessage(&key, field_of(key, "chr"));
       },
       "Field is not the right type"},
      // An enum value must be of the field's own enum, whatever its number
      // or name: two enums called FileType are two enums.
      {"SetEnum of mode with a ControlKey value",
       [] {
         jqb::KeyEvent key;
         key.GetReflection()->SetEnum(&key, field_of(key, "mode"), jqb::ControlKey_descriptor()->value(0));
       },
       "Enum value did not match field type"},
      {"SetEnum of file_type with the top-level FileType",
       [] {
         jqb::FileTransferSendRequest request;
         request.GetReflection()->SetEnum(&request, field_of(request, "file_type"),
                                          jqb::FileType_descriptor()->value(0));
       },
       "Enum value did not match field type"},
      {"SetEnum of the member control_key with a KeyboardMode value",
       [] {
         jqb::KeyEvent key;
         key.GetReflection()->SetEnum(&key, field_of(key, "control_key"), jqb::KeyboardMode_descriptor()->value(0));
       },
       "Enum value did not match field type"},
      {"CopyFrom another message type",
       [] {
         jqb::MessageBox box;
         jqb::AudioFrame frame;
         static_cast<pb::Message&>(frame).CopyFrom(static_cast<const pb::Message&>(box));
       },
       "different type", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.misuse();
      ADD_FAILURE() << "did not throw";
    } catch (const pb::FatalException& e) {
      EXPECT_NE(e.message().find(row.says), std::string::npos) << e.message();
      if (row.reflection) {
        EXPECT_NE(e.message().find("Protocol Buffer reflection usage error"), std::string::npos) << e.message();
      }
    }
  }
}

// A display's text format on one line, as a log line built from it reads.
// (The video service's own "Display ... changed" line carries the debug form,
// src/server/services/video_capture_target.cpp.)
TEST(SchemaReflection, DisplayChangeLine) {
  jqb::DisplayInfo d;
  d.set_x(1920);
  d.set_width(1280);
  d.set_height(720);
  d.set_name("DP-1");
  d.set_online(true);
  d.mutable_original_resolution()->set_width(2560);
  d.set_scale(1.5);
  const std::string want =
      R"(Display x: 1920 width: 1280 height: 720 name: "DP-1" online: true original_resolution { width: 2560 } scale: 1.5 changed)";
  EXPECT_EQ(fmt::format("Display {} changed", d.ShortDebugString()), want);
  EXPECT_EQ(fmt::format("Display {} changed", display_text(d)), want);
}

}  // namespace
