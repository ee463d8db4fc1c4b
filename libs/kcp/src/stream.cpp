/*
 * Turns a connection's two queues of byte buffers into a byte stream. `open` claims both queues
 * from the endpoint's tables, while `over_queues` takes them as given. Incoming buffers pass
 * through `leftover_`, which keeps what a caller's span could not hold, so both the waiting and
 * the non-waiting reads go through `take_ready` first to keep the bytes in order. Outgoing data is
 * copied into one queue item per write.
 */
#include "kcp/stream.h"

#include <cstring>

#include "kcp/endpoint_detail.h"
#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace kcp {

using vexo_common::Err;
using vexo_common::ErrorKind;
using vexo_common::Result;
using vexo_common::Task;

namespace {
constexpr std::string_view kStreamTarget = "kcp_stream::endpoint";
void log_error(std::string_view message) {
  vexo_common::log::write(vexo_common::log::Level::Error, kStreamTarget, __FILE__, __LINE__, message);
}
}  // namespace

std::unique_ptr<KcpStream> KcpStream::open(KcpEndpoint& endpoint, const ConnId& id) {
  auto& s = *endpoint.shared_;
  std::shared_ptr<vexo_common::Channel<Bytes>> out, in;
  std::shared_ptr<const Bytes> data;
  {
    // The lookup, the claims and the copying of the queue pointers share one lock, so two callers
    // cannot both claim the same connection.
    std::lock_guard lk(s.mu);
    auto it = s.conns.find(id);
    if (it == s.conns.end()) return nullptr;
    auto& c = *it->second;
    if (c.sender_taken) {
      log_error("send sender is not set");
      return nullptr;
    }
    c.sender_taken = true;
    if (c.receiver_taken) {
      log_error("recv receiver is not set");
      return nullptr;
    }
    c.receiver_taken = true;
    out = c.outgoing;
    in = c.incoming;
    auto st = s.states.find(id);
    if (st == s.states.end()) return nullptr;
    // A request without data yields an empty buffer, because `conn_data()` dereferences this
    // pointer unchecked.
    data = st->second.conn_data ? st->second.conn_data : std::make_shared<const Bytes>();
  }
  return std::unique_ptr<KcpStream>(new KcpStream(id, std::move(out), std::move(in), std::move(data)));
}

std::unique_ptr<KcpStream> KcpStream::over_queues(ConnId id, std::shared_ptr<vexo_common::Channel<Bytes>> out,
                                                  std::shared_ptr<vexo_common::Channel<Bytes>> in) {
  return std::unique_ptr<KcpStream>(
      new KcpStream(id, std::move(out), std::move(in), std::make_shared<const Bytes>()));
}

KcpStream::KcpStream(ConnId id, std::shared_ptr<vexo_common::Channel<Bytes>> out, std::shared_ptr<vexo_common::Channel<Bytes>> in,
                     std::shared_ptr<const Bytes> data)
    : id_(id), out_(std::move(out)), in_(std::move(in)), conn_data_(std::move(data)) {}

KcpStream::~KcpStream() { close(); }

// Drains `leftover_` before asking the queue for more. With a 10-byte `buf`, 4 bytes left over and
// an 8-byte item queued, it copies 4 and then 6, and leaves `leftover_pos_` at 6 for the next
// call.
std::size_t KcpStream::take_ready(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  for (;;) {
    if (leftover_pos_ < leftover_.size()) {
      std::size_t k = std::min(buf.size() - n, leftover_.size() - leftover_pos_);
      std::memcpy(buf.data() + n, leftover_.data() + leftover_pos_, k);
      n += k;
      leftover_pos_ += k;
    }
    // Tested before taking another item, so a full or empty `buf` removes nothing from the queue.
    if (n == buf.size()) return n;
    auto next = in_->try_receive();
    if (!next) return n;
    leftover_ = std::move(*next);
    leftover_pos_ = 0;
  }
}

Task<Result<std::size_t>> KcpStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    std::size_t n = take_ready(buf);
    // An empty item from the queue loops back to waiting, so 0 is returned only for an empty
    // `buf`; `read_some` relies on this, as its 0 means the end.
    if (n > 0 || buf.empty()) co_return n;
    auto next = co_await in_->receive();
    if (!next) co_return Err(ErrorKind::Closed, "stream closed");
    leftover_ = std::move(*next);
    leftover_pos_ = 0;
  }
}

Task<Result<std::size_t>> KcpStream::write(std::span<const std::uint8_t> buf) {
  if (shut_) co_return Err(ErrorKind::Closed, "stream closed");
  // The queue item owns its bytes, so the caller's memory is not needed once the item is queued.
  Bytes copy(buf.begin(), buf.end());
  const bool queued = co_await out_->send_async(std::move(copy)) == vexo_common::SendResult::Sent;
  if (!queued) co_return Err(ErrorKind::Closed, "stream closed");
  co_return buf.size();
}

void KcpStream::shutdown() {
  shut_ = true;
  out_->close();
}

Task<Result<std::size_t>> KcpStream::read_some(std::span<std::uint8_t> buf) {
  auto r = co_await read(buf);
  if (!r && r.is(ErrorKind::Closed)) co_return std::size_t{0};
  co_return r;
}

Task<vexo_common::Status> KcpStream::write_all(std::span<const std::uint8_t> buf) {
  // No loop is needed: `write` queues the whole buffer or fails.
  auto r = co_await write(buf);
  if (!r) co_return r.err();
  co_return vexo_common::Ok();
}

std::optional<Result<std::size_t>> KcpStream::try_read_some(std::span<std::uint8_t> buf) {
  std::size_t n = take_ready(buf);
  if (n > 0) return Result<std::size_t>(n);
  // Asked only after `take_ready` found nothing, so bytes already delivered come out before the
  // end is reported as 0. No value means nothing is there yet.
  if (in_->finished()) return Result<std::size_t>(std::size_t{0});
  return std::nullopt;
}

vexo_common::Result<vexo_common::SocketAddr> KcpStream::peer_addr() const {
  if (peer_) return *peer_;
  return Err(ErrorKind::NotFound, "no peer address");
}

// The destructor runs this again after an explicit call, so its steps must stay repeatable.
void KcpStream::close() {
  shutdown();
  // The reader is gone: the receive task ends at its next delivery.
  in_->close();
}

}  // namespace kcp
