// The server-address helpers: completing and shifting ports, classifying
// addresses, choosing the rendezvous, relay and API servers and redacting
// URLs for logs.
#include <gtest/gtest.h>

#include "common/secure_tcp.h"
#include "common/server_address.h"
#include "config_test_fixture.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace cfg = vexo_common::config;

TEST(CommonAddress, CheckPortAndIncreasePort) {
  struct Case {
    const char* address;
    const char* checked;    // check_port(address, 21116)
    const char* increased;  // increase_port(address, 1)
  };
  const Case cases[] = {
      {"rs.example.net", "rs.example.net:21116", "rs.example.net"},
      {"rs.example.net:5000", "rs.example.net:5000", "rs.example.net:5001"},
      {"10.0.0.1:21116", "10.0.0.1:21116", "10.0.0.1:21117"},
      {"fe80::1", "[fe80::1]:21116", "fe80::1"},
      {"[fe80::1]:21116", "[fe80::1]:21116", "[fe80::1]:21117"},
      {"2001:db8::5", "[2001:db8::5]:21116", "2001:db8::5"},
      {"", ":21116", ""},
      {"host:0", "host:0", "host:0"},         // no port above 0: unchanged
      {"host:abc", "host:abc", "host:abc"},   // no port at all
      {"host:", "host:", "host:"},
      {"host:+7", "host:+7", "host:8"},                    // a leading "+" is read as a sign
      {"host:-5", "host:-5", "host:-5"},                   // below 0
      {"host:x:21116", "host:x:21116", "host:x:21116"},    // two ":" and no IPv6 address
      {"host:++7", "host:++7", "host:++7"},
      {"host: 7", "host: 7", "host: 7"},
      {"[2001:db8::5]:0", "[2001:db8::5]:0", "[2001:db8::5]:0"},
      {"[2001:db8::5]:+7", "[2001:db8::5]:+7", "[2001:db8::5]:+7"},  // not an IPv6 address with a port
      {"[::1]:21116", "[::1]:21116", "[::1]:21116"},       // no group before the first ":"
      {"host:4294967297", "host:4294967297", "host:4294967297"},  // past 32 bits
      {"host:2147483648", "host:2147483648", "host:2147483648"},
      {"host:2147483647", "host:2147483647", "host:-2147483648"},  // 32-bit arithmetic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(common::check_port(c.address, 21116), c.checked);
    EXPECT_EQ(common::increase_port(c.address, 1), c.increased);
  }
  // The NAT test goes one port below the server's.
  EXPECT_EQ(common::increase_port("rs.example.net:5000", -1), "rs.example.net:4999");
  EXPECT_EQ(common::increase_port("[2001:db8::5]:21116", -1), "[2001:db8::5]:21115");
}

TEST(CommonAddress, IpOrDomainPort) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},          {"1.2.3.4:5", true},        {"256.1.1.1", false},
      {"host.example", false},    {"host.example:21118", true}, {"HOST.Example:21118", true},
      {"fe80::1", true},          {"[fe80::1]:21118", true},  {"[fe80::1]", false},
      {"::1", false},             {"[::1]:21118", false},     {"123456789", false},
      {"host:21118", true},       {"localhost:21118", true},  {"2130706433:21118", false},
      {"host_b:21118", false},    {"host.example:123456", false}, {"", false},
      {"1.2.3.4\n", false},       {"host.example:21118\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(common::is_ip_or_domain_port(text), want) << text;
}

TEST(CommonAddress, RendezvousServerChoice) {
  struct Case {
    const char* server;
    std::vector<std::string> others;
    common::RendezvousServers want;
  };
  const Case cases[] = {
      // Not listed: the last of the others replaces it.
      {"a:21116", {"b", "c"}, {"c:21116", {"b:21116"}, false}},
      // Listed (twice): every copy leaves the list.
      {"a:21116", {"a:21116", "b"}, {"a:21116", {"b:21116"}, true}},
      {"a", {}, {"a", {}, false}},
      // The server itself is not completed, so a bare one never matches.
      {"a", {"a"}, {"a:21116", {}, false}},
  };
  for (const auto& c : cases) {
    auto got = common::split_rendezvous_servers(c.server, c.others);
    EXPECT_EQ(got.server, c.want.server) << c.server;
    EXPECT_EQ(got.others, c.want.others) << c.server;
    EXPECT_EQ(got.listed, c.want.listed) << c.server;
  }
}

TEST(CommonAddress, PublicServerUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"norvalis.org", true},
      {"rs.norvalis.org:21116", true},  // the host, not "rs.norvalis.org" read as a scheme
      {"https://api.norvalis.org/", true},
      {"https://api.norvalis.org./x", true},
      {"evilnorvalis.org", false},
      {"norvalis.org.example.net", false},
      {"10.0.0.5:21116", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(common::is_public_server_url(url), want) << url;
}

