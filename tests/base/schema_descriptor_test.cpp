// Shape of the two schema files as the generated descriptors see them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>

#include "base/protos/log_text.h"
#include "message.pb.h"
#include "rendezvous.pb.h"
#include "schema_test_util.h"

namespace {

namespace pb = google::protobuf;

struct Shape {
  int messages = 0, enums = 0, fields = 0, repeated = 0, oneof_members = 0, enum_values = 0;
  std::vector<std::string> oneof_names;
};

void add_enum(const pb::EnumDescriptor* e, Shape& s) {
  ++s.enums;
  s.enum_values += e->value_count();
}

void add_message(const pb::Descriptor* d, Shape& s) {
  ++s.messages;
  for (int i = 0; i < d->field_count(); ++i) {
    ++s.fields;
    if (d->field(i)->is_repeated()) ++s.repeated;
    if (d->field(i)->containing_oneof()) ++s.oneof_members;
  }
  for (int i = 0; i < d->oneof_decl_count(); ++i) s.oneof_names.push_back(d->oneof_decl(i)->name());
  for (int i = 0; i < d->nested_type_count(); ++i) add_message(d->nested_type(i), s);
  for (int i = 0; i < d->enum_type_count(); ++i) add_enum(d->enum_type(i), s);
}

Shape shape_of(const pb::FileDescriptor* f) {
  Shape s;
  for (int i = 0; i < f->message_type_count(); ++i) add_message(f->message_type(i), s);
  for (int i = 0; i < f->enum_type_count(); ++i) add_enum(f->enum_type(i), s);
  return s;
}

TEST(SchemaDescriptor, PeerFileShape) {
  const pb::FileDescriptor* f = jqb::Message::descriptor()->file();
  EXPECT_EQ(f->package(), "jqb");
  // The name the build gives the schema (its path under the proto root), and
  // a file that depends on nothing.
  EXPECT_EQ(f->name(), "message.proto");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  const Shape s = shape_of(f);
  EXPECT_EQ(s.messages, 112);
  EXPECT_EQ(s.enums, 12);
  EXPECT_EQ(s.fields, 441);
  EXPECT_EQ(s.repeated, 17);
  EXPECT_EQ(s.oneof_members, 134);
  EXPECT_EQ(s.enum_values, 139);
  EXPECT_EQ(s.oneof_names, std::vector<std::string>(17, "union"));

  // The serialized file descriptor (with JSON names) that reflection embeds.
  pb::FileDescriptorProto proto;
  f->CopyTo(&proto);
  f->CopyJsonNameTo(&proto);
  EXPECT_EQ(proto.ByteSizeLong(), 20902u);

  // Declaration order fixes the reflection indexes.
  EXPECT_EQ(f->message_type(0)->name(), "EncodedVideoFrame");
  EXPECT_EQ(f->message_type(4)->name(), "VideoFrame");
  EXPECT_EQ(f->message_type(111)->name(), "Message");
  const char* enum_order[] = {"Chroma", "KeyboardMode", "ControlKey", "ClipboardFormat", "FileType", "ImageQuality"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f->enum_type(i)->name(), enum_order[i]);
}

// Every field of the peer schema sorted by how reflection reaches it: its own
// value, a list, or one member of a oneof (by the member's value type).
struct AccessorKinds {
  int singular_number = 0, singular_text = 0, singular_enum = 0, singular_message = 0;
  int repeated_message = 0, repeated_int32 = 0, repeated_enum = 0, repeated_other = 0;
  int member_message = 0, member_enum = 0;
  std::map<std::string, int> member_value;  // by C++ type name
  int typed = 0;
};

AccessorKinds accessor_kinds(const pb::FileDescriptor* f) {
  AccessorKinds k;
  for (int m = 0; m < f->message_type_count(); ++m) {
    const pb::Descriptor* d = f->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      const auto cpp = fd->cpp_type();
      if (fd->message_type() != nullptr || fd->enum_type() != nullptr) ++k.typed;
      if (fd->is_repeated()) {
        if (cpp == pb::FieldDescriptor::CPPTYPE_MESSAGE) ++k.repeated_message;
        else if (fd->type() == pb::FieldDescriptor::TYPE_INT32) ++k.repeated_int32;
        else if (cpp == pb::FieldDescriptor::CPPTYPE_ENUM) ++k.repeated_enum;
        else ++k.repeated_other;
      } else if (fd->containing_oneof() != nullptr) {
        if (cpp == pb::FieldDescriptor::CPPTYPE_MESSAGE) ++k.member_message;
        else if (cpp == pb::FieldDescriptor::CPPTYPE_ENUM) ++k.member_enum;
        else ++k.member_value[fd->type_name()];
      } else if (cpp == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        ++k.singular_message;
      } else if (cpp == pb::FieldDescriptor::CPPTYPE_ENUM) {
        ++k.singular_enum;
      } else if (cpp == pb::FieldDescriptor::CPPTYPE_STRING) {
        ++k.singular_text;
      } else {
        ++k.singular_number;
      }
    }
  }
  return k;
}

