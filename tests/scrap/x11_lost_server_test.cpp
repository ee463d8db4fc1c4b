// The pointer watch and the cursor reader on an X server that goes away (the
// user logs out, the display restarts): the process goes on, the watch
// reports no more events, and closing both ends quietly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "scrap/common/capture.h"
#include "scrap/x11/cursor.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(X11LostServer, WatchAndReaderOutliveTheirServer) {
  std::optional<testsupport::Xvfb> x(std::in_place, std::vector<std::string>{"320x240x24"});
  ASSERT_TRUE(x->ok());
  testsupport::ScopedEnv env("DISPLAY", x->display());
  auto watch = std::make_optional<scrap::x11::InputWatch>();
  ASSERT_TRUE(watch->cursor_events_ok()) << "Xvfb has XFixes";
  auto reader = std::make_optional<scrap::x11::CursorReader>();
  ASSERT_TRUE(reader->read().has_value());
  // A damage-tracking capturer's connection too: it shares the process-wide handler.
  auto displays = scrap::CaptureDisplay::all();
  ASSERT_TRUE(displays && !displays->empty());
  auto cap = scrap::Capturer::create(std::move((*displays)[0]));
  ASSERT_TRUE(cap) << cap.error();

  x.reset();
  // Each notices the loss on its next use instead of ending the process.
  ASSERT_TRUE(testsupport::wait_until([&] {
    watch->wait(10ms, -1);
    return !watch->cursor_events_ok();
  }));
  reader->read();
  EXPECT_FALSE((*cap)->frame(0ms)) << "nothing to capture from a lost server";
  (*cap).reset();
  reader.reset();
  watch.reset();
  SUCCEED() << "still running after every connection to the lost server was closed";
}

}  // namespace
