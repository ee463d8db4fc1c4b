// The connection's measure of its link from its own writes: the share of
// each half-second window the writes waited, and what they carried.
#include <gtest/gtest.h>

#include <vector>

#include "server/connection/send_meter.h"

namespace {

using namespace std::chrono_literals;
using server::connection::SendMeter;

struct Write {
  std::chrono::milliseconds at;    // from the first write's start
  std::chrono::milliseconds took;
  std::size_t bytes;
};

struct Case {
  const char* what;
  std::vector<Write> writes;
  bool sample;  // the last write closes a window
  float busy;
  std::uint32_t kbps;
};

TEST(SendMeter, BusyShareAndCarriedRatePerWindow) {
  const std::vector<Case> cases = {
      // 30 frames a second taken at once: a link with room.
      {"prompt writes", {{0ms, 0ms, 20000}, {250ms, 0ms, 20000}, {500ms, 0ms, 22500}}, true, 0.f, 1000},
      // Each write waits for the one before it to drain: a full link, and
      // what it carried is the link's rate.
      {"back to back", {{0ms, 200ms, 12500}, {200ms, 200ms, 12500}, {400ms, 200ms, 12500}}, true, 1.f, 500},
      {"half the time", {{0ms, 100ms, 1000}, {200ms, 100ms, 1000}, {400ms, 100ms, 1000}}, true, 0.6f, 48},
      // One write that waits past the window: all of it busy.
      {"one long write", {{0ms, 2000ms, 125000}}, true, 1.f, 500},
      {"window not over", {{0ms, 10ms, 100}, {300ms, 10ms, 100}}, false, 0.f, 0},
      // A clock that went backwards within a write counts nothing for it.
      {"end before start", {{0ms, -5ms, 100}}, false, 0.f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendMeter m;
    const vexo_common::Instant t0{};
    std::optional<server::connection::LinkSample> last;
    for (const auto& w : c.writes) last = m.wrote(w.bytes, t0 + w.at, t0 + w.at + w.took);
    ASSERT_EQ(last.has_value(), c.sample);
    if (!last) continue;
    EXPECT_NEAR(last->busy, c.busy, 0.01f);
    EXPECT_NEAR(double(last->carried_kbps), double(c.kbps), 1.0 + 0.01 * c.kbps);
  }
}

// A window closed by a long write starts the next one at its end: the
// time that write waited is not counted twice.
TEST(SendMeter, TheNextWindowStartsWhereTheLastEnded) {
  SendMeter m;
  const vexo_common::Instant t0{};
  ASSERT_TRUE(m.wrote(1000, t0, t0 + 600ms));
  EXPECT_FALSE(m.wrote(1000, t0 + 700ms, t0 + 700ms));
  auto s = m.wrote(1000, t0 + 1100ms, t0 + 1100ms);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->busy, 0.f, 0.01f);
  EXPECT_EQ(s->carried_kbps, 32u);  // 2000 bytes in 0.5 s
}

}  // namespace
