// Fuzz target over the frame codec's decoder as a stream reader drives it:
// the input after a two-byte prelude is the byte stream, handed to the
// decoder in chunks whose sizes the prelude seeds (from one byte at a time to
// everything at once). The first prelude byte picks the frame-length limit,
// the buffer's starting capacity, the reader's room request, decode or
// decode_in_place, and raw mode.
//
// The frames that come out must be those of a plain one-pass reading of the
// whole stream, however it was chunked, and the decoder must fail exactly
// where that reading meets a header above the limit. Every frame encodes to
// the shortest header and decodes back to the same payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "vexo_common/bytes_codec.h"

using vexo_common::bytes_codec::ByteBuffer;
using vexo_common::bytes_codec::Bytes;
using vexo_common::bytes_codec::BytesCodec;

namespace {

struct Reading {
  std::vector<Bytes> frames;
  bool too_big = false;  // stopped at a header above the limit
};

// The stream read in one pass, straight from the header layout.
Reading read_whole(std::span<const uint8_t> s, size_t limit) {
  Reading r;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t h = (s[pos] & 3u) + 1;
    if (s.size() - pos < h) break;
    uint32_t v = 0;
    for (size_t i = 0; i < h; ++i) v |= static_cast<uint32_t>(s[pos + i]) << (8 * i);
    const size_t n = v >> 2;
    if (n > limit) {
      r.too_big = true;
      break;
    }
    if (s.size() - pos - h < n) break;
    r.frames.emplace_back(s.begin() + pos + h, s.begin() + pos + h + n);
    pos += h + n;
  }
  return r;
}

// Chunk sizes from a small linear congruential sequence; `seed` 0 gives the
// whole stream at once, 1 one byte at a time.
size_t next_chunk(uint32_t& state, uint8_t seed, size_t left) {
  if (seed == 0) return left;
  if (seed == 1) return 1;
  state = state * 1103515245u + 12345u;
  return std::min<size_t>(left, 1 + (state >> 16) % (seed * 4u));
}

void check_reencodes(const Bytes& payload) {
  ByteBuffer out;
  BytesCodec codec;
  if (!codec.encode(payload, out)) std::abort();
  uint8_t header[BytesCodec::kMaxHeader];
  auto h = BytesCodec::encode_header(payload.size(), header);
  if (!h || out.size() != *h + payload.size()) std::abort();
  auto back = codec.decode(out);
  if (!back || !*back || **back != payload || !out.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t seed = data[1];
  const std::span<const uint8_t> stream(data + 2, size - 2);

  static constexpr size_t kLimits[] = {BytesCodec::kMaxPayload, 0, 63, 64, 1000, 16384};
  static constexpr size_t kCapacities[] = {8192, 0, 1, 17};
  const size_t limit = kLimits[(mode & 7) % std::size(kLimits)];
  const size_t capacity = kCapacities[(mode >> 3) & 3];
  const size_t room = (mode & 0x20) ? 8192 : 1;
  const bool in_place = mode & 0x40;
  const bool raw = mode & 0x80;

  BytesCodec codec;
  codec.set_max_frame_length(limit);
  codec.set_raw(raw);
  ByteBuffer in(capacity);
  std::vector<Bytes> frames;
  bool failed = false;
  Bytes raw_seen;
  uint32_t state = seed;
  size_t pos = 0;
  while (pos < stream.size() && !failed) {
    const size_t want = next_chunk(state, seed, stream.size() - pos);
    auto space = in.prepare(room);
    if (space.size() < room) std::abort();
    const size_t n = std::min(want, space.size());
    std::memcpy(space.data(), stream.data() + pos, n);
    in.commit(n);
    pos += n;
    for (;;) {
      std::optional<Bytes> frame;
      if (in_place) {
        auto len = codec.decode_in_place(in);
        if (!len) {
          failed = true;
          break;
        }
        if (!*len) break;
        if (**len > in.size()) std::abort();
        frame = Bytes(in.data(), in.data() + **len);
        in.consume(**len);
      } else {
        auto f = codec.decode(in);
        if (!f) {
          failed = true;
          break;
        }
        if (!*f) break;
        frame = std::move(**f);
      }
      if (raw) {
        raw_seen.insert(raw_seen.end(), frame->begin(), frame->end());
      } else {
        check_reencodes(*frame);
        frames.push_back(std::move(*frame));
      }
      if (in.empty()) break;
    }
  }

  if (raw) {
    // Raw mode passes every byte through, in order, as it came.
    if (failed || !in.empty() || raw_seen != Bytes(stream.begin(), stream.end())) std::abort();
    return 0;
  }
  const Reading whole = read_whole(stream, limit);
  if (failed != whole.too_big || frames != whole.frames) std::abort();
  return 0;
}
