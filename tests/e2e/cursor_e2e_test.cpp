// The host's cursor reaching the client: a host server (`norvalis --server`)
// on an X server, two client sessions in this process that log in with
// "show remote cursor", and the test acting as the host's desktop user:
// it shows its own cursors over a window and moves the pointer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/core/session.h"
#include "host_session_test.h"
#include "test_support.h"
#include "x11_window.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/peer_config.h"
#include "vexo_common/config/user_default.h"

namespace cfg = vexo_common::config;
using client::Session;

namespace {

using namespace std::chrono_literals;

// What a session shows in its window: the events, and the cursor shapes in
// the order they were handed over.
struct CursorWindow {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;
    std::vector<jqb::CursorData> shapes;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  client::SessionHandler handler() {
    client::SessionHandler h;
    h.event_stream = [st = st](const client::EventToUI& e) {
      std::lock_guard lk(st->mu);
      if (e.kind == client::EventToUI::Kind::Event) st->events.push_back(nlohmann::json::parse(e.event));
      if (e.kind == client::EventToUI::Kind::Cursor && e.cursor) st->shapes.push_back(*e.cursor);
      st->cv.notify_all();
    };
    return h;
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lk(st->mu);
    return st->cv.wait_for(lk, 30s, [&] { return pred(*st); });
  }
  static bool has_event(const State& s, const std::string& name, const std::string& field, const std::string& value) {
    for (const auto& e : s.events)
      if (e.value("name", "") == name && e.value(field, "") == value) return true;
    return false;
  }
  static const jqb::CursorData* shape_of(const State& s, std::int32_t w, std::uint32_t rgb) {
    for (const auto& c : s.shapes) {
      if (c.width() != w || c.colors().size() < 4) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(c.colors().data());
      if (((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]) == rgb && p[3] == 0xFF) return &c;
    }
    return nullptr;
  }
  std::string dump() {
    std::lock_guard lk(st->mu);
    std::string s;
    for (const auto& e : st->events) s += e.dump() + "\n";
    for (const auto& c : st->shapes) s += "shape " + std::to_string(c.id()) + " " + std::to_string(c.width()) + "\n";
    return s;
  }
};

class CursorE2E : public e2etest::HostSessionTest {
 protected:
  CursorE2E() : HostSessionTest("640x480x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    // The user asked to see the host's cursor for this peer.
    auto peer = cfg::PeerConfig::load(host_.address());
    peer.show_remote_cursor = true;
    peer.store(host_.address());
  }
  Session connect(CursorWindow& w, std::uint8_t window_id) {
    return open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, w.handler(), window_id);
  }

  static constexpr const char* kPassword = "Cursor-Pass-7";
};

}  // namespace

TEST_F(CursorE2E, ShapesArriveOnceThenByIdAndPositionsFollowThePointer) {
  e2etest::XDesktopUser desk(host_.display());
  ASSERT_TRUE(desk.ok());
  const auto red = desk.solid_cursor(8, 0xFF0000, 3, 4);
  const auto green = desk.solid_cursor(16, 0x00FF00, 0, 0);
  desk.show(red);
  desk.point_at(100, 100);

  CursorWindow w;
  connect(w, 1);
  ASSERT_TRUE(w.wait([](const auto& s) { return CursorWindow::shape_of(s, 8, 0xFF0000) != nullptr; }))
      << w.dump() << host_.logs();
  std::uint64_t red_id = 0;
  {
    std::lock_guard lk(w.st->mu);
    const auto* c = CursorWindow::shape_of(*w.st, 8, 0xFF0000);
    EXPECT_EQ(c->height(), 8);
    EXPECT_EQ(c->hotx(), 3);
    EXPECT_EQ(c->hoty(), 4);
    EXPECT_EQ(c->colors().size(), 8u * 8u * 4u);
    red_id = c->id();
  }
  EXPECT_LT(red_id, std::uint64_t(1) << 53);

  // Another shape comes in full; the first one again only by its id.
  desk.show(green);
  ASSERT_TRUE(w.wait([](const auto& s) { return CursorWindow::shape_of(s, 16, 0x00FF00) != nullptr; }))
      << w.dump() << host_.logs();
  desk.show(red);
  const std::string red_key = std::to_string(red_id);
  ASSERT_TRUE(w.wait([&](const auto& s) { return CursorWindow::has_event(s, "cursor_id", "id", red_key); }))
      << w.dump() << host_.logs();
  {
    std::lock_guard lk(w.st->mu);
    int red_images = 0;
    for (const auto& c : w.st->shapes) red_images += c.id() == red_id;
    EXPECT_EQ(red_images, 1) << "the red cursor's image was sent again";
  }

  // The host's own user moves the pointer.
  desk.point_at(321, 123);
  ASSERT_TRUE(w.wait([](const auto& s) {
    for (const auto& e : s.events)
      if (e.value("name", "") == "cursor_position" && e.value("x", "") == "321" && e.value("y", "") == "123")
        return true;
    return false;
  })) << w.dump() << host_.logs();

  // A second viewer moves the pointer with its own input; the first one sees
  // where it went.
  CursorWindow w2;
  Session mover = connect(w2, 2);
  ASSERT_TRUE(w2.wait([](const auto& s) {
    return std::any_of(s.events.begin(), s.events.end(), [](const auto& e) { return e.value("name", "") == "peer_info"; });
  })) << w2.dump() << host_.logs();
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    // Until the host has the second session's input running.
    client::send_mouse(client::mouse_mask(client::kMouseTypeMove, 0), 222 + i, 111, false, false, false, false, mover);
    const std::string x = std::to_string(222 + i);
    std::unique_lock lk(w.st->mu);
    seen = w.st->cv.wait_for(lk, 1s, [&] {
      for (const auto& e : w.st->events)
        if (e.value("name", "") == "cursor_position" && e.value("x", "") == x && e.value("y", "") == "111") return true;
      return false;
    });
  }
  EXPECT_TRUE(seen) << w.dump() << host_.logs();
}

