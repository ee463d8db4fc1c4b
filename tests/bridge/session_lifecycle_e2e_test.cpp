// Sessions as the UI drives them, end to end: this process is only a client of
// the built libnorvalis.so (dlopen, the exports, the posted values), the peer
// is a real host server (`norvalis --server`) on its own X server showing a
// known picture. A view is added by address and started; the frames arrive in
// the RGBA store and are read in place; input reaches the host's pointer; a
// second view shares the link; a reconnect replaces the link; closing ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "real_host.h"
#include "test_support.h"
#include "x11_picture.h"

using bridge_test::BridgeClient;
using bridge_test::Value;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 480;
constexpr std::uint32_t kColours[4] = {0xDC1E1E, 0x1EC81E, 0x1E1ED2, 0xC8C8C8};
using View = std::vector<std::uint8_t>;
const View kViewA{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
const View kViewB{0x21, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x02};

std::string uuid_text(const View& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[v[i] >> 4]);
    s.push_back(kHex[v[i] & 15]);
  }
  return s;
}

// One view's event stream as the UI reads it: the posted [0, item] values of
// its port, item [0, json] an event, [1, display] a frame.
struct Stream {
  Stream(BridgeClient& c, std::int64_t p) : core(&c), port(p) {}
  BridgeClient* core;
  std::int64_t port;
  std::vector<nlohmann::json> events;
  int frames = 0;
  std::vector<std::string> log;

  // Takes posted items until `done` holds; false when none came in `guard`.
  template <class Done>
  bool until(Done done, std::chrono::milliseconds guard = 30s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      Value v;
      try {
        v = core->next(port, left);
      } catch (const std::runtime_error&) {
        return false;
      }
      log.push_back(bridge::describe(v));
      const auto& item = v.list().at(1).list();
      if (item.at(0).as<int32_t>() == 0) {
        const auto& text = item.at(1).text();
        events.push_back(text == "close" ? nlohmann::json{{"name", "close"}} : nlohmann::json::parse(text));
      } else if (item.at(0).as<int32_t>() == 1) {
        ++frames;
      }
    }
    return true;
  }
  bool has(const std::string& name) const {
    for (const auto& e : events)
      if (e.value("name", "") == name) return true;
    return false;
  }
  bool event(const std::string& name, std::chrono::milliseconds guard = 30s) {
    return until([&] { return has(name); }, guard);
  }
  bool frame(std::chrono::milliseconds guard) {
    const int before = frames;
    return until([&] { return frames > before; }, guard);
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }
};

class SessionLifecycleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root";
    ASSERT_TRUE(host_.x_ok());
    ASSERT_TRUE(e2etest::paint_quadrants(host_.display(), kWidth, kHeight, kColours));
    auto st = host_.start(kPassword);
    ASSERT_TRUE(st) << st.error();
    // The library reads its configuration under this home from its first use.
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", client_home_.path().string()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    core_ = &BridgeClient::get();
  }
  void TearDown() override {
    if (!core_) return;
    for (const auto& v : {kViewA, kViewB}) core_->await("wire_session_close", id(v));
  }

  wire_uint_8_list* id(const View& v) const { return core_->bytes(v); }
  std::string add(const View& v) const {
    auto r = core_->sync("wire_session_add_sync", id(v), core_->text(host_.address()), false, false, false, false,
                         false, core_->text(""), false, core_->text(kPassword), false,
                         static_cast<wire_uint_8_list*>(nullptr), core_->text(""));
    EXPECT_TRUE(r.ok);
    return r.value.text();
  }
  Stream start(const View& v) {
    Stream s(*core_, core_->new_port());
    core_->call("wire_session_start", s.port, id(v), core_->text(host_.address()));
    return s;
  }
  // As the window does once it shows the peer: asks for display 0 until a
  // frame comes (a request sent while the host still sets up may be dropped).
  // Each ask binds the view's stream anew; the older one gets "close".
  bool first_frame(const View& v, Stream& s) {
    for (int i = 0; i < 15; ++i) {
      if (s.frame(i == 0 ? 3s : 1s)) return true;
      Stream again(*core_, core_->new_port());
      core_->call("wire_session_start_with_displays", again.port, id(v), core_->text(host_.address()),
                  core_->ints({0}));
      if (!s.event("close", 5s)) return false;
      s = std::move(again);
    }
    return false;
  }
  const std::uint8_t* rgba(const View& v) const {
    auto fn = core_->fn<const std::uint8_t* (*)(const char*, std::uintptr_t)>("session_get_rgba");
    return fn(uuid_text(v).c_str(), 0);
  }
  bool sync_bool(const char* name, const View& v) const { return core_->sync(name, id(v)).value.as<bool>(); }
  // The host's established connections on its port.
  int host_links() const {
    auto r = testsupport::run_process(
        {"/usr/bin/ss", "-Htn", "state", "established", "( sport = :" + std::to_string(host_.port()) + " )"});
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
  }
  std::pair<int, int> host_pointer() const {
    testsupport::ProcessOptions o;
    o.env["DISPLAY"] = host_.display();
    auto r = testsupport::run_process({"/usr/bin/xdotool", "getmouselocation", "--shell"}, o);
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }

  static constexpr const char* kPassword = "Lifecycle-Pass-7";
  e2etest::RealHost host_{"640x480x24"};
  testsupport::TempDir client_home_{"nv-e2e-lifecycle"};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  BridgeClient* core_ = nullptr;
};

