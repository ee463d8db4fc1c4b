// The X error handler of short window queries, on a real X server (Xvfb):
// errors of the requests inside a scope are recorded and logged and never
// end the process, and the handler that was there before comes back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/linux/x11_error.h"
#include "test_support.h"
// Xlib defines Status and other short names as macros: after the project headers.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace pl = platform::linux;

namespace {

int g_own_handler_calls = 0;
int own_handler(Display*, XErrorEvent*) {
  ++g_own_handler_calls;
  return 0;
}

TEST(X11ErrorHandler, ErrorsInsideAScopeAreRecordedAndLoggedNotFatal) {
  testsupport::Xvfb x({"320x240x24"});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb";
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d, gone);
  XSync(d, False);

  struct Row {
    const char* what;
    std::function<void()> request;
    bool bad_window, other_error;
    vexo_common::log::Level level;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"a window that vanished (BadWindow)",
       [&] {
         XWindowAttributes attrs;
         XGetWindowAttributes(d, gone, &attrs);
       },
       true, false, vexo_common::log::Level::Debug,
       "Caught X11 BadWindow error (suppressed), window was likely destroyed"},
      {"any other error (BadAtom of GetAtomName)",
       [&] { XFree(XGetAtomName(d, Atom(0x7fffff))); },
       false, true, vexo_common::log::Level::Warn,
       "X11 error: error_code=" + std::to_string(BadAtom) + ", request_code=" + std::to_string(X_GetAtomName) +
           ", minor_code=0"},
      {"no error", [&] { XSync(d, False); }, false, false, vexo_common::log::Level::Debug, ""},
  };

  XSetErrorHandler(own_handler);
  for (const auto& row : rows) {
    testsupport::LogCapture logs;
    // Flags left over from an earlier query do not leak into this one.
    pl::X11_BADWINDOW_SEEN().store(true);
    pl::X11_ERROR_SEEN().store(true);
    bool bad_window = false, other_error = false;
    {
      pl::X11ErrorScope scope;
      row.request();
      XSync(d, False);
      bad_window = scope.bad_window();
      other_error = scope.other_error();
    }
    EXPECT_EQ(bad_window, row.bad_window) << row.what;
    EXPECT_EQ(other_error, row.other_error) << row.what;
    const auto records = logs.records();
    if (row.log.empty()) {
      EXPECT_TRUE(records.empty()) << row.what;
    } else {
      ASSERT_EQ(records.size(), 1u) << row.what;
      EXPECT_EQ(records[0].level, row.level) << row.what;
      EXPECT_EQ(records[0].target, "libnorvalis::platform::linux") << row.what;
      EXPECT_EQ(records[0].message, row.log) << row.what;
    }
  }
  EXPECT_EQ(g_own_handler_calls, 0) << "the scope's handler took every error";

  // Outside a scope the handler of before is back.
  XWindowAttributes attrs;
  XGetWindowAttributes(d, gone, &attrs);
  XSync(d, False);
  EXPECT_EQ(g_own_handler_calls, 1);
  XSetErrorHandler(nullptr);
  XCloseDisplay(d);
}

TEST(X11ErrorHandler, ACallWithoutAnEventCountsAsAnError) {
  pl::X11_ERROR_SEEN().store(false);
  pl::X11_BADWINDOW_SEEN().store(false);
  EXPECT_EQ(pl::note_x11_error(nullptr), 0);
  EXPECT_TRUE(pl::X11_ERROR_SEEN().load());
  EXPECT_FALSE(pl::X11_BADWINDOW_SEEN().load());
}

}  // namespace
