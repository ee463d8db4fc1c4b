// Placing the portal's streams on the desktop.
#include "scrap/wayland/positions.h"

#include <gtest/gtest.h>

namespace {

using scrap::wayland::DisplayOffsetCache;

TEST(DisplayOffsetCache, WrittenFormAndWhatTheReaderTakes) {
  DisplayOffsetCache c{"A-0-0-1920-1080;B-1920-0-1920-1080", "tok\"en", {{0, 0}, {1920, 0}}};
  const std::string text = scrap::wayland::write_offset_cache(c);
  EXPECT_EQ(text,
            R"({"display_key":"A-0-0-1920-1080;B-1920-0-1920-1080","restore_token":"tok\"en","offsets":[[0,0],[1920,0]]})");
  EXPECT_EQ(scrap::wayland::read_offset_cache(text), c);
  EXPECT_EQ(scrap::wayland::read_offset_cache(R"(["k","t",[[1,2]]])"), (DisplayOffsetCache{"k", "t", {{1, 2}}}));
  EXPECT_TRUE(scrap::wayland::read_offset_cache(R"({"display_key":"k","restore_token":"t","offsets":[],"x":1})"));
  for (const char* bad : {R"({"display_key":"k","restore_token":"t","offsets":[],"offsets":[]})",
                          R"({"display_key":"k","offsets":[]})", R"({"display_key":"k","restore_token":"t","offsets":[]} x)",
                          R"({"display_key":"k","restore_token":"t","offsets":[[1]]})", "", "nonsense"}) {
    EXPECT_FALSE(scrap::wayland::read_offset_cache(bad)) << bad;
  }
}

}  // namespace
