// Which targets are addresses, and how an address gets its default port.
#include <gtest/gtest.h>

#include "client/core/address.h"
#include "client/legs/connect.h"
#include "client_fixture.h"

using client::is_ip_or_domain_port;

TEST(Address, TargetsThatAreAddresses) {
  struct Case {
    const char* target;
    bool address;
    const char* dialled;  // where it is dialled directly; nullptr: a peer ID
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
      {"host.example:21118", true, "host.example:21118"},
      {"HOST.Example.ORG:1", true, "HOST.Example.ORG:1"},
      {"host.example", false, nullptr},
      {"host.example:123456", false, nullptr},
      {"-bad.example:1", false, nullptr},
      {"a.b1:1", false, nullptr},
      // A host name of one label is a host name with a port too.
      {"localhost:21118", true, "localhost:21118"},
      {"LocalHost:9", true, "LocalHost:9"},
      {"hostb:21118", true, "hostb:21118"},
      {"pc-42:21118", true, "pc-42:21118"},
      {"a:1", true, "a:1"},
      // Hexadecimal letters with one ":" name a host, not an IPv6 address.
      {"cafe:21118", true, "cafe:21118"},
      {"localhost", false, nullptr},
      {"hostb", false, nullptr},
      {"localhost:", false, nullptr},
      {"localhost:port", false, nullptr},
      {"pc-:21118", false, nullptr},
      {"-pc:21118", false, nullptr},
      {"host_b:21118", false, nullptr},
      // Digits alone are no name: the resolver reads them as an IPv4
      // address (2130706433 is 127.0.0.1).
      {"2130706433:21118", false, nullptr},
      {"4chan:21118", false, nullptr},
      {"123456789@host.example:21116", false, nullptr},
      {"123456789", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ip_or_domain_port(c.target), c.address) << c.target;
    const auto dialled = client::direct_dial_address(c.target);
    EXPECT_EQ(dialled.value_or("(a peer ID)"), c.dialled ? c.dialled : "(a peer ID)") << c.target;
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