TEST(CommonAddress, RedactUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@api.example.net:8443/api/login?token=x#frag", "https://api.example.net:8443/api/login"},
      {"http://[fe80::1]:21114/api", "http://[fe80::1]:21114/api"},
      {"https://api.example.net", "https://api.example.net"},
      {"not a url", "<invalid-url>"},
      {"rs.example.net:21116", "<invalid-url>"},  // a scheme and no host
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(common::redact_url(url), want) << url;
}

TEST(CommonAddress, FingerprintGroups) {
  const std::uint8_t five[] = {0x01, 0xAB, 0xFF, 0x10, 0x20};
  EXPECT_EQ(common::format_key_fingerprint(five), "01ab ff10 20");
  EXPECT_EQ(common::format_key_fingerprint({}), "");
  const std::vector<std::uint8_t> key(32, 0xEE);
  const std::string fp = common::format_key_fingerprint(key);
  EXPECT_EQ(fp.size(), 16u * 4 + 15);
  EXPECT_EQ(fp.substr(0, 10), "eeee eeee ");
}

TEST(CommonAddress, SignedParamsRecord) {
  const common::Bytes pk(32, 7);
  const auto good = common::encode_signed_key_exchange_params({pk, 5});
  auto parsed = common::parse_signed_key_exchange_params(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pk, pk);
  EXPECT_EQ(parsed->version, 5u);

  // An unknown field is skipped.
  auto with_unknown = good;
  with_unknown.insert(with_unknown.end(), {0x18, 0x01});
  EXPECT_TRUE(common::parse_signed_key_exchange_params(with_unknown));

  auto short_tag = common::Bytes(good.begin(), good.begin() + 10);
  auto cut_body = common::Bytes(good.begin(), good.end() - 1);  // ends inside the version
  auto other_tag = good;
  other_tag[0] = 'Z';
  auto huge_version = common::encode_signed_key_exchange_params({pk, 0});
  huge_version.insert(huge_version.end(), {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});  // above 32 bits
  for (const auto& bad : {short_tag, cut_body, other_tag, huge_version})
    EXPECT_FALSE(common::parse_signed_key_exchange_params(bad));
  EXPECT_FALSE(common::parse_signed_key_exchange_params(std::nullopt));
}

using CommonServerOptions = cfgtest::ConfigTest;

TEST_F(CommonServerOptions, RelayServerChoice) {
  EXPECT_EQ(common::get_relay_server("h:21116", ""), "h:21117");
  EXPECT_EQ(common::get_relay_server("h", ""), "h");
  EXPECT_EQ(common::get_relay_server("h:21116", "relay.example.net:9000"), "relay.example.net:9000");
  cfg::Config::set_option("relay-server", "mine.example.net");
  EXPECT_EQ(common::get_relay_server("h:21116", "relay.example.net:9000"), "mine.example.net");
}

TEST_F(CommonServerOptions, LocalOptionPresets) {
  cfg::LocalConfig::set_option("lang", "br");
  EXPECT_EQ(common::get_local_option("lang"), "pt-br");
  cfg::LocalConfig::set_option("lang", "pt-br");
  EXPECT_EQ(common::get_local_option("lang"), "pt-br");

  // Unset punch switches read "N" on a deployment's own server, as stored on
  // the public one.
  cfg::Config::set_option("custom-rendezvous-server", "10.0.0.5");
  EXPECT_EQ(common::get_local_option("enable-udp-punch"), "N");
  cfg::LocalConfig::set_option("enable-udp-punch", "Y");
  EXPECT_EQ(common::get_local_option("enable-udp-punch"), "Y");
  cfg::Config::set_option("custom-rendezvous-server", "rs.norvalis.org");
  EXPECT_EQ(common::get_local_option("enable-ipv6-punch"), "");
}

TEST_F(CommonServerOptions, CustomApiServerUrl) {
  // The public server is nobody's own.
  EXPECT_FALSE(common::is_custom_api_server_url("https://api.norvalis.org/api/login"));
  cfg::Config::set_option("custom-rendezvous-server", "Rdv.Example.net:21116");
  EXPECT_TRUE(common::is_custom_api_server_url("http://rdv.example.NET:21114/api/login"));
  EXPECT_FALSE(common::is_custom_api_server_url("https://other.example.net/api/login"));
  EXPECT_FALSE(common::is_custom_api_server_url("no url"));
  EXPECT_EQ(common::get_custom_api_server("", "rdv.example.net", "alarm"), "https://rdv.example.net/api/audit/alarm");
}

TEST_F(CommonServerOptions, KeyFallsBackToTheBuiltInOne) {
  EXPECT_EQ(common::get_key_local(), common::builtin_rendezvous_key());
  EXPECT_EQ(common::builtin_rendezvous_key().size(), 44u);
  cfg::Config::set_option("key", "abc");
  EXPECT_EQ(common::get_key_local(), "abc");
}

}  // namespace
