#include "vexo_common/bytes_codec.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vexo_common::bytes_codec {

namespace {

std::uint8_t* allocate(std::size_t n) {
  if (n == 0) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::malloc(n));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void ByteBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

ByteBuffer::ByteBuffer(std::size_t capacity) : storage_(allocate(capacity)), capacity_(capacity) {}

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : storage_(std::move(o.storage_)), capacity_(o.capacity_), head_(o.head_), tail_(o.tail_) {
  o.capacity_ = o.head_ = o.tail_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    storage_ = std::move(o.storage_);
    capacity_ = o.capacity_;
    head_ = o.head_;
    tail_ = o.tail_;
    o.capacity_ = o.head_ = o.tail_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() = default;

void ByteBuffer::make_room(std::size_t n) {
  if (capacity_ - tail_ >= n) return;
  const std::size_t len = size();
  if (capacity_ - len >= n) {
    // Enough room once the consumed front is reclaimed.
    if (len) std::memmove(storage_.get(), storage_.get() + head_, len);
    head_ = 0;
    tail_ = len;
    return;
  }
  // Grow: at least what is asked, and at least double, so that a run of
  // appends stays amortised; but no further than a set limit.
  std::size_t doubled = capacity_ * 2;
  if (growth_limit_ != 0) doubled = std::min(doubled, growth_limit_);
  std::size_t want = std::max(len + n, doubled);
  if (head_ && len) std::memmove(storage_.get(), storage_.get() + head_, len);
  auto* grown = static_cast<std::uint8_t*>(std::realloc(storage_.get(), want));
  if (!grown) throw std::bad_alloc();
  (void)storage_.release();
  storage_.reset(grown);
  capacity_ = want;
  head_ = 0;
  tail_ = len;
}

void ByteBuffer::reserve_free(std::size_t n) { make_room(n); }

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t min_size) {
  make_room(min_size);
  return {storage_.get() + tail_, capacity_ - tail_};
}

void ByteBuffer::commit(std::size_t n) {
  assert(n <= capacity_ - tail_);
  tail_ += n;
}

void ByteBuffer::append(const void* p, std::size_t n) {
  if (!n) return;
  make_room(n);
  std::memcpy(storage_.get() + tail_, p, n);
  tail_ += n;
}

void ByteBuffer::consume(std::size_t n) {
  assert(n <= size());
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

Bytes ByteBuffer::take_front(std::size_t n) {
  assert(n <= size());
  Bytes out(data(), data() + n);
  consume(n);
  return out;
}

void ByteBuffer::wipe() {
  if (storage_) sodium_memzero(storage_.get(), capacity_);
}

Result<std::size_t> BytesCodec::encode_header(std::size_t n, std::uint8_t (&out)[kMaxHeader]) {
  std::size_t h;
  if (n < 0x40) {
    h = 1;
  } else if (n < 0x4000) {
    h = 2;
  } else if (n < 0x400000) {
    h = 3;
  } else if (n < 0x40000000) {
    h = 4;
  } else {
    return Err("Overflow");
  }
  const std::uint32_t v = (static_cast<std::uint32_t>(n) << 2) | static_cast<std::uint32_t>(h - 1);
  for (std::size_t i = 0; i < h; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return h;
}

Status BytesCodec::encode(std::span<const std::uint8_t> payload, ByteBuffer& out) const {
  if (raw_) {
    out.append(payload);
    return Ok();
  }
  std::uint8_t header[kMaxHeader];
  auto h = encode_header(payload.size(), header);
  if (!h) return h.err();
  auto room = out.prepare(*h + payload.size());
  std::memcpy(room.data(), header, *h);
  if (!payload.empty()) std::memcpy(room.data() + *h, payload.data(), payload.size());
  out.commit(*h + payload.size());
  return Ok();
}

Result<std::optional<std::size_t>> BytesCodec::decode_in_place(ByteBuffer& in) {
  if (raw_) {
    if (in.empty()) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{in.size()};
  }
  if (!pending_) {
    if (in.empty()) return std::optional<std::size_t>{};
    const std::uint8_t* p = in.data();
    const std::size_t h = (p[0] & 3u) + 1;
    if (in.size() < h) return std::optional<std::size_t>{};
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < h; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    const std::size_t n = v >> 2;
    if (n > max_frame_length_) return Err("Too big packet");
    in.consume(h);
    // Reserve for the rest of the payload, but never more than kMaxReadAhead
    // ahead of the bytes that are actually here: a header alone must not be
    // able to make us allocate its whole announced length.
    const std::size_t missing = n > in.size() ? n - in.size() : 0;
    const std::size_t r = std::min(missing, kMaxReadAhead);
    if (in.free_capacity() < r) in.reserve_free(r);
    pending_ = n;
    // The buffer grows with the frame as it arrives, up to the frame itself.
    if (missing > 0) in.set_growth_limit(n);
  }
  if (in.size() < *pending_) return std::optional<std::size_t>{};
  const std::size_t n = *pending_;
  pending_.reset();
  in.set_growth_limit(0);
  return std::optional<std::size_t>{n};
}

Result<std::optional<Bytes>> BytesCodec::decode(ByteBuffer& in) {
  auto n = decode_in_place(in);
  if (!n) return n.err();
  if (!*n) return std::optional<Bytes>{};
  return std::optional<Bytes>{in.take_front(**n)};
}

}  // namespace vexo_common::bytes_codec
