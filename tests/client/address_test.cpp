// Which targets are addresses, and how an address gets its default port.
#include <gtest/gtest.h>

#include "client/core/address.h"
#include "client/legs/connect.h"
#include "client_fixture.h"

using client::add_default_port;
using client::is_ip_or_domain_port;

TEST(Address, TargetsThatAreAddresses) {
  struct Case {
    const char* target;
    bool address;
    const char* dialled;  // with the default port, for IP forms
  };
  const Case cases[] = {
      {"192.168.1.10", true, "192.168.1.10:21118"},
      {"192.168.1.10:9000", true, "192.168.1.10:9000"},
      {"010.001.0.255", true, "010.001.0.255:21118"},
      {"256.1.1.1", false, nullptr},
      {"1.2.3", false, nullptr},
      {"1.2.3.4:", false, nullptr},
      {"fe80::1", true, "[fe80::1]:21118"},
      {"[fe80::1]:9000", true, "[fe80::1]:9000"},
      {"2001:db8:0:0:1:0:0:1", true, "[2001:db8:0:0:1:0:0:1]:21118"},
      {"::1", false, nullptr},
      {"fe80:::1", false, nullptr},
      {"12345::1", false, nullptr},
      {"[fe80::1]", false, nullptr},
      {"host.example:21118", true, nullptr},
      {"HOST.Example.ORG:1", true, nullptr},
      {"host.example", false, nullptr},
      {"host.example:123456", false, nullptr},
      {"-bad.example:1", false, nullptr},
      {"a.b1:1", false, nullptr},
      {"localhost:21118", false, nullptr},
      {"123456789", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ip_or_domain_port(c.target), c.address) << c.target;
    if (c.dialled) {
      EXPECT_EQ(add_default_port(c.target, client::DIRECT_ACCESS_PORT), c.dialled) << c.target;
    }
  }
}

using RouteTest = clienttest::ClientTest;

TEST_F(RouteTest, RelayFallbackDelayAndTcpLeg) {
  using vexo_common::config::LocalConfig;
  const std::pair<const char*, std::uint64_t> delays[] = {
      {"", 2500}, {"0.75", 750}, {" 0.5 ", 500}, {"0", 2500}, {"-1", 2500}, {"abc", 2500}, {"inf", 2500}, {"2", 2000}};
  for (const auto& [text, ms] : delays) {
    LocalConfig::set_option("relay-fallback-delay", text);
    EXPECT_EQ(client::relay_fallback_delay(), ms) << text;
  }
  // Without the public rendezvous server the unset punch options are off.
  set_map(vexo_common::config::FIXED_OPTIONS(), {{"custom-rendezvous-server", "rs.example.org"}});
  EXPECT_TRUE(client::tcp_leg_enabled());
  LocalConfig::set_option("enable-tcp-punch", "N");
  EXPECT_TRUE(client::tcp_leg_enabled()) << "every punch option off";
  LocalConfig::set_option("enable-udp-punch", "Y");
  EXPECT_FALSE(client::tcp_leg_enabled());
}
