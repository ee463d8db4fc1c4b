// The connections a host holds on an X server that goes away (the user logs
// out, the display restarts): the pointer watch, the cursor reader, the
// capturer and the input simulator's. The process goes on, the watch reports
// no more events, input sent meanwhile is lost, and closing each ends quietly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "scrap/common/capture.h"
#include "enigo/tavrel.h"
#include "enigo/x11/raw_key.h"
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
  // The simulator's keyboard controller and libxdo context, and the raw-key connection.
  auto input = std::make_optional<enigo::Tavrel>("x11");
  ASSERT_TRUE(input->key_down(enigo::TavrelKey::layout(U'a')));
  input->key_up(enigo::TavrelKey::layout(U'a'));
  input->move_to(10, 10);
  ASSERT_TRUE(enigo::x11::send_raw_key(38, true));
  ASSERT_TRUE(enigo::x11::send_raw_key(38, false));

  x.reset();
  // Each notices the loss on its next use instead of ending the process.
  ASSERT_TRUE(testsupport::wait_until([&] {
    watch->wait(10ms, -1);
    return !watch->cursor_events_ok();
  }));
  reader->read();
  EXPECT_FALSE((*cap)->frame(0ms)) << "nothing to capture from a lost server";
  (void)input->key_down(enigo::TavrelKey::layout(U'b'));
  input->key_up(enigo::TavrelKey::layout(U'b'));
  input->key_click(enigo::TavrelKeyId::Return);
  input->move_to(20, 20);
  (void)enigo::x11::send_raw_key(38, true);
  input.reset();
  (*cap).reset();
  reader.reset();
  watch.reset();
  SUCCEED() << "still running after every connection to the lost server was closed";
}

}  // namespace
