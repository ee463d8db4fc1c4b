// The hand-written form of a tunnel's data chunks: the same bytes as the
// codec's, read back only in that form, and everything else left to the full
// decoder.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/protos/messages.h"
#include "base/protos/port_forward_data.h"
#include "codec_wire.h"

namespace {

using namespace codec_test;
namespace protos = base::protos;

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string chunk(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

TEST(PortForwardData, HandWrittenBytesAreTheCodecsAndReadBack) {
  const std::int32_t ids[] = {0, 1, 127, 128, 300, -1, INT_MIN, INT_MAX};
  const std::size_t sizes[] = {0, 1, 127, 128, 16383, 16384, 65536, 200000};
  for (auto id : ids) {
    for (auto n : sizes) {
      SCOPED_TRACE("id " + std::to_string(id) + ", " + std::to_string(n) + " bytes");
      jqb::Message m;
      auto* d = m.mutable_port_forward_channel()->mutable_data();
      d->set_channel_id(id);
      d->set_data(chunk(n));
      auto generic = protos::encode_bytes(m);
      ASSERT_TRUE(generic.ok());
      auto by_hand = protos::encode_message_bytes(m);
      ASSERT_TRUE(by_hand.ok());
      EXPECT_EQ(*by_hand, *generic);

      const std::string wire = text_of(*by_hand);
      auto view = protos::peek_port_forward_data(wire);
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(view->channel_id, id);
      EXPECT_EQ(view->data, d->data());
    }
  }
}

TEST(PortForwardData, OtherMessagesStillEncodeAsTheCodecDoes) {
  jqb::Message close;
  close.mutable_port_forward_channel()->mutable_close()->set_channel_id(5);
  jqb::Message open;
  open.mutable_port_forward_channel()->mutable_open()->set_host("h");
  jqb::Message delay;
  delay.mutable_test_delay()->set_time(9);
  for (const auto* m : {&close, &open, &delay}) {
    EXPECT_EQ(*protos::encode_message_bytes(*m), *protos::encode_bytes(*m));
  }
}

// Every form but the writer's own is left to the decoder, which takes or
// refuses it as before; what is read in place is always what the decoder
// would have read.
TEST(PortForwardData, OnlyTheWritersFormIsReadInPlace) {
  const std::string payload = "abc";
  const std::string data_body = vi(1, 7) + ld(2, payload);
  const std::string good = ld(33, ld(3, data_body));
  ASSERT_TRUE(protos::peek_port_forward_data(good).has_value());
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"fields the other way round", ld(33, ld(3, ld(2, payload) + vi(1, 7)))},
      {"an unknown field in the chunk", ld(33, ld(3, data_body + vi(9, 1)))},
      {"an empty bytes field written out", ld(33, ld(3, vi(1, 7) + ld(2, "")))},
      {"a zero id written out", ld(33, ld(3, vi(1, 0) + ld(2, payload)))},
      {"the id twice", ld(33, ld(3, vi(1, 7) + vi(1, 8) + ld(2, payload)))},
      {"another channel message", ld(33, ld(4, vi(1, 7)))},
      {"another message", ld(34, ld(3, data_body))},
      {"a field after the channel", good + vi(3, 1)},
      {"an id past int32", ld(33, ld(3, vi(1, 1ull << 40) + ld(2, payload)))},
      {"a chunk cut short", good.substr(0, good.size() - 1)},
      {"a length past the end", tag(33, 2) + varint(200) + ld(3, data_body)},
      {"nothing", ""},
      {"a lone tag", tag(33, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(protos::peek_port_forward_data(c.bytes).has_value());
  }
  // And a frame the decoder takes in place comes out the same both ways.
  auto decoded = protos::decode_message(good);
  ASSERT_TRUE(decoded.ok());
  auto view = protos::peek_port_forward_data(good);
  EXPECT_EQ(view->channel_id, decoded->port_forward_channel().data().channel_id());
  EXPECT_EQ(view->data, decoded->port_forward_channel().data().data());
}

}  // namespace