// The pixel at (x, y) of a 640x480 RGBA frame is near `rgb`.
::testing::AssertionResult pixel_near(const std::uint8_t* frame, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
  const std::uint8_t* p = frame + (static_cast<std::size_t>(y) * kWidth + x) * 4;
  const int want[3] = {static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF),
                       static_cast<int>(rgb & 0xFF)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(p[i] - want[i]) > 24)
      return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                                           << "," << int(p[2]);
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(SessionLifecycleE2e, AViewConnectsReadsFramesInPlaceSharesReconnectsAndCloses) {
  ASSERT_EQ(add(kViewA), "");
  Stream a = start(kViewA);
  ASSERT_TRUE(a.event("peer_info")) << a.dump() << host_.logs();
  ASSERT_TRUE(first_frame(kViewA, a)) << a.dump() << host_.logs();

  // The frame is read in place and stays put until the view releases it.
  const std::uint8_t* pic = rgba(kViewA);
  ASSERT_NE(pic, nullptr);
  auto size = core_->sync("wire_session_get_rgba_size", id(kViewA), std::uint64_t{0});
  EXPECT_EQ(size.value.as<int64_t>(), int64_t{kWidth} * kHeight * 4);
  for (int q = 0; q < 4; ++q)
    EXPECT_TRUE(pixel_near(pic, (q % 2) * kWidth / 2 + kWidth / 4, (q / 2) * kHeight / 2 + kHeight / 4, kColours[q]))
        << "quadrant " << q;
  EXPECT_EQ(rgba(kViewA), pic);

  // A changed screen arrives once the frame is released.
  {
    e2etest::SolidPainter painter(host_.display());
    ASSERT_TRUE(painter.ok());
    painter.paint(0x2080F0);
    bool changed = false;
    for (int i = 0; i < 20 && !changed; ++i) {
      EXPECT_TRUE(core_->sync("wire_session_next_rgba", id(kViewA), std::uint64_t{0}).ok);
      EXPECT_EQ(rgba(kViewA), nullptr) << "a released frame is not handed out";
      if (!a.frame(5s)) break;
      changed = rgba(kViewA) && pixel_near(rgba(kViewA), kWidth / 4, kHeight / 4, 0x2080F0);
    }
    EXPECT_TRUE(changed) << a.dump();
  }
  core_->sync("wire_session_next_rgba", id(kViewA), std::uint64_t{0});

  // Input reaches the host's pointer.
  EXPECT_EQ(core_->await("wire_session_send_mouse", id(kViewA), core_->text(R"({"x":"123","y":"45"})")),
            Value(Value::List{std::int32_t{0}, nullptr}));
  EXPECT_TRUE(testsupport::wait_until([&] { return host_pointer() == std::pair{123, 45}; }, 10s, 20ms));

  // A second view shares the link and closes alone.
  ASSERT_EQ(host_links(), 1);
  auto existed = core_->sync("wire_session_add_existed_sync", core_->text(host_.address()), id(kViewB),
                             core_->ints({0}), false);
  ASSERT_TRUE(existed.ok);
  EXPECT_EQ(existed.value.text(), "");
  Stream b = start(kViewB);
  EXPECT_TRUE(sync_bool("wire_session_is_multi_ui_session", kViewA));
  EXPECT_FALSE(sync_bool("wire_will_session_close_close_session", kViewB));
  EXPECT_EQ(core_->sync("wire_peer_get_sessions_count", core_->text(host_.address()), std::int32_t{-1}).value,
            Value(std::int64_t{2}));
  EXPECT_EQ(core_->await("wire_session_close", id(kViewB)), Value(Value::List{std::int32_t{0}, nullptr}));
  EXPECT_FALSE(b.has("close")) << "only the last view's close ends the link and tells the view";
  EXPECT_TRUE(sync_bool("wire_will_session_close_close_session", kViewA));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host_links(), 1) << "the first view still has its link";

  // A reconnect while connected ends the old link before the new one starts:
  // when the job has answered the old link is gone, and the host sees one.
  EXPECT_EQ(core_->await("wire_session_reconnect", id(kViewA), false), Value(Value::List{std::int32_t{0}, nullptr}));
  a.events.clear();
  ASSERT_TRUE(a.event("peer_info")) << a.dump() << host_.logs();
  EXPECT_TRUE(testsupport::wait_until([&] { return host_links() == 1; }, 5s, 50ms)) << host_links();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host_links(), 1) << "the first link stayed open beside the new one";

  // Closing the last view posts "close" on its stream and ends the link.
  EXPECT_EQ(core_->await("wire_session_close", id(kViewA)), Value(Value::List{std::int32_t{0}, nullptr}));
  EXPECT_TRUE(a.event("close", 10s)) << a.dump();
  EXPECT_TRUE(testsupport::wait_until([&] { return host_links() == 0; }, 10s, 50ms)) << host_links();
  EXPECT_EQ(core_->sync("wire_peer_get_sessions_count", core_->text(host_.address()), std::int32_t{0}).value,
            Value(std::int64_t{0}));
}

