// Strict decoding: refused input with its error text, the nesting limit,
// replacement of repeated messages, unknown fields and groups.
#include <gtest/gtest.h>

#include <set>

#include "base/protos/messages.h"
#include "codec_nesting.pb.h"
#include "codec_wire.h"

namespace {

using namespace codec_test;
namespace protos = base::protos;

template <class T>
std::string error_of(const std::string& bytes) {
  auto r = protos::decode<T>(bytes);
  return r.ok() ? "ok" : r.error();
}

struct Refused {
  const char* name;
  std::string (*decode)(const std::string&);
  const char* input;
  const char* error;
};

TEST(CodecDecode, RefusesMalformedInputWithItsErrorText) {
  using jqb::Message;
  const Refused cases[] = {
      {"field number 0", error_of<Message>, "00", "Incorrect tag"},
      {"wire type 6", error_of<Message>, "0e 00", "Incorrect tag"},
      {"wire type 7", error_of<Message>, "0f", "Incorrect tag"},
      {"bad tag inside a skipped group", error_of<Message>, "0b 07 0c", "Incorrect tag"},
      {"end group with no open group", error_of<Message>, "0c", "Unexpected wire type"},
      {"tag longer than 32 bits", error_of<Message>, "ff ff ff ff 7f", "Incorrect varint"},
      {"tag of six bytes", error_of<Message>, "80 80 80 80 80 01", "Incorrect varint"},
      {"uint32 above 32 bits", error_of<jqb::WindowsSession>, "08 ff ff ff ff 1f", "Incorrect varint"},
      {"sint32 above 32 bits", error_of<jqb::SwitchDisplay>, "10 80 80 80 80 10", "Incorrect varint"},
      {"int64 tenth byte above 1", error_of<jqb::EncodedVideoFrame>, "18 ff ff ff ff ff ff ff ff ff 02",
       "Incorrect varint"},
      {"varint of eleven bytes", error_of<jqb::EncodedVideoFrame>, "18 ff ff ff ff ff ff ff ff ff ff 01",
       "Incorrect varint"},
      {"string length above 32 bits", error_of<jqb::Hash>, "0a ff ff ff ff 7f", "Incorrect varint"},
      {"truncated tag", error_of<Message>, "80", "Unexpected EOF"},
      {"truncated varint", error_of<Message>, "08 80", "Unexpected EOF"},
      {"truncated fixed64", error_of<Message>, "09 01 02 03", "Unexpected EOF"},
      {"length past the input", error_of<Message>, "0a 05 61", "Unexpected EOF"},
      {"nested length past the input", error_of<Message>, "3a 05 0a", "Unexpected EOF"},
      {"string past its message", error_of<Message>, "3a 03 0a 05 61", "Truncated message"},
      {"unterminated group", error_of<Message>, "0b 08 01", "Unexpected EOF"},
      {"unterminated group in a nested message", error_of<Message>, "3a 03 0b 08 01", "Truncated message"},
      {"nested message past its parent", error_of<Message>, "3a 02 32 05",
       "New limit must not be greater than current limit"},
      {"resolution two bytes past its switch display", error_of<Message>, "9a 01 06 2a 04 42 04 08 01",
       "New limit must not be greater than current limit"},
      {"nested length overflowing 64 bits", error_of<Message>, "3a ff ff ff ff ff ff ff ff ff 01",
       "Limit overflow"},
      {"int32 of 4294967295", error_of<Message>, "32 06 70 ff ff ff ff 0f",
       "Value too large for i32: 4294967295"},
      {"int32 of 2147483648", error_of<Message>, "32 06 70 80 80 80 80 08",
       "Value too large for i32: 2147483648"},
      {"int32 too large in a packed run", error_of<jqb::CaptureDisplays>, "0a 06 01 80 80 80 80 08",
       "Value too large for i32: 2147483648"},
      {"enum too large", error_of<jqb::OptionMessage>, "08 80 80 80 80 08",
       "Value too large for i32: 2147483648"},
      {"enum below the i32 range", error_of<jqb::OptionMessage>, "08 ff ff ff ff f7 ff ff ff ff 01",
       "Value too large for i32: -2147483649"},
      {"invalid UTF-8", error_of<Message>, "3a 04 0a 02 c3 28", "Invalid UTF-8 sequence"},
      {"invalid UTF-8 deep in a file response", error_of<Message>, "92 01 08 0a 06 1a 04 12 02 c3 28",
       "Invalid UTF-8 sequence"},
      {"UTF-16 surrogate in a rendezvous id", error_of<jqb::RendezvousMessage>, "32 05 0a 03 ed a0 80",
       "Invalid UTF-8 sequence"},
      {"invalid UTF-8 in an earlier, replaced occurrence", error_of<Message>,
       "3a 04 0a 02 c3 28 3a 03 0a 01 61", "Invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(hex(c.input)), c.error) << c.name;
  }
}

TEST(CodecDecode, AcceptsTheFullRangeOfValues) {
  // -1 as the ten-byte sign-extended varint.
  auto m = protos::decode_message(hex("32 0b 70 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->video_frame().display(), -1);

  auto s = protos::decode<jqb::WindowsSession>(hex("08 ff ff ff ff 0f"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->sid(), 4294967295u);

  auto f = protos::decode<jqb::Features>(hex("08 02"));  // any non-zero varint is true
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->privacy_mode());

  auto empty = protos::decode_message("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->union_case(), jqb::Message::UNION_NOT_SET);

  auto cursor = protos::decode_message(hex("70 00"));
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->union_case(), jqb::Message::kCursorId);
}

std::string nodes(int levels) {
  return levels == 0 ? std::string() : ld(1, nodes(levels - 1));
}

int depth_of(const nvtest::Node& n) { return n.has_child() ? 1 + depth_of(n.child()) : 0; }

TEST(CodecDecode, NestingLimitIsOneHundredLevelsBelowTheTop) {
  auto ok = protos::decode<nvtest::Node>(nodes(100));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(depth_of(*ok), 100);
  EXPECT_EQ(protos::decode<nvtest::Node>(nodes(101)).error(), "Over recursion limit");
}

TEST(CodecDecode, GroupsNestedInASkippedGroupCountAgainstTheLimit) {
  auto groups = [](int nested) {
    return tag(1, 3) + [&] {
      std::string s;
      for (int i = 0; i < nested; ++i) s += tag(2, 3);
      s += vi(3, 1);
      for (int i = 0; i < nested; ++i) s += tag(2, 4);
      return s;
    }() + tag(1, 4);
  };
  auto ok = protos::decode_message(groups(100) + ld(5, ""));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->has_test_delay());
  EXPECT_EQ(protos::decode_message(groups(101)).error(), "Over recursion limit");
  // One level down, one group less fits.
  EXPECT_EQ(protos::decode_message(ld(7, groups(100))).error(), "Over recursion limit");
  EXPECT_TRUE(protos::decode_message(ld(7, groups(99))).ok());
}

TEST(CodecDecode, RepeatedMessageFieldReplacesTheEarlierOne) {
  const std::string first = ld(8, vi(1, 1920) + vi(2, 1080));
  const std::string second = ld(8, vi(1, 800));
  auto d = protos::decode<jqb::SwitchDisplay>(first + vi(1, 3) + second);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->original_resolution().width(), 800);
  EXPECT_EQ(d->original_resolution().height(), 0);
  EXPECT_EQ(d->display(), 3);

  // The same deep inside a message that is itself replaced and kept.
  const std::string misc = ld(5, first + second);
  auto m = protos::decode_message(ld(19, ld(5, vi(1, 9))) + ld(19, misc));
  ASSERT_TRUE(m.ok()) << m.error();
  const auto& sd = m->misc().switch_display();
  EXPECT_EQ(sd.display(), 0);
  EXPECT_EQ(sd.original_resolution().width(), 800);
  EXPECT_EQ(sd.original_resolution().height(), 0);
}

TEST(CodecDecode, OneofMemberReplacesWhateverTheUnionHeld) {
  const std::string file_transfer_a = ld(7, ld(1, "a") + vi(2, 1));
  const std::string file_transfer_b = ld(7, ld(1, "b"));
  const std::string port_forward = ld(8, ld(1, "h"));

  auto same_member = protos::decode<jqb::LoginRequest>(file_transfer_a + ld(1, "u") + file_transfer_b);
  ASSERT_TRUE(same_member.ok());
  EXPECT_EQ(same_member->file_transfer().dir(), "b");
  EXPECT_FALSE(same_member->file_transfer().show_hidden());
  EXPECT_EQ(same_member->username(), "u");

  auto a = protos::decode<jqb::LoginRequest>(file_transfer_a + port_forward);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->union_case(), jqb::LoginRequest::kPortForward);
  auto b = protos::decode<jqb::LoginRequest>(port_forward + file_transfer_a);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->union_case(), jqb::LoginRequest::kFileTransfer);

