#include "vexo_common/connect_direct.h"

#include <vector>

#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/proxy.h"
#include "vexo_common/tcp.h"

namespace vexo_common::tcp {

namespace config = vexo_common::config;

Task<Result<stream::Stream>> connect_direct(std::string target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms) {
  if (auto socks = config::Config::get_socks()) co_return co_await proxy::connect_with_settings(*socks, target, local, timeout_ms);
  auto addrs = co_await resolve(target);
  if (!addrs) co_return addrs.err();
  co_return co_await connect_each(*addrs, target, local, timeout_ms);
}

Task<Result<stream::Stream>> connect_direct(SocketAddr target, std::optional<SocketAddr> local,
                                            std::uint64_t timeout_ms) {
  if (auto socks = config::Config::get_socks()) co_return co_await proxy::connect_with_settings(*socks, target, local, timeout_ms);
  std::vector<SocketAddr> addrs;
  addrs.push_back(target);
  co_return co_await connect_each(addrs, target.to_string(), local, timeout_ms);
}

}  // namespace vexo_common::tcp
