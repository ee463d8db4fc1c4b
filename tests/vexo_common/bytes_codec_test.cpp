#include "vexo_common/bytes_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using vexo_common::bytes_codec::ByteBuffer;
using vexo_common::bytes_codec::Bytes;
using vexo_common::bytes_codec::BytesCodec;

namespace {

Bytes header_of(std::size_t n) {
  std::uint8_t h[BytesCodec::kMaxHeader];
  auto len = BytesCodec::encode_header(n, h);
  if (!len) return {};
  return Bytes(h, h + *len);
}

Bytes frames_of(const std::vector<Bytes>& payloads) {
  ByteBuffer out;
  BytesCodec codec;
  for (const auto& p : payloads) EXPECT_TRUE(codec.encode(p, out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

}  // namespace

TEST(BytesCodec, HeaderTableBothWays) {
  struct Case {
    std::size_t n;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {300, {0xB1, 0x04}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xFE, 0xFF, 0xFF}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
      {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(header_of(c.n), c.header);
    // Reading the header back announces the same length: feed the header and
    // exactly n bytes (only for the lengths that are cheap to materialise).
    if (c.n > 5'000'000) continue;
    BytesCodec codec;
    ByteBuffer in;
    in.append(c.header);
    Bytes payload(c.n, 0x5A);
    in.append(payload);
    auto frame = codec.decode(in);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ(frame->value().size(), c.n);
    EXPECT_TRUE(in.empty());
  }
  std::uint8_t h[BytesCodec::kMaxHeader];
  auto overflow = BytesCodec::encode_header(1073741824, h);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), "Overflow");
}

TEST(BytesCodec, OverflowLeavesOutputUnchanged) {
  // A payload of 2^30 bytes is refused without touching the output buffer.
  // The span only needs a length; the bytes are never read.
  static const std::uint8_t dummy = 0;
  std::span<const std::uint8_t> huge(&dummy, std::size_t{1} << 30);
  BytesCodec codec;
  ByteBuffer out;
  out.append(Bytes{1, 2, 3});
  auto st = codec.encode(huge, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Overflow");
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), (Bytes{1, 2, 3}));
}

TEST(BytesCodec, PartialInputAndSeveralFrames) {
  BytesCodec codec;
  ByteBuffer in;
  // First byte of a 3-byte header: nothing is consumed.
  in.append(Bytes{0x02});
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.size(), 1u);
  // Rest of the header: the header is consumed, payload awaited.
  in.append(Bytes{0x00, 0x01});  // 16384 bytes announced
  r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.size(), 0u);
  EXPECT_TRUE(codec.awaiting_payload());
  // The payload arrives in pieces; the header is not read again, and the
  // frame comes out once, when its last byte is there, followed by a second
  // frame that shared the last read.
  Bytes payload(16384);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  in.append(payload.data(), 10000);
  r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  Bytes tail(payload.begin() + 10000, payload.end());
  auto second = frames_of({Bytes{'h', 'i'}, Bytes{}});
  tail.insert(tail.end(), second.begin(), second.end());
  in.append(tail);
  r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, payload);
  r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, (Bytes{'h', 'i'}));
  r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE((*r)->empty());
  r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(BytesCodec, LongerHeaderThanNeededIsAccepted) {
  BytesCodec codec;
  ByteBuffer in;
  // 5 bytes announced with a 4-byte header: v = 5*4 + 3 = 23.
  in.append(Bytes{23, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'});
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

TEST(BytesCodec, HugeAnnouncedFrameReservesOnlyABoundedBuffer) {
  BytesCodec codec;
  ByteBuffer in(8192);
  in.append(header_of(BytesCodec::kMaxPayload));
  in.append(Bytes(100, 1));
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Room for the read-ahead cap plus what had arrived, within the buffer's
  // doubling growth: nowhere near the announced gigabyte.
  EXPECT_GE(in.free_capacity(), BytesCodec::kMaxReadAhead);
  EXPECT_LE(in.capacity(), 2 * (BytesCodec::kMaxReadAhead + 8192));
}

// A long frame arriving in small reads: the buffer grows with it, but never
// to twice the frame (a 3 MiB frame in a doubling buffer would take 4 MiB),
// and the next frame behind it grows the buffer as before.
TEST(BytesCodec, ALongFrameGrowsTheBufferNoFurtherThanItself) {
  constexpr std::size_t kFrame = 3u << 20, kRead = 8192;
  BytesCodec codec;
  ByteBuffer in(kRead);
  in.append(header_of(kFrame));
  std::size_t sent = 0;
  std::optional<Bytes> frame;
  while (!frame) {
    auto r = codec.decode(in);
    ASSERT_TRUE(r.ok());
    if (*r) {
      frame = std::move(**r);
      break;
    }
    ASSERT_LT(sent, kFrame);
    auto room = in.prepare(kRead);
    const std::size_t n = std::min(kRead, kFrame - sent);
    std::fill_n(room.data(), n, std::uint8_t{7});
    in.commit(n);
    sent += n;
    EXPECT_LE(in.capacity(), kFrame + kRead);
  }
  EXPECT_EQ(frame->size(), kFrame);
  // The limit went with the frame: a full buffer doubles again.
  const std::size_t cap = in.capacity();
  in.append(Bytes(cap - in.size(), 1));
  in.append(Bytes(1, 1));
  EXPECT_GE(in.capacity(), 2 * cap);
}

TEST(BytesCodec, MaximumFrameLengthAndRawMode) {
  BytesCodec codec;
  codec.set_max_frame_length(100);
  ByteBuffer in;
  in.append(frames_of({Bytes(100, 1), Bytes(101, 2)}));
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->size(), 100u);
  const std::size_t before = in.size();
  r = codec.decode(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too big packet");
  EXPECT_EQ(in.size(), before);

  BytesCodec raw;
  raw.set_raw(true);
  ByteBuffer out;
  ASSERT_TRUE(raw.encode(Bytes{9, 8, 7}, out).ok());
  EXPECT_EQ(out.size(), 3u);
  auto chunk = raw.decode(out);
  ASSERT_TRUE(chunk.ok() && chunk->has_value());
  EXPECT_EQ(**chunk, (Bytes{9, 8, 7}));
}
