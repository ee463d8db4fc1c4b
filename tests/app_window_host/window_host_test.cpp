// A session window's first show and the session's first answers: the
// session starts while its window is built, and what the core delivered
// meanwhile (the login's answer, on which the window asks for its picture)
// is queued on the main loop by then.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>

#include "gtk_fixture.h"
#include "host/window_host.h"
#include "models/platform_model.h"
#include "models/window_kind.h"
#include "models/multi_window_host.h"

namespace {

using app::models::WindowKind;
using app::models::WindowType;

// The core's delivery as the runner's main loop takes it (an idle of default
// priority): whether the window showed before it ran.
struct Delivery {
  std::int64_t window = 0;
  bool ran = false;
  bool windowVisible = false;
};

void queueDelivery(Delivery& d) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        auto* d = static_cast<Delivery*>(p);
        d->ran = true;
        d->windowVisible = host::WindowHost::instance().is_visible(d->window);
        return G_SOURCE_REMOVE;
      },
      &d, nullptr);
}

TEST(SessionWindowShow, ComesAfterWhatTheMainLoopHadQueued) {
  auto& windows = host::WindowHost::instance();
  for (WindowType type : {WindowType::RemoteDesktop, WindowType::ViewCamera, WindowType::FileTransfer}) {
    const bool session = type != WindowType::FileTransfer;
    const std::int64_t id = windows.create("{}");
    host::Engine* engine = windows.engine(id);
    ASSERT_NE(engine, nullptr);
    app::models::PlatformFFI ffi;  // no core: no position saved, none restored
    auto wm = std::make_unique<app::utils::WindowManagement>(*engine, ffi);
    app::models::StartDescription start;
    start.kind = WindowKind::SubWindow;
    start.windowId = id;
    start.windowType = type;
    start.startArgument = {{"id", "123456789"}, {"windowId", id}};
    Delivery d{id};
    queueDelivery(d);
    wm->startSubWindow(start, {});
    EXPECT_TRUE(gtktest::pump_until([&] { return d.ran && windows.is_visible(id); }));
    // Other windows show at once, as before.
    EXPECT_EQ(d.windowVisible, !session) << static_cast<int>(type);
    wm.reset();
    windows.close(id);
  }
}

}  // namespace