TEST(SchemaDescriptor, PeerFieldsByAccessorKind) {
  const AccessorKinds k = accessor_kinds(base::protos::peer_file_descriptor());
  EXPECT_EQ(k.singular_number, 174);
  EXPECT_EQ(k.singular_text, 81);
  EXPECT_EQ(k.singular_enum, 21);
  EXPECT_EQ(k.singular_message, 14);
  EXPECT_EQ(k.repeated_message, 10);
  EXPECT_EQ(k.repeated_int32, 4);
  EXPECT_EQ(k.repeated_enum, 3);
  EXPECT_EQ(k.repeated_other, 0) << "no repeated texts, bytes or other numbers";
  EXPECT_EQ(k.member_message, 106);
  EXPECT_EQ(k.member_enum, 3);
  const std::map<std::string, int> values = {{"bool", 10}, {"uint32", 7}, {"int32", 2}, {"uint64", 2}, {"string", 4}};
  EXPECT_EQ(k.member_value, values) << "no bytes members";
  EXPECT_EQ(k.typed, 157);
}

TEST(SchemaDescriptor, PeerOneofMembersPerMessage) {
  struct Row {
    const char* message;
    int members, message_members, value_members, enum_members;
  };
  const Row rows[] = {
      {"VideoFrame", 7, 7, 0, 0},
      {"LoginRequest", 4, 4, 0, 0},
      {"LoginResponse", 2, 1, 1, 0},
      {"TouchEvent", 4, 4, 0, 0},
      {"PointerDeviceEvent", 1, 1, 0, 0},
      {"KeyEvent", 5, 0, 4, 1},
      {"FileAction", 11, 11, 0, 0},
      {"FileResponse", 6, 6, 0, 0},
      {"FileTransferSendConfirmRequest", 2, 0, 2, 0},
      {"Cliprdr", 9, 9, 0, 0},
      {"BackNotification", 2, 0, 0, 2},
      {"ElevationRequest", 2, 1, 1, 0},
      {"Misc", 34, 18, 16, 0},
      {"TerminalAction", 4, 4, 0, 0},
      {"TerminalResponse", 4, 4, 0, 0},
      {"PortForwardChannel", 5, 5, 0, 0},
      {"Message", 32, 31, 1, 0},
  };
  const pb::FileDescriptor* f = base::protos::peer_file_descriptor();
  std::set<std::string> with_oneof;
  for (int m = 0; m < f->message_type_count(); ++m) {
    if (f->message_type(m)->oneof_decl_count() > 0) with_oneof.insert(f->message_type(m)->name());
  }
  std::set<std::string> listed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    listed.insert(row.message);
    const pb::Descriptor* d = base::protos::peer_message_descriptor(row.message);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->oneof_decl_count(), 1);
    const pb::OneofDescriptor* o = d->oneof_decl(0);
    int messages = 0, values = 0, enums = 0;
    for (int i = 0; i < o->field_count(); ++i) {
      const auto cpp = o->field(i)->cpp_type();
      if (cpp == pb::FieldDescriptor::CPPTYPE_MESSAGE) ++messages;
      else if (cpp == pb::FieldDescriptor::CPPTYPE_ENUM) ++enums;
      else ++values;
    }
    EXPECT_EQ(o->field_count(), row.members);
    EXPECT_EQ(messages, row.message_members);
    EXPECT_EQ(values, row.value_members);
    EXPECT_EQ(enums, row.enum_members);
  }
  EXPECT_EQ(with_oneof, listed) << "every other message has no oneof";
  EXPECT_EQ(base::protos::peer_message_descriptor("DisplayInfo")->oneof_decl_count(), 0);
}

