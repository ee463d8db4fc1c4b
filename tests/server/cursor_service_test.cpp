// The cursor shape and pointer position services: the passes driven by hand
// on a fake cursor source and a manual input clock, and the shape service's
// worker thread with its per-peer filters.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "peer_sender_calls.h"
#include "message.pb.h"
#include "server/services/cursor_service.h"
#include "server/services/host_context.h"
#include "server/services/input_service.h"
#include "test_support.h"
#include "vexo_common/clock.h"
#include "vexo_common/compress.h"

namespace cs = server::cursor_service;
namespace is = server::input_service;
using server::ConnHandle;
using server::ServiceCore;
using server::SharedMessage;

namespace {

using namespace std::chrono_literals;

// A connection's normal queue; tests wait on it for a count of messages.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SharedMessage> items;
  testsupport::PeerCall sender() {
    return [this](SharedMessage m) {
      std::lock_guard lk(mu);
      items.push_back(std::move(m));
      cv.notify_all();
    };
  }
  std::vector<SharedMessage> take() {
    std::lock_guard lk(mu);
    return std::exchange(items, {});
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return items.size() >= n; });
  }
};

ConnHandle handle(std::int32_t id, Inbox& in) { return testsupport::conn_handle(id, in.sender(), in.sender()); }

// What a queue received, one word per message: "data:<id>", "id:<id>",
// "pos:x,y" or "empty".
std::vector<std::string> words(const std::vector<SharedMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m->has_cursor_data()) {
      out.push_back("data:" + std::to_string(m->cursor_data().id()));
    } else if (m->has_cursor_id()) {
      out.push_back("id:" + std::to_string(m->cursor_id()));
    } else if (m->has_cursor_position()) {
      out.push_back("pos:" + std::to_string(m->cursor_position().x()) + "," +
                    std::to_string(m->cursor_position().y()));
    } else {
      out.push_back(m->union_case() == jqb::Message::UNION_NOT_SET ? "empty" : "other");
    }
  }
  return out;
}

// A w x h image of one ARGB colour.
cs::CursorPixels solid(std::int32_t w, std::int32_t h, std::uint32_t argb, std::int32_t hotx = 0, std::int32_t hoty = 0) {
  std::vector<std::uint32_t> px(std::size_t(w) * std::size_t(h), argb);
  return {w, h, hotx, hoty, scrap::x11::rgba_from_argb(px)};
}

// A desktop whose cursor is set by the test; counts the images it is asked for.
class FakeSource final : public cs::CursorSource {
 public:
  std::optional<std::uint64_t> shown;
  std::map<std::uint64_t, cs::CursorPixels> shapes;
  int reads = 0;
  std::optional<std::uint64_t> current() override { return shown; }
  vexo_common::Result<cs::CursorPixels> shape(std::uint64_t h) override {
    ++reads;
    auto it = shapes.find(h);
    if (it == shapes.end()) return vexo_common::Err("Failed to get cursor image of " + std::to_string(h));
    return it->second;
  }
};

std::uint64_t id_of(const cs::CursorPixels& s) { return cs::cursor_data_hash(s.width, s.height, s.hotx, s.hoty, s.rgba); }

class CursorPass : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
  static void clear_cache() {
    is::CURSOR_DATA_CACHE().with([](is::CursorDataCache& c) {
      c.entries.clear();
      c.total = 0;
    });
  }
  static std::size_t cache_entries() {
    return is::CURSOR_DATA_CACHE().with([](const is::CursorDataCache& c) { return c.entries.size(); });
  }
  void subscribe(std::int32_t id, Inbox& in) {
    filters.with([&](auto& f) { f[id] = {}; });
    core->on_subscribe(handle(id, in));
  }
  vexo_common::Status pass(bool drm = false) { return cs::run_cursor(core, state, src, filters, drm); }

  std::shared_ptr<ServiceCore> core = std::make_shared<ServiceCore>(cs::CURSOR_NAME, true);
  cs::CursorState state;
  cs::CursorFilters filters;
  FakeSource src;
};

}  // namespace

