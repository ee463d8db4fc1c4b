#include "vexo_common/async_util.h"

#include <boost/asio/strand.hpp>

#include <limits>

#include "vexo_common/linger.h"
#include "vexo_common/machine_time.h"

namespace vexo_common::async_util {

std::chrono::steady_clock::time_point deadline_after(std::uint64_t ms) {
  using namespace std::chrono;
  const auto now = machine_now();
  const auto headroom = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(headroom)) return now + seconds(946'080'000);
  return now + milliseconds(static_cast<milliseconds::rep>(ms));
}

asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return own_strand(strand->get_inner_executor());
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(strand->get_inner_executor());
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

void run_lingering(asio::io_context& io, std::chrono::microseconds linger) {
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    if (!linger_for(linger, [&] { return io.stopped() || io.poll_one() > 0; })) io.run_one();
  }
}

awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline_after(ms));
  co_await timer.async_wait(use_awaitable);
}

}  // namespace vexo_common::async_util
