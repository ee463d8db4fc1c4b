#include "common_helpers.h"

#include <gtest/gtest.h>

#include <set>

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