TEST(SchemaDescriptor, PeerFieldOptionsAndFieldlessMessages) {
  const pb::FileDescriptor* f = base::protos::peer_file_descriptor();
  std::vector<std::string> js_string, fieldless;
  for (int m = 0; m < f->message_type_count(); ++m) {
    const pb::Descriptor* d = f->message_type(m);
    if (d->field_count() == 0) fieldless.push_back(d->name());
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      if (fd->options().has_jstype()) {
        EXPECT_EQ(fd->options().jstype(), pb::FieldOptions::JS_STRING) << fd->full_name();
        js_string.push_back(fd->full_name());
      }
      // Nothing else a field may carry: a default, explicit presence, a map.
      EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
      EXPECT_FALSE(fd->has_optional_keyword()) << fd->full_name();
      EXPECT_FALSE(fd->is_map()) << fd->full_name();
    }
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
  }
  EXPECT_EQ(js_string, (std::vector<std::string>{"jqb.CursorData.id", "jqb.Message.cursor_id"}));
  EXPECT_EQ(fieldless, (std::vector<std::string>{"ViewCamera", "CliprdrMonitorReady", "CliprdrTryEmpty", "SwitchBack"}));
}

TEST(SchemaDescriptor, PeerEnumOrderAndTheFieldsUsingEachEnum) {
  const pb::FileDescriptor* f = base::protos::peer_file_descriptor();
  // Top-level enums in file order, then the nested ones in their parents' order.
  std::vector<std::string> order;
  for (int i = 0; i < f->enum_type_count(); ++i) order.push_back(f->enum_type(i)->name());
  for (int m = 0; m < f->message_type_count(); ++m) {
    const pb::Descriptor* d = f->message_type(m);
    for (int i = 0; i < d->enum_type_count(); ++i) order.push_back(d->name() + "." + d->enum_type(i)->name());
  }
  const std::vector<std::string> want = {"Chroma",
                                         "KeyboardMode",
                                         "ControlKey",
                                         "ClipboardFormat",
                                         "FileType",
                                         "ImageQuality",
                                         "FileTransferSendRequest.FileType",
                                         "PermissionInfo.Permission",
                                         "SupportedDecoding.PreferCodec",
                                         "OptionMessage.BoolOption",
                                         "BackNotification.BlockInputState",
                                         "BackNotification.PrivacyModeState"};
  EXPECT_EQ(order, want);
  for (const std::string& name : order) {
    const pb::EnumDescriptor* e = base::protos::peer_enum_descriptor(name);
    ASSERT_NE(e, nullptr) << name;
    // Every enum starts with its zero value, the default of its fields.
    EXPECT_EQ(e->value(0)->number(), 0) << name;
  }
  // libprotobuf numbers a nested enum within its parent.
  EXPECT_EQ(base::protos::peer_enum_descriptor("BackNotification.BlockInputState")->index(), 0);
  EXPECT_EQ(base::protos::peer_enum_descriptor("BackNotification.PrivacyModeState")->index(), 1);
  EXPECT_EQ(jqb::EncodedVideoFrame::descriptor()->index(), 0);
  EXPECT_EQ(jqb::VideoFrame::descriptor()->index(), 4);
  EXPECT_EQ(jqb::Message::descriptor()->index(), 111);

  // The enum-typed fields, by the enum's package-relative name.
  std::map<std::string, std::vector<std::string>> uses;
  for (int m = 0; m < f->message_type_count(); ++m) {
    const pb::Descriptor* d = f->message_type(m);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::EnumDescriptor* e = d->field(i)->enum_type();
      if (e == nullptr) continue;
      const std::string enum_name = e->containing_type() ? e->containing_type()->name() + "." + e->name() : e->name();
      uses[enum_name].push_back(d->name() + "." + d->field(i)->name());
    }
  }
  const std::map<std::string, std::vector<std::string>> want_uses = {
      {"KeyboardMode", {"KeyEvent.mode"}},
      {"ControlKey", {"PointerDeviceEvent.modifiers", "MouseEvent.modifiers", "KeyEvent.control_key", "KeyEvent.modifiers"}},
      {"FileType", {"FileEntry.entry_type"}},
      {"ClipboardFormat", {"Clipboard.format"}},
      {"ImageQuality", {"OptionMessage.image_quality"}},
      {"Chroma", {"SupportedDecoding.prefer_chroma"}},
      {"OptionMessage.BoolOption",
       {"OptionMessage.lock_after_session_end", "OptionMessage.show_remote_cursor", "OptionMessage.privacy_mode",
        "OptionMessage.block_input", "OptionMessage.disable_audio", "OptionMessage.disable_clipboard",
        "OptionMessage.enable_file_transfer", "OptionMessage.disable_keyboard", "OptionMessage.follow_remote_cursor",
        "OptionMessage.follow_remote_window", "OptionMessage.disable_camera", "OptionMessage.terminal_persistent",
        "OptionMessage.show_my_cursor"}},
      {"SupportedDecoding.PreferCodec", {"SupportedDecoding.prefer"}},
      {"PermissionInfo.Permission", {"PermissionInfo.permission"}},
      {"FileTransferSendRequest.FileType", {"FileTransferSendRequest.file_type"}},
      {"BackNotification.BlockInputState", {"BackNotification.block_input_state"}},
      {"BackNotification.PrivacyModeState", {"BackNotification.privacy_mode_state"}},
  };
  EXPECT_EQ(uses, want_uses);
}