// ---- images and ids ----------------------------------------------------------------------

TEST(XFixesCursorImage, XFixesLongsConvertToRgbaWithHiddenPixelsCleared) {
  // XFixes fills 64-bit longs; only their low 32 bits are the ARGB value.
  const unsigned long longs[] = {0xDEADBEEF'80FF8040ul, 0x00000001'00FF0000ul, 0xFF102030ul};
  const auto argb = scrap::x11::argb_from_longs(longs, 3);
  ASSERT_EQ(argb, (std::vector<std::uint32_t>{0x80FF8040u, 0x00FF0000u, 0xFF102030u}));
  // Channels as they are for a visible pixel; four zeros for alpha 0.
  EXPECT_EQ(scrap::x11::rgba_from_argb(argb), std::string("\xFF\x80\x40\x80" "\0\0\0\0" "\x10\x20\x30\xFF", 12));

  struct Row {
    std::int32_t w, h;
    std::vector<std::uint32_t> px;
    bool visible;
  };
  const std::vector<Row> rows = {
      {1, 1, {0xFF000000u}, true},   {2, 1, {0x00FFFFFFu, 0x01000000u}, true},
      {2, 1, {0x00FFFFFFu, 0x00FFFFFFu}, false},  // hidden cursor: all alpha 0
      {0, 1, {0xFF000000u}, false},  {1, 0, {0xFF000000u}, false},       {1, 1, {}, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(scrap::x11::is_visible({7, r.w, r.h, 0, 0, r.px}), r.visible) << r.w << "x" << r.h;
  }
}

TEST(XFixesCursorImage, IdIsXxh3OfLittleEndianHeaderAndPixelsIn53Bits) {
  const std::string rgba("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const unsigned char bytes[] = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint64_t full = XXH3_64bits(bytes, sizeof bytes);
  const std::uint64_t id = cs::cursor_data_hash(2, 1, 1, 0, rgba);
  EXPECT_EQ(id, full & ((std::uint64_t(1) << 53) - 1));
  EXPECT_LT(id, std::uint64_t(1) << 53);
  // The hot spot is part of the identity.
  EXPECT_NE(id, cs::cursor_data_hash(2, 1, 0, 0, rgba));
}

// ---- the shape pass ------------------------------------------------------------------------

TEST_F(CursorPass, FlippingCursorIsBuiltOnceAndThenSentById) {
  Inbox a;
  subscribe(5, a);
  src.shapes = {{11, solid(2, 2, 0xFFFF0000u)}, {12, solid(3, 3, 0xFF00FF00u)}};
  const auto id1 = std::to_string(id_of(src.shapes[11])), id2 = std::to_string(id_of(src.shapes[12]));
  // Before any cursor was seen a new subscriber gets the empty start message.
  ASSERT_TRUE(pass());
  for (std::uint64_t h : {11, 12, 11, 12, 11}) {
    src.shown = h;
    ASSERT_TRUE(pass());
  }
  EXPECT_EQ(words(a.take()),
            (std::vector<std::string>{"empty", "data:" + id1, "data:" + id2, "id:" + id1, "id:" + id2, "id:" + id1}));
  EXPECT_EQ(src.reads, 2);
  // A still cursor sends nothing more.
  ASSERT_TRUE(pass());
  EXPECT_TRUE(a.take().empty());

  // The image arrives packed, and unpacks to the pixels read.
  auto msg = is::get_cached_cursor_data(id_of(src.shapes[12]));
  ASSERT_TRUE(msg);
  const auto& cd = msg->cursor_data();
  EXPECT_EQ(cd.width(), 3);
  auto raw = vexo_common::compress::decompress(
      std::span(reinterpret_cast<const std::uint8_t*>(cd.colors().data()), cd.colors().size()));
  EXPECT_EQ(std::string(raw.begin(), raw.end()), src.shapes[12].rgba);
}

TEST_F(CursorPass, SameImageUnderTwoHandlesIsOneIdAndOneCacheEntry) {
  Inbox a;
  subscribe(5, a);
  src.shapes = {{21, solid(2, 2, 0xFF0000FFu, 1, 1)}, {22, solid(2, 2, 0xFF0000FFu, 1, 1)}};
  src.shown = 21;
  ASSERT_TRUE(pass());
  src.shown = 22;
  ASSERT_TRUE(pass());
  EXPECT_EQ(words(a.take()), (std::vector<std::string>{"data:" + std::to_string(id_of(src.shapes[21]))}));
  EXPECT_EQ(cache_entries(), 1u);
}

TEST_F(CursorPass, LateSubscriberGetsTheLastImageInFullAndAFailedReadRetries) {
  Inbox a, b;
  subscribe(5, a);
  src.shapes = {{31, solid(1, 1, 0xFFFFFFFFu)}};
  src.shown = 31;
  ASSERT_TRUE(pass());
  a.take();
  // B comes later: it gets the full image, A nothing new.
  subscribe(6, b);
  ASSERT_TRUE(pass());
  const auto id = std::to_string(id_of(src.shapes[31]));
  EXPECT_EQ(words(b.take()), (std::vector<std::string>{"data:" + id}));
  EXPECT_TRUE(a.take().empty());

  // The desktop moved on between the two reads: the pass fails, nothing is
  // sent and a waiting subscriber is not admitted; the next pass retries.
  Inbox c;
  subscribe(7, c);
  src.shown = 32;
  auto st = pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to get cursor image of 32");
  EXPECT_EQ(state.last_hcursor, 31u);
  EXPECT_TRUE(c.take().empty());
  EXPECT_FALSE(core->subscribers.contains(7));
  src.shapes[32] = solid(1, 1, 0xFF000000u);
  ASSERT_TRUE(pass());
  const auto id2 = std::to_string(id_of(src.shapes[32]));
  EXPECT_EQ(words(a.take()), (std::vector<std::string>{"data:" + id2}));
  EXPECT_EQ(words(c.take()), (std::vector<std::string>{"data:" + id2}));
}

TEST_F(CursorPass, CachesAreEmptiedAtTheirBounds) {
  // With DRM capture the 64th handle empties both caches before it is stored.
  for (std::uint64_t h = 1; h <= 64; ++h) {
    src.shapes[h] = solid(1, 1, 0xFF000000u | std::uint32_t(h));
    src.shown = h;
    ASSERT_TRUE(pass(true));
    ASSERT_EQ(state.cache.size(), h) << h;
  }
  src.shapes[65] = solid(1, 1, 0xFF0000FFu);
  src.shown = 65;
  ASSERT_TRUE(pass(true));
  EXPECT_EQ(state.cache.size(), 1u);
  EXPECT_EQ(cache_entries(), 1u);
  EXPECT_TRUE(is::get_cached_cursor_data(id_of(src.shapes[65])));

  // Without it, 64 is no bound; the colour bytes are.
  state = cs::CursorState();
  clear_cache();
  for (std::uint64_t h = 1; h <= 70; ++h) {
    src.shown = h + 100;
    src.shapes[h + 100] = solid(1, 1, 0xFF000000u | std::uint32_t(h));
    ASSERT_TRUE(pass(false));
  }
  EXPECT_EQ(state.cache.size(), 70u);
  is::CURSOR_DATA_CACHE().with([](is::CursorDataCache& c) { c.total = cs::kMaxCacheBytes + 1; });
  src.shown = 200;
  src.shapes[200] = solid(1, 1, 0xFFABCDEFu);
  ASSERT_TRUE(pass(false));
  EXPECT_EQ(state.cache.size(), 1u);
  EXPECT_EQ(cache_entries(), 1u);
  const auto total = is::CURSOR_DATA_CACHE().with([](const is::CursorDataCache& c) { return c.total; });
  EXPECT_EQ(total, is::get_cached_cursor_data(id_of(src.shapes[200]))->cursor_data().colors().size());
}

TEST_F(CursorPass, ResetStartsAfreshAndReleasesHeldKeysWithoutEndingInput) {
  // A simulator whose keyboard notes the keys it releases.
  struct Keys : enigo::KeyboardBackend {
    std::shared_ptr<std::vector<std::string>> ups;
    explicit Keys(std::shared_ptr<std::vector<std::string>> u) : ups(std::move(u)) {}
    void key_sequence(std::string_view) override {}
    vexo_common::Status key_down(const enigo::TavrelKey&) override { return {}; }
    void key_up(const enigo::TavrelKey& k) override { ups->push_back(enigo::key_debug_name(k)); }
    void key_click(const enigo::TavrelKey&) override {}
    bool key_state(const enigo::TavrelKey&) override { return false; }
  };
  auto ups = std::make_shared<std::vector<std::string>>();
  auto sim = std::make_unique<enigo::Tavrel>("wayland");
  sim->set_custom_keyboard(std::make_unique<Keys>(ups));
  is::set_host_tavrel(std::move(sim));
  is::KEYS_DOWN().set({});
  is::record_pressed_key(is::PressedKey::simulated(jqb::Shift), true);

  Inbox a;
  subscribe(5, a);
  src.shapes = {{41, solid(1, 1, 0xFF123456u)}};
  src.shown = 41;
  ASSERT_TRUE(pass());
  core->on_unsubscribe(5);
  is::InputContext input;
  cs::reset_cursor(state, input);
  EXPECT_EQ(cache_entries(), 0u);
  EXPECT_EQ(ups->size(), 1u);
  EXPECT_TRUE(is::KEYS_DOWN().get().empty());
  EXPECT_FALSE(is::INPUT_EXITING().load()) << "key input must go on after the last viewer left";

  // The next subscriber gets the image in full again.
  a.take();
  subscribe(5, a);
  ASSERT_TRUE(pass());
  EXPECT_EQ(words(a.take()), (std::vector<std::string>{"data:" + std::to_string(id_of(src.shapes[41]))}));
}

TEST(CursorX11Source, HiddenOrMissingCursorsAreNoHandleAndAChangedSerialFails) {
  std::vector<std::optional<scrap::x11::CursorImage>> reads;
  std::size_t next = 0;
  cs::X11CursorSource src([&] { return next < reads.size() ? reads[next++] : std::nullopt; });
  reads = {std::nullopt,
           scrap::x11::CursorImage{9, 2, 1, 0, 0, {0x00FFFFFFu, 0x00FFFFFFu}},
           scrap::x11::CursorImage{9, 0, 0, 0, 0, {}},
           scrap::x11::CursorImage{9, 2, 1, 1, 0, {0x00FFFFFFu, 0xFF00FF00u}}};
  EXPECT_FALSE(src.current());  // no image
  EXPECT_FALSE(src.current());  // all transparent
  EXPECT_FALSE(src.current());  // no size
  EXPECT_EQ(src.current(), std::optional<std::uint64_t>(9));

  reads = {scrap::x11::CursorImage{9, 2, 1, 1, 0, {0x00FFFFFFu, 0xFF00FF00u}},
           scrap::x11::CursorImage{10, 1, 1, 0, 0, {0xFF000000u}}, std::nullopt};
  next = 0;
  auto shape = src.shape(9);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rgba, std::string("\0\0\0\0\x00\xFF\x00\xFF", 8));
  EXPECT_EQ(shape->hotx, 1);
  auto moved = src.shape(9);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.err().text, "Failed to get cursor image of 9");
  EXPECT_FALSE(src.shape(9));
}