  auto m = protos::decode_message(ld(9, ld(1, "salt")) + ld(5, vi(1, 7)));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->union_case(), jqb::Message::kTestDelay);

  // An empty member selects it; the same field number as a varint is unknown.
  auto camera = protos::decode<jqb::LoginRequest>(ld(15, "") + vi(15, 1));
  ASSERT_TRUE(camera.ok());
  EXPECT_TRUE(camera->has_view_camera());
  EXPECT_EQ(camera->GetReflection()->GetUnknownFields(*camera).field_count(), 1);
}

// Decodes, then encodes again.
std::string round_trip(const std::string& input, const google::protobuf::Message& prototype) {
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  auto st = protos::decode_into(*m, input);
  if (!st) return "error: " + st.error();
  return to_hex(*protos::encode(*m));
}

TEST(CodecDecode, UnknownFieldsSurviveGroupedByNumberAndGroupsAreDropped) {
  struct Case {
    const char* name;
    const google::protobuf::Message& type;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"member number with another wire type", jqb::Message::default_instance(), hex("18 05"), hex("18 05")},
      {"unknown varint 99", jqb::FileEntry::default_instance(), ld(2, "a") + vi(99, 7), ld(2, "a") + vi(99, 7)},
      {"known field length-delimited", jqb::Features::default_instance(), hex("0a 01 01"), hex("0a 01 01")},
      {"unknown written after known", jqb::FileEntry::default_instance(), vi(99, 7) + ld(2, "a"),
       ld(2, "a") + vi(99, 7)},
      {"grouped by number: 32-bit, 64-bit, varint, length-delimited",
       jqb::FileEntry::default_instance(),
       vi(99, 1) + ld(99, "x") + vi(98, 2) + tag(99, 5) + hex("04 00 00 00") + tag(99, 1) +
           hex("08 00 00 00 00 00 00 00") + vi(99, 3),
       vi(98, 2) + tag(99, 5) + hex("04 00 00 00") + tag(99, 1) + hex("08 00 00 00 00 00 00 00") +
           vi(99, 1) + vi(99, 3) + ld(99, "x")},
      {"group skipped, end number not compared", jqb::Message::default_instance(),
       tag(1, 3) + vi(1, 1) + ld(2, "z") + tag(7, 4) + ld(5, ""), ld(5, "")},
      {"non-minimal length re-encoded", jqb::Message::default_instance(), hex("2a 80 80 80 80 80 00"),
       ld(5, "")},
      {"packed and unpacked mixed", jqb::CaptureDisplays::default_instance(),
       ld(1, hex("01 02")) + vi(1, 3) + ld(1, hex("04")), ld(1, hex("01 02 03 04"))},
      {"enum number without a name", jqb::OptionMessage::default_instance(), vi(1, 1), vi(1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(c.input, c.type), to_hex(c.output)) << c.name;
  }
}

