// The frame codec of every byte stream between two machines and of every local
// IPC channel. A frame is a 1 to 4 byte little-endian header holding
// (payload length * 4) + (header length - 1), then the payload. The two low
// bits of the first byte give the header length, so a reader knows it from the
// first byte alone.
//
// The codec only moves bytes between payloads and buffers; the socket belongs
// to the caller. Typical reader loop (Asio or a plain Unix socket alike):
//
//   ByteBuffer in;
//   BytesCodec codec;
//   for (;;) {
//     auto frame = codec.decode(in);          // Result<std::optional<Bytes>>
//     if (!frame) { /* bad header: drop the connection */ }
//     if (*frame) { handle(**frame); continue; }
//     auto room = in.prepare(8192);           // writable tail, >= 8192 bytes
//     ssize_t n = ::read(fd, room.data(), room.size());
//     if (n <= 0) { /* end: in.empty() ? clean close : "bytes remaining on stream" */ }
//     in.commit(static_cast<size_t>(n));
//   }
//
// Writer: BytesCodec::encode(payload, out) appends one frame to `out`; write
// out.readable() to the socket and out.consume() what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexo_common/result.h"

namespace vexo_common::bytes_codec {

using Bytes = std::vector<std::uint8_t>;

// A growable byte buffer with a consumed front: bytes are appended at the back
// (directly through prepare/commit, or with append) and taken off the front.
// Space freed at the front is reused before the buffer grows.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity = 8192);
  ByteBuffer(ByteBuffer&&) noexcept;
  ByteBuffer& operator=(ByteBuffer&&) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // The buffered bytes, front first.
  const std::uint8_t* data() const { return storage_.get() + head_; }
  std::uint8_t* data() { return storage_.get() + head_; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  std::span<const std::uint8_t> readable() const { return {data(), size()}; }

  // Total storage and the part of it not holding buffered bytes.
  std::size_t capacity() const { return capacity_; }
  std::size_t free_capacity() const { return capacity_ - size(); }

  // Makes room so that at least `n` more bytes fit without growing again.
  void reserve_free(std::size_t n);
  // A writable region of at least `min_size` bytes behind the buffered ones
  // (all the contiguous room there is, which may be more). Fill a prefix and
  // commit it.
  std::span<std::uint8_t> prepare(std::size_t min_size);
  void commit(std::size_t n);

  void append(const void* p, std::size_t n);
  void append(std::span<const std::uint8_t> s) { append(s.data(), s.size()); }
  // Drops `n` bytes from the front (n <= size()).
  void consume(std::size_t n);
  // Copies the first `n` bytes out and drops them (n <= size()).
  Bytes take_front(std::size_t n);
  void clear() { head_ = tail_ = 0; }
  // Zeroes the whole storage (used when the bytes were secret).
  void wipe();
  // While set (non-zero), growing stops at room for this many bytes from the
  // front whenever that holds what is asked: a frame of known length then
  // never costs a buffer of twice its size. 0 lifts it.
  void set_growth_limit(std::size_t bytes) { growth_limit_ = bytes; }

 private:
  void make_room(std::size_t n);

  // Storage from malloc, so that growing can realloc: a large buffer is then
  // moved by the system's page mapping instead of being held twice while it
  // is copied.
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t growth_limit_ = 0;
};

class BytesCodec {
 public:
  // Largest payload a header can express: 2^30 - 1.
  static constexpr std::size_t kMaxPayload = (std::size_t{1} << 30) - 1;
  // An announced length never makes decode reserve more than this beyond the
  // bytes that have arrived.
  static constexpr std::size_t kMaxReadAhead = 256 * 1024;
  static constexpr std::size_t kMaxHeader = 4;

  BytesCodec() = default;

  // Writes the shortest header for a payload of `n` bytes into `out` and
  // returns its length (1 to 4), or "Overflow" when n >= 2^30.
  static Result<std::size_t> encode_header(std::size_t n, std::uint8_t (&out)[kMaxHeader]);

  // Appends one frame for `payload` to `out` (in raw mode: the bytes alone).
  // "Overflow" when the payload is too long; `out` is then unchanged.
  Status encode(std::span<const std::uint8_t> payload, ByteBuffer& out) const;

  // Removes one complete frame from the front of `in`. Result: the payload,
  // nullopt when no complete frame is there yet (partial input is kept, and a
  // consumed header is not read again), or an error ("Too big packet" when the
  // announced length exceeds max_frame_length(); the buffer is then left as
  // it was). In raw mode every buffered byte is one frame.
  Result<std::optional<Bytes>> decode(ByteBuffer& in);

  // As decode, but leaves the payload in place: returns its length n when the
  // first n bytes of `in` are a complete payload (header already consumed).
  // The caller must consume(n) before the next call. Lets a reader open a
  // sealed payload straight out of its read buffer.
  Result<std::optional<std::size_t>> decode_in_place(ByteBuffer& in);

  // Largest payload accepted on decode; kMaxPayload (no limit beyond what a
  // header can express) unless set.
  void set_max_frame_length(std::size_t n) { max_frame_length_ = n; }
  std::size_t max_frame_length() const { return max_frame_length_; }

  // Raw mode: no headers; bytes pass through as they are.
  void set_raw(bool raw) { raw_ = raw; }
  bool raw() const { return raw_; }

  // True while a header has been consumed and its payload is still awaited.
  bool awaiting_payload() const { return pending_.has_value(); }
  // The length of that payload.
  std::optional<std::size_t> awaited_length() const { return pending_; }

 private:
  std::optional<std::size_t> pending_;  // awaiting a payload of this many bytes
  std::size_t max_frame_length_ = kMaxPayload;
  bool raw_ = false;
};

}  // namespace vexo_common::bytes_codec