TEST(CursorServiceWorker, ResubscribingPeerGetsTheFullImageAgain) {
  auto src = std::make_unique<FakeSource>();
  src->shapes = {{51, solid(2, 2, 0xFF445566u)}};
  src->shown = 51;
  const auto id = std::to_string(id_of(src->shapes[51]));
  auto svc = cs::CursorService::start(std::move(src), std::make_shared<server::HostContext>());
  Inbox a;
  svc->on_subscribe(handle(5, a));
  ASSERT_TRUE(a.wait_for_count(1));
  EXPECT_EQ(words(a.take()), (std::vector<std::string>{"data:" + id}));
  svc->on_unsubscribe(5);
  svc->on_subscribe(handle(5, a));
  ASSERT_TRUE(a.wait_for_count(1));
  EXPECT_EQ(words(a.take()).front(), "data:" + id) << "the peer forgot the image when it left";
  svc->join();
}

// ---- the position pass -----------------------------------------------------------------------

TEST(CursorPosition, ChangesGoToEveryoneButThePeerWhoseInputMovedThePointer) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  clock->set_unix_ms(1'000'000);
  is::set_input_clock(clock);
  auto core = std::make_shared<ServiceCore>(cs::POS_NAME, false);
  Inbox a, b;
  core->on_subscribe(handle(5, a));
  core->on_subscribe(handle(6, b));
  cs::PosState st;
  auto at = [](std::int32_t x, std::int32_t y) { is::POINTER_POSITION().with([&](auto& p) { p.x = x, p.y = y; }); };
  auto input_by = [&](std::int32_t conn, std::int64_t ago_ms) {
    is::LATEST_PEER_INPUT_CURSOR().set({std::uint64_t(clock->unix_ms() - ago_ms), conn, 0, 0});
  };
  auto pass = [&] { cs::run_pos(core, st); };

  struct Step {
    std::int32_t x, y;
    std::int32_t input_conn;
    std::int64_t input_ago_ms;
    std::vector<std::string> to_a, to_b;
  };
  const std::vector<Step> steps = {
      {10, 10, 0, 100000, {}, {}},                          // first position: only remembered
      {10, 10, 0, 100000, {}, {}},                          // still: nothing
      {20, 20, 5, 100, {}, {"pos:20,20"}},                  // A's own move
      {30, 30, 5, 299, {}, {"pos:30,30"}},                  // still A's, at the edge
      {40, 40, 5, 300, {"pos:40,40"}, {"pos:40,40"}},       // A's input is old now
      {50, 50, 6, -50, {"pos:50,50"}, {}},                  // a record from the future counts as recent
      {INT32_MIN, 60, 0, 100000, {}, {}},                   // unknown position: nothing
      {50, 50, 0, 100000, {}, {}},                          // back where it was known last
      {70, 70, 0, 100000, {"pos:70,70"}, {"pos:70,70"}},    // the host's own user
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    at(s.x, s.y);
    input_by(s.input_conn, s.input_ago_ms);
    pass();
    EXPECT_EQ(words(a.take()), s.to_a) << "step " << i;
    EXPECT_EQ(words(b.take()), s.to_b) << "step " << i;
  }
  // After a reset the first position is only remembered again.
  st = cs::PosState{};
  at(80, 80);
  pass();
  EXPECT_TRUE(a.take().empty());
  is::set_input_clock(vexo_common::system_clock());
  is::POINTER_POSITION().set({});
}

TEST(CursorPosition, PollerSamplesEveryPeriodAndLeavesTheUnknownPositionBehind) {
  vexo_common::ManualClock clock;
  int samples = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> seen;
  cs::PointerPoll poll;
  cs::POINTER_POLL_RUNNING().store(true);
  cs::pointer_position_poller(
      [&](std::int32_t& x, std::int32_t& y) {
        ++samples;
        seen.push_back(is::POINTER_POSITION().with([](const auto& p) { return std::pair(p.x, p.y); }));
        if (samples == 2) return false;  // no pointer this time: the record keeps its value
        if (samples == 4) cs::stop_pointer_poll(poll);
        x = samples;
        y = -samples;
        return true;
      },
      clock);
  EXPECT_EQ(samples, 4);
  EXPECT_EQ(seen[2], std::pair(1, -1));  // the failed second sample stored nothing
  EXPECT_EQ(seen[3], std::pair(3, -3));
  const auto last = is::POINTER_POSITION().with([](const auto& p) { return std::pair(p.x, p.y); });
  EXPECT_EQ(last, std::pair(INT32_MIN, INT32_MIN));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, cs::kInterval));
}
