#include "vexo_common/common_helpers.h"
#include "vexo_common/read_whole.h"

#include <gtest/gtest.h>

#include <set>

using vexo_common::decode_socket_addr;
using vexo_common::encode_socket_addr;
using vexo_common::encode_socket_addr_at;
using vexo_common::SocketAddr;

TEST(SocketAddrWire, RoundTrips) {
  struct Case {
    std::string in, out;
    std::size_t max_len;  // wire length bound
  };
  const Case cases[] = {
      {"192.0.2.7:21116", "192.0.2.7:21116", 11},
      {"[::ffff:192.0.2.7]:21116", "192.0.2.7:21116", 11},
      {"[::192.0.2.7]:80", "192.0.2.7:80", 11},
      {"255.255.255.255:65535", "255.255.255.255:65535", 11},
      {"[::1]:21116", "[::1]:21116", 18},
      {"[2001:db8::5]:443", "[2001:db8::5]:443", 18},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::parse(c.in);
    ASSERT_TRUE(addr) << c.in;
    auto wire = encode_socket_addr(*addr);
    EXPECT_LE(wire.size(), c.max_len) << c.in;
    if (c.max_len == 18) {
      EXPECT_EQ(wire.size(), 18u);
    }
    EXPECT_EQ(decode_socket_addr(wire).to_string(), c.out) << c.in;
    // Extreme times, including the ones that carry into the top bits.
    for (std::uint32_t tm : {0u, 1u, 0xFFFFu, 0xFFFFFFFFu, 0x89ABCDEFu}) {
      EXPECT_EQ(decode_socket_addr(encode_socket_addr_at(*addr, tm)).to_string(), c.out) << c.in << " tm=" << tm;
    }
  }
}

TEST(SocketAddrWire, FixedForms) {
  auto zero = SocketAddr::parse("0.0.0.0:0");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(encode_socket_addr_at(*zero, 0).empty());
  EXPECT_EQ(decode_socket_addr({}).to_string(), "0.0.0.0:0");
  EXPECT_EQ(decode_socket_addr(std::vector<std::uint8_t>(17, 7)).to_string(), "[::]:0");
  EXPECT_EQ(decode_socket_addr(std::vector<std::uint8_t>(19, 7)).to_string(), "[::]:0");

  // IPv6: address bytes then the port low byte first.
  auto v6 = SocketAddr::parse("[2001:db8::5]:443");
  auto wire = encode_socket_addr(*v6);
  EXPECT_EQ(wire[0], 0x20);
  EXPECT_EQ(wire[15], 0x05);
  EXPECT_EQ(wire[16], 443 & 0xFF);
  EXPECT_EQ(wire[17], 443 >> 8);

  // The time is mixed in: the same address gives different bytes.
  auto a = SocketAddr::parse("192.0.2.7:21116");
  EXPECT_NE(encode_socket_addr_at(*a, 1000), encode_socket_addr_at(*a, 2000));
}

TEST(VersionNumber, Examples) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1.2.3", 1002030}, {"1.2.3-4", 1002034}, {"1.1.10", 1001100}, {"1.2.3-beta", 1002030},
      {"", 0},           {"1.10", 1100},       {"2", 20},           {"1.x.3", 1000030},
      {"1.2.3-5-rc", 1002035},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(vexo_common::version_to_number(text), n) << text;
  EXPECT_LT(vexo_common::version_to_number("1.2.9"), vexo_common::version_to_number("1.2.10"));
  vexo_common::version_to_number("99999999999999999.9999999999999.1-999999999999999");  // must not trap
}

TEST(Rand15, StaysInRange) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto r = vexo_common::time_seeded_rand15();
    ASSERT_LE(r, 32767u);
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 900u) << "back-to-back calls must not repeat like a clock-seeded generator";
}

TEST(ProxyUrl, ParsesOrNamesTheFault) {
  auto ok = vexo_common::into_proxy_url("socks5://user:pw@127.0.0.1:1080");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->host(), "127.0.0.1");
  EXPECT_EQ(ok->port(), "1080");
  EXPECT_EQ(ok->scheme(), "socks5");

  auto no_host = vexo_common::into_proxy_url("localhost:8080");
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), "The url is error: localhost:8080");

  auto bad = vexo_common::into_proxy_url("127.0.0.1:8080");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("The url parse error: ", 0), 0u) << bad.error();
}

// A read that fails part way (a directory here; a /proc entry of a process
// that ends while it is read in real use) is an answer, never an exception.
TEST(ReadWholeFile, ReadsFilesAndReportsFailuresWithoutThrowing) {
  bool ok = false;
  EXPECT_FALSE(vexo_common::read_whole_file("/proc/self/cmdline", &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(vexo_common::read_whole_file("/nonexistent/file", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(vexo_common::read_whole_file("/proc", &ok), "");
  EXPECT_FALSE(ok);
}
