// Encoding: field order (declaration order, the oneof member last), exact
// bytes of the documented cases, and a round trip of every schema type.
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <random>

#include "base/protos/messages.h"
#include "codec_wire.h"

namespace {

using namespace codec_test;
namespace protos = base::protos;
namespace pb = google::protobuf;

std::string encoded_hex(const pb::Message& m) {
  auto r = protos::encode(m);
  return r.ok() ? to_hex(*r) : "error: " + r.error();
}

TEST(CodecEncode, WritesPlainFieldsInDeclarationOrderThenTheOneofMember) {
  jqb::LoginRequest login;
  login.set_username("u");
  login.set_video_ack_required(true);
  login.mutable_file_transfer();
  EXPECT_EQ(encoded_hex(login), "0a 01 75 48 01 3a 00");

  jqb::LoginResponse response;
  response.set_error("x");
  response.set_enable_trusted_devices(true);
  EXPECT_EQ(encoded_hex(response), "18 01 0a 01 78");

  jqb::PunchHoleResponse punch;
  punch.set_is_local(true);
  punch.set_feedback(3);
  EXPECT_EQ(encoded_hex(punch), "40 03 30 01");

  // A reordered level above a payload written by the generated serializer.
  jqb::Message msg;
  auto* frame = msg.mutable_video_frame();
  frame->set_display(1);
  auto* encoded = frame->mutable_vp9s()->add_frames();
  encoded->set_data("ab");
  encoded->set_key(true);
  EXPECT_EQ(encoded_hex(msg), "32 0c 70 01 32 08 0a 06 0a 02 61 62 10 01");

  // Unknown fields come after the known ones.
  auto entry = protos::decode<jqb::LoginRequest>(vi(99, 7) + ld(1, "u"));
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(encoded_hex(*entry), to_hex(ld(1, "u") + vi(99, 7)));
}

TEST(CodecEncode, SetMembersAndPresentMessagesAreWrittenEvenWhenEmpty) {
  jqb::Message msg;
  EXPECT_EQ(encoded_hex(msg), "");
  msg.set_cursor_id(0);
  EXPECT_EQ(encoded_hex(msg), "70 00");
  msg.mutable_misc();
  EXPECT_EQ(encoded_hex(msg), "9a 01 00");

  jqb::VideoFrame frame;
  frame.set_display(-1);
  EXPECT_EQ(encoded_hex(frame), "70 ff ff ff ff ff ff ff ff ff 01");
}

TEST(CodecEncode, SharedBufferHoldsTheEncoding) {
  jqb::Message msg;
  msg.mutable_test_delay()->set_time(5);
  auto shared = protos::encode_shared(msg);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(**shared, *protos::encode(msg));
  protos::SharedBytes copy = *shared;  // senders share it, nothing is copied
  EXPECT_EQ(copy->data(), (*shared)->data());
}

// Sets every field of `m` (one member per oneof) to a value that is written,
// negative numbers and unnamed enum numbers included.
void fill(pb::Message& m, std::mt19937& rng, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  auto set = [&](const pb::FieldDescriptor* f) {
    const int n = f->is_repeated() ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      const bool rep = f->is_repeated();
      const int v = static_cast<int>(rng() % 1000) + 1;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, -v) : r->SetInt32(&m, f, -v);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(&m, f, -v * 100000LL) : r->SetInt64(&m, f, -v * 100000LL);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, 4000000000u + v) : r->SetUInt32(&m, f, 4000000000u + v);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, 1ull << 50) : r->SetUInt64(&m, f, 1ull << 50);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(&m, f, 1.25 * v) : r->SetDouble(&m, f, 1.25 * v);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(&m, f, 0.5f) : r->SetFloat(&m, f, 0.5f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          rep ? r->AddEnumValue(&m, f, 7 + v) : r->SetEnumValue(&m, f, 1 + v % 2);
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string s = f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2) : "t\xc3\xa9";
          rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          pb::Message* child = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          if (depth < 4) fill(*child, rng, depth + 1);
          break;
        }
      }
    }
  };
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->real_containing_oneof() == nullptr) set(d->field(i));
  }
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    const auto* oneof = d->oneof_decl(o);
    set(oneof->field(static_cast<int>(rng() % static_cast<unsigned>(oneof->field_count()))));
  }
}

// The position a field takes in the written order.
int rank(const pb::FieldDescriptor* f) {
  if (const auto* oneof = f->real_containing_oneof()) return f->containing_type()->field_count() + oneof->index();
  return f->index();
}

// Walks the written bytes of `d` and its nested messages, checking the order.
void expect_written_in_order(const pb::Descriptor* d, const std::string& bytes, const std::string& path) {
  size_t pos = 0;
  int last = -1;
  auto read_varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; pos < bytes.size(); shift += 7) {
      auto b = static_cast<uint8_t>(bytes[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    return v;
  };
  while (pos < bytes.size()) {
    uint64_t tag = read_varint();
    const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(tag >> 3));
    ASSERT_NE(f, nullptr) << path;
    EXPECT_GE(rank(f), last) << path << "." << f->name() << " written out of order";
    last = rank(f);
    switch (tag & 7) {
      case 0: read_varint(); break;
      case 1: pos += 8; break;
      case 5: pos += 4; break;
      case 2: {
        auto len = static_cast<size_t>(read_varint());
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          expect_written_in_order(f->message_type(), bytes.substr(pos, len), path + "." + f->name());
        }
        pos += len;
        break;
      }
      default: FAIL() << "unexpected wire type in " << path;
    }
  }
}

TEST(CodecEncode, EveryTypeOfBothSchemasRoundTripsInOrder) {
  std::mt19937 rng(7);
  int types = 0;
  for (const pb::FileDescriptor* file :
       {jqb::Message::descriptor()->file(), jqb::RendezvousMessage::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      for (int round = 0; round < 3; ++round) {
        std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
        fill(*m, rng, 0);
        auto bytes = protos::encode(*m);
        ASSERT_TRUE(bytes.ok()) << d->name() << ": " << bytes.error();
        EXPECT_EQ(bytes->size(), m->ByteSizeLong()) << d->name();
        expect_written_in_order(d, *bytes, d->name());

        std::unique_ptr<pb::Message> by_runtime(m->New());
        ASSERT_TRUE(by_runtime->ParseFromString(*bytes)) << d->name();
        EXPECT_TRUE(same(*by_runtime, *m)) << d->name();
        std::unique_ptr<pb::Message> by_us(m->New());
        auto st = protos::decode_into(*by_us, *bytes);
        ASSERT_TRUE(st.ok()) << d->name() << ": " << st.error();
        EXPECT_TRUE(same(*by_us, *m)) << d->name();
      }
      ++types;
    }
  }
  EXPECT_GT(types, 130);
}

}  // namespace