// A change of renderer while a view shows the host: the view is told, and the
// link's video starts again from a key frame that decodes to the same screen.
TEST_F(SessionLifecycleE2e, ARendererChangeRestartsTheVideo) {
  ASSERT_EQ(add(kViewA), "");
  Stream a = start(kViewA);
  ASSERT_TRUE(a.event("peer_info")) << a.dump() << host_.logs();
  ASSERT_TRUE(first_frame(kViewA, a)) << a.dump() << host_.logs();
  core_->sync("wire_session_next_rgba", id(kViewA), std::uint64_t{0});

  EXPECT_EQ(core_->await("wire_main_set_local_option", core_->text("use-texture-render"), core_->text("N")),
            Value(Value::List{std::int32_t{0}, nullptr}));
  ASSERT_TRUE(a.event("use_texture_render")) << a.dump();
  for (const auto& e : a.events) {
    if (e.value("name", "") == "use_texture_render") {
      EXPECT_EQ(e.value("v", ""), "N");
    }
  }
  ASSERT_TRUE(a.frame(20s)) << a.dump() << host_.logs();
  const std::uint8_t* pic = rgba(kViewA);
  ASSERT_NE(pic, nullptr);
  for (int q = 0; q < 4; ++q)
    EXPECT_TRUE(pixel_near(pic, (q % 2) * kWidth / 2 + kWidth / 4, (q / 2) * kHeight / 2 + kHeight / 4, kColours[q]))
        << "quadrant " << q;
}
