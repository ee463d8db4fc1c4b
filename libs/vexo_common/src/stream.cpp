#include "vexo_common/stream.h"

#include "vexo_common/async_util.h"
#include "vexo_common/log.h"

namespace vexo_common::stream {

bool FrameBudget::take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

std::string FrameBudget::refusal_text() const {
  return "unfinished frames hold " + std::to_string(held()) + " of the " + std::to_string(limit()) + " bytes they may";
}

bool FrameBudgetHold::grow_to(const std::shared_ptr<FrameBudget>& budget, std::size_t size) {
  if (size <= FrameBudget::kUncounted || !budget || size <= bytes_) return true;
  if (budget_ && budget_ != budget) reset();
  if (!budget->take(size - bytes_)) return false;
  budget_ = budget;
  bytes_ = size;
  return true;
}

void FrameBudgetHold::reset() {
  if (budget_) budget_->give(bytes_);
  budget_.reset();
  bytes_ = 0;
}

Transport::~Transport() = default;

Task<Result<std::optional<Bytes>>> Transport::next_timeout(std::uint64_t ms) {
  auto r = co_await async_util::run_with_timeout(ms, next());
  if (async_util::is_deadline_elapsed(r)) co_return std::optional<Bytes>{};
  co_return r;
}

std::optional<Result<std::optional<Bytes>>> Transport::try_next() { return std::nullopt; }

Task<Status> Transport::send_many(std::vector<Bytes> messages) {
  for (auto& m : messages) {
    auto st = co_await send(std::move(m));
    if (!st) co_return st;
  }
  co_return Ok();
}

void Transport::recycle(Bytes) {}
void Transport::set_frame_budget(std::shared_ptr<FrameBudget>) {}

bool Transport::move_to(const boost::asio::any_io_executor&) { return false; }
void Transport::use_crypto_helpers(bool) {}
void Transport::bound_unsent(std::size_t) {}

Task<Status> Transport::send_view(std::span<const std::uint8_t> bytes) {
  co_return co_await send(Bytes(bytes.begin(), bytes.end()));
}

Task<std::optional<std::string>> Transport::local_fingerprint(bool) { co_return std::nullopt; }

Stream::Stream(std::unique_ptr<Transport> transport) : t_(std::move(transport)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Task<Status> Stream::send_bytes(Bytes bytes) { return t_->send(std::move(bytes)); }
Task<Status> Stream::send_view(std::span<const std::uint8_t> bytes) { return t_->send_view(bytes); }
Task<Status> Stream::send_raw(Bytes bytes) { return t_->send_raw(std::move(bytes)); }
Task<Status> Stream::send_many(std::vector<Bytes> messages) { return t_->send_many(std::move(messages)); }
Task<Result<std::optional<Bytes>>> Stream::next() { return t_->next(); }
Task<Result<std::optional<Bytes>>> Stream::next_timeout(std::uint64_t ms) { return t_->next_timeout(ms); }
Task<std::optional<std::string>> Stream::local_fingerprint(bool local) { return t_->local_fingerprint(local); }

Status Stream::set_key(secure::SecretKey key, bool initiator, const secure::KeyExchangeTranscript& transcript) {
  if (transcript.chosen_version == 0 && t_->kind() != TransportKind::WebRTC) {
    // Both directions share one key and one nonce sequence; only a peer or
    // server that offers nothing newer gets here.
    NV_INFO("vexo_common::stream", "key exchange version 0 with a peer that offers no newer version");
  }
  return t_->set_key(std::move(key), initiator, transcript);
}

}  // namespace vexo_common::stream