// Every prefix and many single-byte changes of a rich message either decode or
// fail with one of the decode errors; a decoded message encodes and decodes
// back to itself.
TEST(CodecDecode, MalformedVariantsOfARealMessageNeverCrash) {
  jqb::Message msg;
  auto* login = msg.mutable_login_request();
  login->set_username("user\xc3\xa9");
  login->set_password("secret");
  login->mutable_option()->set_custom_fps(-30);
  login->mutable_option()->mutable_supported_decoding()->set_ability_vp9(1);
  login->mutable_os_login()->set_username("root");
  login->mutable_terminal()->set_service_id("t");
  login->set_session_id(1ull << 40);
  std::string bytes = *protos::encode(msg) + vi(99, 5) + tag(98, 3) + vi(1, 1) + tag(98, 4);

  const std::set<std::string> known = {
      "Unexpected EOF", "Truncated message", "Incorrect tag", "Incorrect varint", "Unexpected wire type",
      "Invalid UTF-8 sequence", "Over recursion limit", "Limit overflow",
      "New limit must not be greater than current limit"};
  int decoded = 0;
  auto probe = [&](const std::string& input) {
    auto r = protos::decode_message(input);
    EXPECT_EQ(protos::check_wire(jqb::Message::descriptor(), input).ok(), r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(known.count(r.error()) || r.error().rfind("Value too large for i32: ", 0) == 0)
          << r.error();
      return;
    }
    ++decoded;
    auto again = protos::decode_message(*protos::encode(*r));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(same(*again, *r));
  };
  for (size_t n = 0; n <= bytes.size(); ++n) probe(bytes.substr(0, n));
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int v : {0x00, 0x01, 0x07, 0x0c, 0x7f, 0x80, 0xc3, 0xff}) {
      std::string mutated = bytes;
      mutated[i] = static_cast<char>(v);
      probe(mutated);
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
