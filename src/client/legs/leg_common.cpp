#include "client/legs/leg_common.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/trim.h"

namespace client {

namespace cfg = vexo_common::config;

// A local option that counts as off only when it is exactly "N". Unset punch
// and WebRTC options are off unless this machine uses the public rendezvous
// server.
bool local_option_on(const char* key) {
  std::string v = cfg::LocalConfig::get_option(key);
  if (v.empty()) {
    const std::string server = cfg::Config::get_rendezvous_server();
    const bool public_server = server.rfind(cfg::RENDEZVOUS_SERVERS[0], 0) == 0;
    if (!public_server) v = "N";
  }
  return v != "N";
}

bool tcp_leg_enabled() {
  if (cfg::LocalConfig::get_option("enable-tcp-punch") != "N") return true;
  for (const char* key : {"enable-udp-punch", "enable-ipv6-punch", "enable-webrtc"})
    if (local_option_on(key)) return false;
  return true;
}

std::uint64_t relay_fallback_delay() {
  const std::string v = cfg::LocalConfig::get_option("relay-fallback-delay");
  const std::string_view t = vexo_common::trim_view(v);
  if (t.empty()) return 2500;
  double secs = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(secs) || secs <= 0) return 2500;
  const double ms = std::round(secs * 1000.0);
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace client
