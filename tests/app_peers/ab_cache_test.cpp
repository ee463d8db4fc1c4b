// The address books restored from the cache: kinds of books, provisional
// read-only shared books, a bad entry, and the stored copy kept while it is
// read (an offline start keeps the address book).
#include <gtest/gtest.h>

#include "common/debug_print.h"
#include "models/ab_cache.h"

namespace app::models {
namespace {

std::string cacheText(const std::string& token, const nlohmann::json& entries) {
  return nlohmann::json{{"access_token", token}, {"ab_entries", entries}}.dump();
}

TEST(AbCache, RestoresBooksReadOnlyUntilThePullAndKeepsTheStoredCopy) {
  int storedCleared = 0, updates = 0;
  AbCacheModel ab([&] { ++storedCleared; });
  ab.addPeerUpdateListener("AllPeersLoader", [&] { ++updates; });
  const auto text = cacheText(
      "tok", nlohmann::json::array({
                 {{"guid", "g1"}, {"name", "My address book"}, {"tags", {"work"}},
                  {"peers", {{{"id", "1"}, {"alias", "office"}, {"forceAlwaysRelay", "true"}}}},
                  {"tag_colors", R"({"work":4283215696})"}},
                 {{"guid", "g2"}, {"name", "Team"}, {"peers", {{{"id", "2"}}}}},
                 {{"name", "no guid: skipped"}},
                 {{"name", "Legacy address book"}, {"peers", nlohmann::json::array()}},
             }));
  ASSERT_TRUE(ab.loadCache(text, "tok"));
  EXPECT_EQ(storedCleared, 0);  // reading the cache never drops the stored copy
  EXPECT_EQ(updates, 1);
  ASSERT_EQ(ab.books.size(), 3u);
  EXPECT_TRUE(ab.books["My address book"].personal);
  EXPECT_TRUE(ab.books["My address book"].peers[0].forceAlwaysRelay);
  EXPECT_EQ(ab.books["My address book"].tagColors["work"], 4283215696);
  EXPECT_EQ(ab.books["Team"].profile.rule, 1);
  EXPECT_TRUE(ab.legacyMode);
  // The shared book is not a write target until the server says otherwise.
  EXPECT_EQ(ab.addressBooksCanWrite(), (std::vector<std::string>{"Legacy address book", "My address book"}));
  EXPECT_EQ(ab.allPeers().size(), 2u);

  // A log-out drops both.
  ab.reset();
  EXPECT_TRUE(ab.books.empty());
  EXPECT_EQ(storedCleared, 1);
}

TEST(AbCache, RefusedOrBrokenCaches) {
  AbCacheModel ab;
  EXPECT_FALSE(ab.loadCache(cacheText("old", nlohmann::json::array({{{"guid", "g"}, {"name", "A"}}})), "tok"));
  EXPECT_TRUE(ab.books.empty());
  std::vector<std::string> log;
  auto prev = set_debug_print_sink([&](const std::string& l) { log.push_back(l); });
  // A peer that is not an object ends the load; the books read before stay.
  ab.loadCache(cacheText("tok", nlohmann::json::array({{{"guid", "g"}, {"name", "A"}},
                                                       {{"guid", "h"}, {"name", "B"}, {"peers", {5}}}})),
               "tok");
  set_debug_print_sink(prev);
  EXPECT_EQ(ab.books.count("A"), 1u);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("load ab cache: ", 0), 0u);
}

}  // namespace
}  // namespace app::models
