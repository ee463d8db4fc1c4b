// Shape of the two schema files as the generated descriptors see them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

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
