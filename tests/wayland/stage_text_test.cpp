#include "scrap/wayland/stage_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using scrap::wayland::dbus_error_stage_text;
using scrap::wayland::wl_stage_text;

TEST(WaylandStageText, DetailIsCleanedCutAndTrimmed) {
  struct Case {
    std::string detail, want;
  } cases[] = {
      {std::string(300, 'a'), "wl-stage:s:r:" + std::string(200, 'a')},
      {"  word\nsecond\t", "wl-stage:s:r:word second"},
      {std::string(250, '{'), "wl-stage:s:r:"},  // braces do not count towards the limit
      {"{x}" + std::string(199, 'b') + "cut", "wl-stage:s:r:x" + std::string(199, 'b')},
      {"a\x7f" "b\u0085c\u00a0", "wl-stage:s:r:a b c"},  // DEL and C1 controls become spaces; NBSP is trimmed
      {"bad \xff byte", "wl-stage:s:r:bad \ufffd byte"},
      {"", "wl-stage:s:r:"},
  };
  for (const auto& c : cases) EXPECT_EQ(wl_stage_text("s", "r", c.detail), c.want) << c.detail;
}

TEST(WaylandStageText, DbusErrorsNameTheMissingInterfaceOrMethod) {
  struct Case {
    std::optional<std::string> name, message;
    std::string want;
  } cases[] = {
      {"org.freedesktop.DBus.Error.UnknownMethod", "No such method",
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod: No such method"},
      {"org.freedesktop.DBus.Error.UnknownInterface", std::nullopt,
       "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownInterface"},
      {"", "just the message", "wl-stage:create-session:dbus:just the message"},
      {std::nullopt, std::nullopt, "wl-stage:create-session:dbus:"},
      {"org.freedesktop.DBus.Error.AccessDenied", "no", "wl-stage:create-session:dbus:org.freedesktop.DBus.Error.AccessDenied: no"},
      {std::string("bad\xff"), "message only", "wl-stage:create-session:dbus:message only"},  // invalid name counts as absent
  };
  for (const auto& c : cases) EXPECT_EQ(dbus_error_stage_text("create-session", c.name, c.message), c.want);
}

TEST(WaylandStageText, TheFirstFailureWinsAcrossThreads) {
  scrap::wayland::FirstFailure slot;
  scrap::wayland::keep_first_failure(slot, scrap::wayland::stage_error("first"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&slot, i] { scrap::wayland::keep_first_failure(slot, scrap::wayland::stage_error("later " + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(slot.err);
  EXPECT_EQ(slot.err->text, "first");
}

}  // namespace
