// The "uinput-apply" thread: range jobs run one after the other, their
// effect on the applied rectangle and its counters, the 3 s limit on a
// manual clock, and a rectangle reaching the root service's mouse.
#include <future>

#include "server/input_service.h"
#include "server/uinput/client.h"
#include "server/uinput_apply.h"
#include "uinput_test_util.h"

namespace uinputtest {
namespace {

namespace ds = server::display_service;
using ds::DesktopRect;

class UinputApplyTest : public UinputTest {
 protected:
  void SetUp() override {
    UinputTest::SetUp();
    ds::set_apply_clock(clock_);
    ds::UINPUT_RECT_STATE().set({});
    ds::UINPUT_APPLIED_GENERATION().store(ds::kNoGeneration);
    ds::DISPLAY_INFO_GENERATION().store(7);
    ds::LAYOUT_REMAP_ACTIVE().store(false);
    ds::IS_LOGIN_WAYLAND().store(false);
    ds::MOUSE_RANGE_UPDATER().set([this](const DesktopRect& r) {
      std::unique_lock lk(mu_);
      applied_.push_back(r);
      cv_.notify_all();
      if (stall_) cv_.wait(lk, [this] { return !stall_; });
      return vexo_common::Status{};
    });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      stall_ = false;
      cv_.notify_all();
    }
    ds::MOUSE_RANGE_UPDATER().set({});
    ds::set_apply_clock(nullptr);
    server::input_service::set_host_tavrel(nullptr);
    ui::set_client_clock(nullptr);
    UinputTest::TearDown();
  }
  std::vector<DesktopRect> applied() {
    std::lock_guard lk(mu_);
    return applied_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DesktopRect> applied_;
  bool stall_ = false;
};

TEST_F(UinputApplyTest, JobsApplyChangedRectanglesInOrder) {
  // Updates answer at once here; the machine's clock keeps a slow thread
  // start from counting as a stall (a manual clock moves past a wait that
  // finds nothing).
  ds::set_apply_clock(nullptr);
  const DesktopRect a{0, 1919, 0, 1079}, b{-1920, 1919, 0, 1079};
  const auto epoch = ds::UINPUT_RECT_EPOCH().load();
  ASSERT_TRUE(ds::apply_desktop_rect(a, true));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, a);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 2) << "dropped, then applied";
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 7u);
  EXPECT_TRUE(ds::LAYOUT_REMAP_ACTIVE().load());

  // The same rectangle again: no update, the generation is confirmed.
  ds::DISPLAY_INFO_GENERATION().store(8);
  ASSERT_TRUE(ds::apply_desktop_rect(a, false));
  EXPECT_EQ(applied().size(), 1u);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), 8u);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 2);
  EXPECT_FALSE(ds::LAYOUT_REMAP_ACTIVE().load());
  EXPECT_EQ(count_logged("desktop layout changed, update mouse resolution: (0, 1919), (0, 1079)"), 1);

  // Two callers at once: both applied, one after the other, the last one stays.
  const DesktopRect c{0, 3839, 0, 1079};
  auto first = std::async(std::launch::async, [&] { return ds::apply_desktop_rect(b, false); });
  auto second = std::async(std::launch::async, [&] { return ds::apply_desktop_rect(c, false); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(applied().size(), 3u);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 6);
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, applied().back());

  // On a Wayland log-in screen nothing is applied, and the reply still comes.
  ds::IS_LOGIN_WAYLAND().store(true);
  EXPECT_TRUE(ds::apply_desktop_rect(DesktopRect{0, 99, 0, 99}, true));
  EXPECT_EQ(applied().size(), 3u);
}

TEST_F(UinputApplyTest, AStalledUpdateEndsAtThreeSecondsOfTheClock) {
  {
    std::lock_guard lk(mu_);
    stall_ = true;
  }
  const auto epoch = ds::UINPUT_RECT_EPOCH().load();
  auto pending = std::async(std::launch::async, [] { return ds::apply_desktop_rect(DesktopRect{0, 799, 0, 599}, true); });
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !applied_.empty(); });
  }
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock_->advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(pending.get()) << "the reply comes after a failure too";
  EXPECT_TRUE(logged("Failed to update mouse resolution: deadline has elapsed"));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, std::nullopt);
  EXPECT_EQ(ds::UINPUT_RECT_EPOCH().load(), epoch + 1);
  EXPECT_EQ(ds::UINPUT_APPLIED_GENERATION().load(), ds::kNoGeneration);
  EXPECT_FALSE(ds::LAYOUT_REMAP_ACTIVE().load());

  // The next job runs normally (the stalled update goes on by itself).
  ds::set_apply_clock(nullptr);
  {
    std::lock_guard lk(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  ASSERT_TRUE(ds::apply_desktop_rect(DesktopRect{0, 799, 0, 599}, false));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, (DesktopRect{0, 799, 0, 599}));
}

TEST_F(UinputApplyTest, TheRectangleReachesTheRootServicesMouse) {
  ds::MOUSE_RANGE_UPDATER().set({});  // the real path: "_uinput_control", then the mouse's refresh
  ds::set_apply_clock(nullptr);
  ServerThread control(ui::uinput_control_service);
  ServerThread mice(ui::uinput_mouse_service);
  wait_listening(ui::kControlPostfix);
  wait_listening(ui::kMousePostfix);
  ASSERT_TRUE(ui::connect_uinput_control(ui::MouseRange{0, 1919, 0, 1079}));
  auto sim = std::make_unique<enigo::Tavrel>("wayland");
  sim->x11_mode = false;
  auto mouse = ui::UInputMouse::create();
  ASSERT_TRUE(mouse) << mouse.error();
  sim->set_custom_mouse(std::move(*mouse));
  server::input_service::set_host_tavrel(std::move(sim));

  ASSERT_TRUE(ds::apply_desktop_rect(DesktopRect{-1280, 1919, -200, 1079}, false));
  EXPECT_EQ(ds::UINPUT_RECT_STATE().get().applied_rect, (DesktopRect{-1280, 1919, -200, 1079}));
  ASSERT_EQ(rec_.mouse_count(), 2u);
  EXPECT_EQ(rec_.mouse(1).range, (ui::MouseRange{-1280, 1919, -200, 1079}));
  EXPECT_TRUE(rec_.mouse(0).destroyed);
}

}  // namespace
}  // namespace uinputtest