namespace {

// A host of two monitors side by side, and a viewer that follows the host's
// cursor.
class CursorFollowE2E : public e2etest::HostSessionTest {
 protected:
  CursorFollowE2E() : HostSessionTest("1280x480x24") {}
  void SetUp() override {
    if (!start_host(kPassword)) return;
    ASSERT_TRUE(e2etest::two_monitors(host_.display(), 640, 480));
    auto peer = cfg::PeerConfig::load(host_.address());
    peer.show_remote_cursor = true;
    peer.follow_remote_cursor = true;
    peer.store(host_.address());
  }
  static constexpr const char* kPassword = "Cursor-Follow-3";
};

// The position of the events list where the cursor was shown at (x, y); -1
// while it was not.
int position_event(const CursorWindow::State& s, int x, int y) {
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const auto& e = s.events[i];
    if (e.value("name", "") == "cursor_position" && e.value("x", "") == std::to_string(x) &&
        e.value("y", "") == std::to_string(y))
      return static_cast<int>(i);
  }
  return -1;
}

int follow_event(const CursorWindow::State& s, const std::string& display) {
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const auto& e = s.events[i];
    if (e.value("name", "") == "follow_current_display" && e.value("display_idx", "") == display)
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

TEST_F(CursorFollowE2E, PointerOnTheOtherMonitorSwitchesTheViewerBeforeItsPosition) {
  e2etest::XDesktopUser desk(host_.display());
  ASSERT_TRUE(desk.ok());
  desk.point_at(100, 100);
  CursorWindow w;
  open_session({host_.address(), client::DEFAULT_CONN, kPassword, false, {}, {}, ""}, w.handler());
  ASSERT_TRUE(w.wait([](const auto& s) {
    return std::any_of(s.events.begin(), s.events.end(), [](const auto& e) { return e.value("name", "") == "peer_info"; });
  })) << w.dump() << host_.logs();

  // On the watched monitor the pointer only moves (again until the host's
  // position service, started with the session, has taken a first look).
  bool seen = false;
  for (int i = 0; i < 30 && !seen; ++i) {
    desk.point_at(200 + i, 100);
    std::unique_lock lk(w.st->mu);
    seen = w.st->cv.wait_for(lk, 1s, [&] { return position_event(*w.st, 200 + i, 100) >= 0; });
  }
  ASSERT_TRUE(seen) << w.dump() << host_.logs();
  const auto events = [&](auto f) {
    std::lock_guard lk(w.st->mu);
    return f(*w.st);
  };
  EXPECT_LT(events([](const auto& s) { return std::max(follow_event(s, "0"), follow_event(s, "1")); }), 0) << w.dump();
  // Onto the second monitor: the viewer is told to show it, ahead of the
  // position itself.
  desk.point_at(900, 100);
  ASSERT_TRUE(w.wait([](const auto& s) { return position_event(s, 900, 100) >= 0; })) << w.dump() << host_.logs();
  const int follow = events([](const auto& s) { return follow_event(s, "1"); });
  EXPECT_GE(follow, 0) << w.dump();
  EXPECT_LT(follow, events([](const auto& s) { return position_event(s, 900, 100); }));
}
