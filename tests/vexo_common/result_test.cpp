/*
 * Exercises a Result as either a value or an error text, for copyable, move-only and void
 * payloads, with a small parser that fails on zero and below supplying both outcomes.
 */
#include "vexo_common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;

namespace {
Result<int> parse_positive(int v) {
  if (v <= 0) return Err("not positive: " + std::to_string(v));
  return v;
}
}  // namespace

TEST(Result, CarriesValueOrErrorText) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_EQ(good.error(), "");
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not positive: -1");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // value() is called on an rvalue so that the unique_ptr moves out; it cannot be copied.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  vexo_common::Status ok;
  EXPECT_TRUE(ok.ok());
  vexo_common::Status failed = Err("boom");
  EXPECT_EQ(failed.error(), "boom");
  // A string result is not confused with its error.
  Result<std::string> s = std::string("text");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(*s, "text");
}
