// FramedStream: the frames of a Stream over a byte stream, cut by the frame
// codec and, once a key is installed, sealed and opened frame by frame, the
// large ones on the crypto helpers, the small ones in place.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include "vexo_common/copy_bytes.h"
#include "vexo_common/crypto_helpers.h"
#include "vexo_common/log.h"
#include "vexo_common/notify.h"
#include "vexo_common/tcp.h"

namespace vexo_common::tcp {

namespace {

using namespace asio::experimental::awaitable_operators;

// Read at least this much at a time; the codec reserves more for large frames.
constexpr std::size_t kReadChunk = 8192;
// Buffers that grew past this for one large frame are given back afterwards.
constexpr std::size_t kKeepBufferCapacity = 1024 * 1024;
// Once a stream opens on helpers, frames from this size on are opened on a
// helper thread; below it the trip there costs more than it saves.
constexpr std::size_t kOffloadMin = 16 * 1024;
// Received frames taken out ahead of the one the owner takes next: enough to
// keep both helpers busy while the owner handles one.
constexpr std::size_t kMaxOpening = 4;
// Frames queued to go out before a send waits for the oldest to be written.
constexpr std::size_t kMaxSealing = 4;
// How long the frames still queued when the owner closes may take to go out
// on a stream with no send timeout of its own.
constexpr std::uint64_t kCloseDrainMs = 5000;

}  // namespace

// A frame opened or sealed on a helper thread, or one done at once that
// queues behind such frames. It owns all it touches.
struct FramedStream::CryptoJob {
  secure::SecretKey key;
  std::uint64_t seq = 0;
  Bytes in;
  Bytes out;
  Status status;
  std::atomic<bool> done{false};
  Notify notify;

  void finish() {
    done.store(true, std::memory_order_release);
    notify.notify_waiters();
  }
  bool finished() const { return done.load(std::memory_order_acquire); }
  // Until the job is done; returns at once when the task is cancelled.
  Task<void> wait() {
    auto waiter = notify.register_waiter(co_await asio::this_coro::executor);
    if (!finished()) co_await waiter.wait();
  }
};

FramedStream::FramedStream(std::unique_ptr<ByteStream> io, SocketAddr local_addr)
    : io_(std::move(io)), local_addr_(local_addr), rbuf_(8192), wbuf_(8192) {
  codec_.set_max_frame_length(stream::kDefaultMaxFrameSize);
}

// Once large frames are sealed on helpers, a send hands its frame over and
// returns: the frames go out in the order their counter values were taken.
// Whoever finishes the front frame writes what the socket takes at once: the
// helper that sealed it, or the owner that queued a frame framed at once
// (a small one, or any behind others). What the socket does not take then
// goes to a task on the owner's executor, which waits for the socket. So a
// sealed frame goes out while the owner's thread is busy with its next block.
// A send waits while more than kMaxSealing frames are queued.
//
// A helper touches the connection only while it writes (writer Now), and
// only while the stream lives: the stream's close and failure wait for such
// a write to end, then take the connection from the queue. What a close
// leaves queued goes out from the task, which holds the connection and lives
// on the owner's executor, so the connection never outlives the event loop.
// All but the counters and the jobs' bytes are under `mu`.
struct FramedStream::Outbox {
  std::mutex mu;
  std::deque<std::shared_ptr<CryptoJob>> frames;  // the front one is written next
  std::size_t front_sent = 0;                     // of the front frame
  // Who writes now: nobody, a thread writing what the socket takes at once,
  // or the task on the owner's executor.
  enum class Writer { None, Now, Task } writer = Writer::None;
  // Why the queue stopped: a write failed, or the stream failed. Later sends
  // give it.
  std::optional<Status> failed;
  // The owner closed the stream: the task writes what is queued, then
  // closes the connection.
  bool close_when_done = false;
  Notify room;  // a frame went out, or the queue stopped
  std::vector<Bytes> spares;
  std::shared_ptr<ByteStream> io;  // while the stream lives and is open
  asio::any_io_executor ex;        // the owner's
  std::uint64_t timeout_ms = 0;