TEST(SchemaDescriptor, RendezvousFileShape) {
  const pb::FileDescriptor* f = jqb::RendezvousMessage::descriptor()->file();
  const Shape s = shape_of(f);
  EXPECT_EQ(s.messages, 28);
  EXPECT_EQ(s.enums, 4);
  EXPECT_EQ(s.oneof_names, std::vector<std::string>(3, "union"));
  EXPECT_EQ(jqb::RendezvousMessage::descriptor()->oneof_decl(0)->field_count(), 24);
}

TEST(SchemaDescriptor, FileNumTypesDifferPerMessage) {
  const std::pair<const pb::Descriptor*, pb::FieldDescriptor::Type> cases[] = {
      {jqb::FileTransferSendRequest::descriptor(), pb::FieldDescriptor::TYPE_INT32},
      {jqb::FileTransferReceiveRequest::descriptor(), pb::FieldDescriptor::TYPE_INT32},
      {jqb::FileTransferSendConfirmRequest::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
      {jqb::FileRemoveFile::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
      {jqb::FileTransferBlock::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
      {jqb::FileTransferDigest::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
      {jqb::FileTransferError::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
      {jqb::FileTransferDone::descriptor(), pb::FieldDescriptor::TYPE_SINT32},
  };
  for (auto [d, type] : cases) {
    const auto* field = d->FindFieldByName("file_num");
    ASSERT_NE(field, nullptr) << d->name();
    EXPECT_EQ(field->type(), type) << d->name();
  }
}

TEST(SchemaDescriptor, ClipboardFileMessagesStartAtFieldTwoOrThree) {
  const std::pair<const pb::Descriptor*, int> cases[] = {
      {jqb::CliprdrFormat::descriptor(), 2},
      {jqb::CliprdrServerFormatList::descriptor(), 2},
      {jqb::CliprdrServerFormatListResponse::descriptor(), 2},
      {jqb::CliprdrServerFormatDataRequest::descriptor(), 2},
      {jqb::CliprdrServerFormatDataResponse::descriptor(), 2},
      {jqb::CliprdrFileContentsRequest::descriptor(), 2},
      {jqb::CliprdrFileContentsResponse::descriptor(), 3},
  };
  for (auto [d, first] : cases) {
    int lowest = 1 << 29;
    for (int i = 0; i < d->field_count(); ++i) lowest = std::min(lowest, d->field(i)->number());
    EXPECT_EQ(lowest, first) << d->name();
  }
  EXPECT_EQ(jqb::CliprdrFileContentsRequest::descriptor()->FindFieldByName("clip_data_id")->number(), 9);
}

}  // namespace
