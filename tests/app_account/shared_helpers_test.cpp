// The shared helpers the account pages lean on: the text lookup with its
// "Failed to ...: reason" split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/common.h"

namespace {

TEST(Translate, FailureMessagesAreLookedUpPieceByPiece) {
  std::vector<std::string> asked;
  std::string locale;
  const app::TranslationLookup lookup = [&](const std::string& name, const std::string& l) {
    asked.push_back(name);
    locale = l;
    return "<" + name + ">";
  };
  struct Case {
    std::string text, shown;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"Failed to connect: timeout", "<Failed to connect>: <timeout>", {"Failed to connect", "timeout"}},
      {"Failed to connect", "<Failed to connect>", {"Failed to connect"}},
      {"Error: Failed to connect: x", "<Error: Failed to connect: x>", {"Error: Failed to connect: x"}},
      // a piece that begins with "Failed to" has no ": " left: looked up whole
      {"Failed to a: Failed to b: c", "<Failed to a>: <Failed to b>: <c>", {"Failed to a", "Failed to b", "c"}},
      {"Failed to x: ", "<Failed to x>: <>", {"Failed to x", ""}},
  };
  for (const auto& c : cases) {
    asked.clear();
    EXPECT_EQ(app::translate(lookup, c.text), c.shown) << c.text;
    EXPECT_EQ(asked, c.asked) << c.text;
  }
  EXPECT_EQ(locale, app::localeName()) << "the system's locale goes with every lookup";
  EXPECT_FALSE(app::localeName().empty());
}

}  // namespace