  bool active() const { return !frames.empty() || writer != Writer::None; }
  // Until no thread writes at once any more (a non-blocking write: short).
  void wait_for_writes_now(std::unique_lock<std::mutex>& lk) {
    while (writer == Writer::Now) {
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
  }
};

namespace {

using Outbox = FramedStream::Outbox;

// The front frames' written bytes leave the queue (an empty frame, as a raw
// stream's keep-alive is, leaves with the write before it).
void advance(Outbox& box, std::size_t n) {
  while (!box.frames.empty()) {
    auto& job = *box.frames.front();
    const std::size_t left = job.out.size() - box.front_sent;
    if (n < left) {
      box.front_sent += n;
      return;
    }
    n -= left;
    box.front_sent = 0;
    if (job.out.capacity() <= kKeepBufferCapacity && box.spares.size() < kMaxSealing)
      box.spares.push_back(std::move(job.out));
    box.frames.pop_front();
  }
}

Task<void> write_later(std::shared_ptr<Outbox> box, std::shared_ptr<ByteStream> io);

// Wakes the senders waiting for room, outside the lock: a waiter may resume
// on this very thread and take the lock.
void ring_room(Outbox& box, std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  box.room.notify_waiters();
  lk.lock();
}

// Hands the frames left to the task (under the lock, the stream alive).
void start_task(const std::shared_ptr<Outbox>& box) {
  box->writer = Outbox::Writer::Task;
  asio::co_spawn(box->ex, write_later(box, box->io), asio::detached);
}

// Writes the finished frames at the front from the calling thread, as far as
// the socket takes them without waiting; the rest goes to the task. Does
// nothing while another writes (it goes on to the frames behind) or once the
// stream has closed (the task has them).
void write_now(const std::shared_ptr<Outbox>& box, std::unique_lock<std::mutex>& lk) {
  if (box->writer != Outbox::Writer::None || box->failed || !box->io) return;
  box->writer = Outbox::Writer::Now;
  ByteStream* const io = box->io.get();
  while (!box->failed && !box->frames.empty() && box->frames.front()->finished()) {
    std::array<std::span<const std::uint8_t>, kMaxSealing + 1> parts;
    std::size_t count = 0, total = 0;
    for (const auto& job : box->frames) {
      if (count == parts.size() || !job->finished()) break;
      if (!job->status) {
        if (count == 0) box->failed = job->status;
        break;
      }
      parts[count] = std::span<const std::uint8_t>(job->out).subspan(count == 0 ? box->front_sent : 0);
      total += parts[count++].size();
    }
    if (count == 0) break;
    lk.unlock();
    auto wrote = io->try_write_now(std::span(parts.data(), count));
    lk.lock();
    if (box->failed) break;
    if (!wrote || (*wrote && **wrote < total)) {
      // The socket is full (or this byte stream writes only on its own
      // executor): the task waits for it.
      if (wrote) advance(*box, **wrote);
      start_task(box);
      ring_room(*box, lk);
      return;
    }
    if (!*wrote) {
      box->failed = Status(wrote->err());
      break;
    }
    advance(*box, **wrote);
    ring_room(*box, lk);
  }
  box->writer = Outbox::Writer::None;
  if (box->failed) {
    // The stream is finished: its reads end too, on the owner's executor.
    box->frames.clear();
    asio::post(box->ex, [box] {
      std::shared_ptr<ByteStream> io;
      {
        std::lock_guard lk(box->mu);
        io = box->io;
      }
      if (io) io->close();
    });
  }
  ring_room(*box, lk);
}

Task<void> write_later(std::shared_ptr<Outbox> box, std::shared_ptr<ByteStream> io) {
  // Spawned under the queue's lock, maybe on the owner's thread, where the
  // spawn runs the task at once: it starts on a later turn.
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  std::unique_lock lk(box->mu);
  for (;;) {
    if (box->failed || box->frames.empty()) break;
    const auto job = box->frames.front();
    if (!job->finished()) {
      // A helper still seals it: it writes it itself when done, unless the
      // stream has closed meanwhile, and then the frame is this task's.
      if (!box->close_when_done) break;
      lk.unlock();
      co_await job->wait();
      lk.lock();
      continue;
    }
    if (!job->status) {
      box->failed = job->status;
      break;
    }
    const auto rest = std::span<const std::uint8_t>(job->out).subspan(box->front_sent);
    const std::uint64_t limit = box->close_when_done && box->timeout_ms == 0 ? kCloseDrainMs : box->timeout_ms;
    lk.unlock();
    Status st;
    try {
      if (limit > 0) {
        st = co_await async_util::run_with_timeout(limit, io->write_all(rest));
      } else {
        st = co_await io->write_all(rest);
      }
    } catch (const boost::system::system_error& e) {
      st = Err(e.code().message());
    }
    lk.lock();
    if (box->failed) break;
    if (!st) {
      // A frame that went out in part (or not at all, with later ones
      // counted on it) leaves the peer out of step: the stream is finished.
      box->failed = st;
      break;
    }
    advance(*box, rest.size());
    ring_room(*box, lk);
  }
  box->writer = Outbox::Writer::None;
  const bool finished = box->failed || (box->close_when_done && box->frames.empty());
  if (box->failed) box->frames.clear();
  lk.unlock();
  box->room.notify_waiters();
  if (finished) io->close();
}

}  // namespace

FramedStream::~FramedStream() {
  // Frames the owner sent still go out: the task holds the connection.
  if (outbox_) close();
}

void FramedStream::fail() {
  closed_ = true;
  held_budget_.reset();
  opening_.clear();
  held_read_.reset();
  if (outbox_) {
    {
      std::unique_lock lk(outbox_->mu);
      if (!outbox_->failed) outbox_->failed = Status(Err(stream::kStreamClosed));
      outbox_->frames.clear();
      outbox_->wait_for_writes_now(lk);
      outbox_->io.reset();
    }
    outbox_->room.notify_waiters();
  }
  io_->close();
}

void FramedStream::close() {
  held_budget_.reset();
  if (outbox_) {
    std::unique_lock lk(outbox_->mu);
    outbox_->wait_for_writes_now(lk);
    if (outbox_->active() && !outbox_->failed) {
      closed_ = true;
      opening_.clear();
      held_read_.reset();
      // What is queued goes out from the task, the frames still sealing
      // too; no helper writes from here on.
      outbox_->close_when_done = true;
      if (outbox_->writer == Outbox::Writer::None) start_task(outbox_);
      outbox_->io.reset();
      return;
    }
  }
  fail();
}

bool FramedStream::move_to(const asio::any_io_executor& ex) {
  if (outbox_state().active) return false;
  return io_->move_to(ex);
}

FramedStream::OutboxState FramedStream::outbox_state() const {
  if (!outbox_) return {};
  std::lock_guard lk(outbox_->mu);
  return {outbox_->failed, outbox_->active()};
}

void FramedStream::set_max_frame_size(std::size_t n) {
  codec_.set_max_frame_length(std::min(n, stream::kUnlimitedFrameSize));
}

void FramedStream::reset_message_limits() { codec_.set_max_frame_length(stream::kUnlimitedFrameSize); }

Status FramedStream::set_key(secure::SecretKey key, bool initiator, const secure::KeyExchangeTranscript& t) {
  auto k = secure::session_key_for(std::move(key), initiator, t);
  if (!k) return k.err();
  key_ = std::move(*k);  // the old keys are overwritten
  return Ok();
}

void FramedStream::set_raw() {
  key_.reset();
  codec_.set_raw(true);
}

// Coroutines themselves, so that the bytes live in their frames while
// write_frame runs.
Task<Status> FramedStream::send(Bytes bytes) { co_return co_await write_frame(bytes, true, &bytes); }

Task<Status> FramedStream::send_raw(Bytes bytes) { co_return co_await write_frame(bytes, false); }

Task<Status> FramedStream::send_view(std::span<const std::uint8_t> bytes) { return write_frame(bytes, true); }

Task<Status> FramedStream::send_many(std::vector<Bytes> messages) {
  if (closed_) co_return Err(stream::kStreamClosed);
  // Behind what is queued: they go out with one write once it has.
  if (auto st = co_await wait_for_room(0); !st) co_return st;
  if (closed_) co_return Err(stream::kStreamClosed);
  wbuf_.clear();
  Status framed;
  for (const auto& m : messages) {
    framed = frame_into_wbuf(m, true);
    if (!framed) break;
  }
  // The messages before one that could not be framed still go out, as they
  // would one by one.
  if (!wbuf_.empty()) {
    auto st = co_await flush_wbuf();
    if (!st) co_return st;
  }
  co_return framed;
}

Task<Status> FramedStream::write_frame(std::span<const std::uint8_t> payload, bool seal, Bytes* owned) {
  if (closed_) co_return Err(stream::kStreamClosed);
  auto box = outbox_state();
  if (box.failed) {
    fail();
    co_return *box.failed;
  }
  const bool large = offload_ && seal && key_ && !codec_.raw() && payload.size() >= kOffloadMin;
  if (large || box.active) {
    const auto ex = co_await asio::this_coro::executor;
    auto queued = queue_frame(payload, seal, owned, ex);
    if (!queued) co_return queued;
    co_return co_await wait_for_room(kMaxSealing);
  }
  wbuf_.clear();
  auto framed = frame_into_wbuf(payload, seal);
  if (!framed) co_return framed;
  co_return co_await flush_wbuf();
}

Result<std::size_t> FramedStream::frame_header(std::size_t n,
                                               std::uint8_t (&header)[bytes_codec::BytesCodec::kMaxHeader]) const {
  if (codec_.raw()) return std::size_t{0};
  return bytes_codec::BytesCodec::encode_header(n, header);
}

Status FramedStream::frame_into_wbuf(std::span<const std::uint8_t> payload, bool seal) {
  // A raw stream's bytes go as they are.
  const bool sealing = seal && key_.has_value() && !codec_.raw();
  const std::size_t n = payload.size() + (sealing ? secure::kSealOverhead : 0);
  std::uint8_t header[bytes_codec::BytesCodec::kMaxHeader];
  auto h = frame_header(n, header);
  if (!h) return h.err();  // "Overflow": nothing sent, the stream stays usable
  try {
    // Room for the frame up front, so that running out of memory fails
    // here, before anything is sealed or sent.
    wbuf_.reserve_free(*h + n);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  auto room = wbuf_.prepare(*h + n);
  std::memcpy(room.data(), header, *h);
  if (sealing) {
    secure::encrypt_into(*key_, payload, room.data() + *h);
  } else if (!payload.empty()) {
    std::memcpy(room.data() + *h, payload.data(), payload.size());
  }
  wbuf_.commit(*h + n);
  return Ok();
}

Status FramedStream::queue_frame(std::span<const std::uint8_t> payload, bool seal, Bytes* owned,
                                 const asio::any_io_executor& ex) {
  const bool sealing = seal && key_.has_value();
  const std::size_t n = payload.size() + (sealing ? secure::kSealOverhead : 0);
  std::uint8_t header[bytes_codec::BytesCodec::kMaxHeader];
  auto encoded = frame_header(n, header);
  if (!encoded) return encoded.err();
  const std::size_t h = *encoded;
  if (!outbox_) {
    outbox_ = std::make_shared<Outbox>();
    outbox_->io = io_;
  }
  auto job = std::make_shared<CryptoJob>();
  const bool on_helper = sealing && offload_ && payload.size() >= kOffloadMin;
  try {
    {
      // A spare keeps its size, so one of the same size is not filled anew.
      std::lock_guard lk(outbox_->mu);
      if (!outbox_->spares.empty()) {
        job->out = std::move(outbox_->spares.back());
        outbox_->spares.pop_back();
      }
    }
    job->out.resize(h + n);
    if (on_helper && owned) {
      job->in = std::move(*owned);
    } else if (on_helper) {
      job->in.resize(payload.size());
      copy_bytes(job->in.data(), payload.data(), payload.size());
    }
  } catch (const std::exception& e) {
    // Out of memory: nothing was queued or sealed, the stream stays usable.
    return Err(e.what());
  }
  std::memcpy(job->out.data(), header, h);
  if (on_helper) {
    job->key = key_->send_key;
    job->seq = ++key_->send_seq;
  } else if (sealing) {
    secure::encrypt_into(*key_, payload, job->out.data() + h);
  } else {
    copy_bytes(job->out.data() + h, payload.data(), payload.size());
  }
  std::unique_lock lk(outbox_->mu);
  outbox_->ex = ex;
  outbox_->timeout_ms = send_timeout_ms_;
  outbox_->frames.push_back(job);
  if (on_helper) {
    lk.unlock();
    crypto_helpers::run([box = outbox_, job, h] {
      Status st;
      try {
        secure::seal_at(job->key, job->seq, job->in, job->out.data() + h);
      } catch (const std::exception& e) {
        st = Err(e.what());
      }
      std::unique_lock lk(box->mu);
      job->status = std::move(st);
      job->finish();
      write_now(box, lk);
    });
  } else {
    job->finish();
    write_now(outbox_, lk);
  }
  return Ok();
}

Task<Status> FramedStream::wait_for_room(std::size_t room) {
  const auto box = outbox_;
  if (!box) co_return Ok();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = box->room.register_waiter(ex);
    {
      std::lock_guard lk(box->mu);
      if (box->failed) break;
      // Behind a whole queue (room 0), the writer must have finished too.
      if (room == 0 ? !box->active() : box->frames.size() <= room) co_return Ok();
    }
    co_await waiter.wait();
  }
  if (!closed_) fail();
  co_return *outbox_state().failed;
}

Task<Status> FramedStream::flush_wbuf() {
  Status st;
  try {
    if (send_timeout_ms_ > 0) {
      st = co_await async_util::run_with_timeout(send_timeout_ms_, io_->write_all(wbuf_.readable()));
    } else {
      st = co_await io_->write_all(wbuf_.readable());
    }
  } catch (const boost::system::system_error& e) {
    st = Err(e.code().message());
  }
  wbuf_.clear();
  if (wbuf_.capacity() > kKeepBufferCapacity) wbuf_ = bytes_codec::ByteBuffer(8192);
  // A frame that went out in part leaves the peer out of step: the stream is
  // finished.
  if (!st) fail();
  co_return st;
}

Task<Result<std::size_t>> FramedStream::fill() {
  auto room = rbuf_.prepare(kReadChunk);
  auto r = co_await io_->read_some(room);
  if (r && *r) rbuf_.commit(*r);
  co_return r;
}

Task<Result<std::optional<Bytes>>> FramedStream::next() { return receive(std::nullopt); }

Task<Result<std::optional<Bytes>>> FramedStream::next_timeout(std::uint64_t ms) {
  return receive(async_util::deadline_after(ms));
}

void FramedStream::take_frame_out(std::size_t len) {
  auto job = std::make_shared<CryptoJob>();
  job->out = std::exchange(spare_, Bytes{});
  if (key_ && len >= kOffloadMin) {
    job->key = secure::opening_key(*key_);
    job->seq = ++key_->recv_seq;
    if (!in_spares_.empty()) {
      job->in = std::move(in_spares_.back());
      in_spares_.pop_back();
    }
    job->in.resize(len);
    copy_bytes(job->in.data(), rbuf_.data(), len);
    crypto_helpers::run([job] {
      try {
        job->status = secure::open_at(job->key, job->seq, job->in, job->out);
      } catch (const std::exception& e) {
        job->status = Err(e.what());
      }
      job->finish();
    });
    consume_frame(len);
  } else {
    job->status = open_here(len, job->out);
    job->finish();
  }
  opening_.push_back(std::move(job));
}

Status FramedStream::open_here(std::size_t len, Bytes& out) {
  std::span<const std::uint8_t> frame(rbuf_.data(), len);
  Status st;
  if (key_) {
    st = secure::decrypt_from(*key_, frame, out);
  } else {
    out.assign(frame.begin(), frame.end());
  }
  consume_frame(len);
  return st;
}

void FramedStream::consume_frame(std::size_t len) {
  rbuf_.consume(len);
  // Only the frame that was under way can hold any of the budget.
  held_budget_.reset();
  if (rbuf_.empty() && rbuf_.capacity() > kKeepBufferCapacity) rbuf_ = bytes_codec::ByteBuffer(8192);
}

std::optional<Result<std::optional<Bytes>>> FramedStream::hand_over() {
  using Frame = std::optional<Bytes>;
  if (opening_.empty() || !opening_.front()->finished()) return std::nullopt;
  auto job = std::move(opening_.front());
  opening_.pop_front();
  if (job->in.capacity() != 0 && job->in.capacity() <= kKeepBufferCapacity && in_spares_.size() < kMaxOpening)
    in_spares_.push_back(std::move(job->in));
  if (!job->status) {
    // As for a frame opened here: the stream cannot go on after it.
    NV_DEBUG("vexo_common::tcp", "closing stream after a frame that did not open");
    fail();
    return Result<Frame>(job->status.err());
  }
  return Result<Frame>(Frame(std::move(job->out)));
}

Result<std::optional<std::size_t>> FramedStream::next_frame_length() {
  auto n = codec_.decode_in_place(rbuf_);
  if (!n || *n || !budget_) return n;
  const std::size_t len = codec_.awaited_length().value_or(0);
  if (!held_budget_.grow_to(budget_, len))
    return Err("Frame of " + std::to_string(len) + " bytes refused: " + budget_->refusal_text());
  return n;
}

std::optional<Result<std::optional<Bytes>>> FramedStream::take_buffered() {
  using Frame = std::optional<Bytes>;
  // Frames already out go first, and every later frame queues behind them;
  // while they wait, more whole frames are taken out for the helpers.
  while (!opening_.empty() && opening_.size() < kMaxOpening) {
    auto n = next_frame_length();
    if (!n) {
      fail();
      return Result<Frame>(n.err());
    }
    if (!*n) break;
    take_frame_out(**n);
  }
  if (!opening_.empty()) return hand_over();
  auto n = next_frame_length();
  if (!n) {
    fail();
    return Result<Frame>(n.err());
  }
  if (!*n) return std::nullopt;
  const std::size_t len = **n;
  if (offload_ && key_ && len >= kOffloadMin) {
    take_frame_out(len);
    return take_buffered();
  }
  Bytes out = std::exchange(spare_, Bytes{});
  const Status st = open_here(len, out);
  if (!st) {
    // The receive counter no longer matches the sender's: nothing after
    // this frame could be trusted to open, so the stream ends here.
    NV_DEBUG("vexo_common::tcp", "closing stream after a frame that did not open");
    fail();
    return Result<Frame>(st.err());
  }
  return Result<Frame>(Frame(std::move(out)));
}

Result<std::optional<Bytes>> FramedStream::at_end() {
  const bool inside_frame = !rbuf_.empty() || codec_.awaiting_payload();
  fail();
  if (inside_frame) return Err("bytes remaining on stream");
  return std::optional<Bytes>{};
}

Result<std::optional<Bytes>> FramedStream::held_end() {
  auto got = std::move(*held_read_);
  held_read_.reset();
  if (!got) {
    fail();
    return got.err();
  }
  return at_end();
}

void FramedStream::recycle(Bytes bytes) {
  // Only buffers of a size the stream would keep for itself: one huge frame
  // must not pin its memory.
  if (bytes.capacity() <= kKeepBufferCapacity) spare_ = std::move(bytes);
}

std::optional<Result<std::optional<Bytes>>> FramedStream::try_next() {
  using Frame = std::optional<Bytes>;
  if (closed_) return Result<Frame>(Frame{});
  try {
    for (;;) {
      if (auto f = take_buffered()) return f;
      if (!opening_.empty()) {
        // More whole frames for the helpers while the front one opens; the
        // end of the stream or an error waits until they are handed over.
        if (opening_.size() >= kMaxOpening || held_read_) return std::nullopt;
        auto got = io_->try_read_some(rbuf_.prepare(kReadChunk));
        if (!got) return std::nullopt;
        if (!*got || **got == 0) {
          held_read_ = std::move(*got);
          return std::nullopt;
        }
        rbuf_.commit(**got);
        continue;
      }
      if (held_read_) return held_end();
      auto got = io_->try_read_some(rbuf_.prepare(kReadChunk));
      if (!got) return std::nullopt;
      if (!*got) {
        fail();
        return Result<Frame>(got->err());
      }
      if (**got == 0) return at_end();
      rbuf_.commit(**got);
    }
  } catch (const std::exception& e) {
    // Out of memory for a large frame: this stream cannot go on.
    fail();
    return Result<Frame>(Err(e.what()));
  }
}

Task<Result<std::optional<Bytes>>> FramedStream::receive(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Frame = std::optional<Bytes>;
  if (closed_) co_return Frame{};
  try {
    for (;;) {
      if (auto f = take_buffered()) co_return std::move(*f);
      if (!opening_.empty()) {
        if (opening_.size() < kMaxOpening && !held_read_) {
          if (auto now = io_->try_read_some(rbuf_.prepare(kReadChunk))) {
            if (*now && **now > 0) {
              rbuf_.commit(**now);
              continue;
            }
            held_read_ = std::move(*now);
          }
        }
        // Helpers take microseconds: the wait needs no deadline of its own.
        auto job = opening_.front();
        co_await job->wait();
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Err("operation aborted");
        if (closed_) co_return Frame{};
        continue;
      }
      if (held_read_) co_return held_end();

      Result<std::size_t> got = std::size_t{0};
      if (deadline) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(*deadline);
        auto which = co_await (fill() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) co_return Frame{};  // bytes read so far stay buffered
        got = std::move(std::get<0>(which));
      } else {
        got = co_await fill();
      }
      // Cancelled by the caller (a select loop that took another branch):
      // whatever arrived stays in the buffer for the next call. The state is
      // read directly: awaiting a coroutine here would throw the cancellation
      // as an exception, and a select loop cancels a read on every round
      // that another branch wins.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Err("operation aborted");
      if (!got) {
        // The owner closed the stream while this read waited (a failed
        // send, or its own close): the read ends as one on a closed stream.
        if (closed_) co_return Frame{};
        fail();
        co_return got.err();
      }
      if (*got == 0) co_return at_end();
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation: the stream stays as it was.
    co_return Err(e.code().message());
  } catch (const std::exception& e) {
    // Out of memory for a large frame: this stream cannot go on.
    fail();
    co_return Err(e.what());
  }
}

}  // namespace vexo_common::tcp
