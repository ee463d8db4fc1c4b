// The overlay's channel server on a real "_whiteboard" socket (in the test's
// own /run): what a connection's frames make the event loop receive.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "whiteboard/server.h"

namespace {

using namespace whiteboard;
using testsupport::wait_until;
using vexo_common::async_util::block_on;

class CollectingProxy : public EventLoopProxy {
 public:
  vexo_common::Status post(WhiteboardMessage message) override {
    std::lock_guard lk(mu);
    if (closed) return vexo_common::Err("EventLoopClosed(" + ipc::Data(message).to_json() + ")");
    posted.push_back(std::move(message));
    return {};
  }
  std::vector<WhiteboardMessage> take() {
    std::lock_guard lk(mu);
    return std::exchange(posted, {});
  }
  size_t size() {
    std::lock_guard lk(mu);
    return posted.size();
  }
  std::mutex mu;
  std::vector<WhiteboardMessage> posted;
  bool closed = false;
};

const WhiteboardMessage kExit{"", custom_event::Exit{}};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

class ChannelServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy = std::make_shared<CollectingProxy>();
    EVENT_LOOP_PROXY().set(proxy);
    exit = std::make_shared<ExitSignal>();
    thread = std::thread(server::run_channel_server, exit);
    ASSERT_TRUE(wait_until([] {
      boost::asio::io_context io;
      return block_on(io, ipc::is_server_alive(kChannelPostfix));
    }));
    // The probe's own connection ends as a connection does.
    ASSERT_TRUE(wait_until([] { return proxy->size() == 1; }));
    proxy->take();
  }
  static void TearDownTestSuite() {
    exit->send(std::monostate{});
    thread.join();
  }

  // Sends the frames on one connection, closes it, and returns what reached
  // the event loop once the connection's Exit did.
  static std::vector<WhiteboardMessage> exchange(const std::vector<std::string>& frames) {
    boost::asio::io_context io;
    block_on(io, [&]() -> vexo_common::Task<void> {
      auto conn = co_await ipc::connect(1000, kChannelPostfix);
      EXPECT_TRUE(conn.ok()) << conn.error();
      if (!conn) co_return;
      // A frame after an unreadable one may meet a connection already closed.
      for (const auto& f : frames) {
        if (!(co_await conn->send_raw(bytes(f))).ok()) break;
      }
    }());
    EXPECT_TRUE(wait_until([] {
      std::lock_guard lk(proxy->mu);
      return !proxy->posted.empty() && proxy->posted.back() == kExit;
    }));
    return proxy->take();
  }

  static inline std::shared_ptr<CollectingProxy> proxy;
  static inline std::shared_ptr<ExitSignal> exit;
  static inline std::thread thread;
};

std::string cursor_json(const std::string& key, int x) {
  return R"({"t":"Whiteboard","c":[")" + key + R"(",{"t":"Cursor","c":{"x":)" + std::to_string(x) +
         R"(,"y":2,"argb":255,"btns":0,"text":"a"}}]})";
}

TEST_F(ChannelServer, EventsReachTheLoopInOrderAndTheConnectionsEndPostsOneExit) {
  testsupport::LogCapture logs;
  const std::string exit_frame = R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})";
  auto got = exchange({cursor_json("7-cursor", 1), cursor_json("8-cursor", 2), cursor_json("7-cursor", 3), exit_frame,
                       cursor_json("7-cursor", 4)});
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<Cursor>(got[i].event));
    EXPECT_EQ(std::get<Cursor>(got[i].event).x, float(i + 1));
  }
  EXPECT_EQ(got[1].key, "8-cursor");
  EXPECT_EQ(got[3], kExit);
  EXPECT_EQ(logs.count_equal("whiteboard ipc connection closed"), 1);

  // Closed without an Exit: the same single Exit, with the reason.
  logs.clear();
  got = exchange({cursor_json("7-cursor", 5)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], kExit);
  EXPECT_TRUE(logs.wait_for("whiteboard ipc connection closed: reset by the peer"));
}

TEST_F(ChannelServer, ClearAndOtherKindsOfMessageKeepTheConnectionOpen) {
  auto got = exchange({R"({"t":"Whiteboard","c":["7-cursor",{"t":"Clear"}]})", R"({"t":"Close"})",
                       R"({"t":"Whiteboard","c":["7-cursor",{"c":{"x":1,"y":2,"argb":255,"btns":0,"text":""},"t":"Cursor"}]})"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (WhiteboardMessage{"7-cursor", custom_event::Clear{}}));
  EXPECT_EQ(got[1], (WhiteboardMessage{"7-cursor", Cursor{1.0f, 2.0f, 255, 0, ""}}));
  EXPECT_EQ(got[2], kExit);
}

TEST_F(ChannelServer, AnUnreadableFrameEndsTheConnection) {
  const std::vector<std::string> bad = {
      R"({"t":"Whiteboard","c":["7-cursor",{"t":"Erase"}]})",
      R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":-1,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":1.5,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"x":1,"y":2,"argb":1,"btns":2147483648,"text":""}}]})",
      ipc::Data(WhiteboardMessage{"k", Cursor{std::numeric_limits<float>::infinity(), 0, 0, 0, ""}}).to_json(),
      "\xff\xfe not text",
  };
  for (const auto& frame : bad) {
    SCOPED_TRACE(frame);
    testsupport::LogCapture logs;
    auto got = exchange({frame, cursor_json("7-cursor", 1)});
    ASSERT_EQ(got.size(), 1u);  // the Exit alone: nothing after the bad frame is read
    EXPECT_EQ(logs.count_equal("whiteboard ipc connection closed"), 1);
  }
}

TEST_F(ChannelServer, AfterTheLoopEndedPostsOnlyLeaveDebugRecords) {
  testsupport::LogCapture logs;
  {
    std::lock_guard lk(proxy->mu);
    proxy->closed = true;
  }
  boost::asio::io_context io;
  block_on(io, [&]() -> vexo_common::Task<void> {
    auto conn = co_await ipc::connect(1000, kChannelPostfix);
    if (!conn) co_return;
    co_await conn->send_raw(bytes(cursor_json("7-cursor", 1)));
  }());
  EXPECT_TRUE(wait_until([&] { return logs.count_starting("EventLoopClosed(") == 2; }));
  for (const auto& r : logs.records()) {
    if (r.message.rfind("EventLoopClosed(", 0) == 0) {
      EXPECT_EQ(r.level, vexo_common::log::Level::Debug);
    }
  }
  std::lock_guard lk(proxy->mu);
  proxy->closed = false;
}

TEST(ChannelServerExit, TheExitSignalOrItsClosingEndsTheServer) {
  for (bool close : {false, true}) {
    testsupport::LogCapture logs;
    auto exit = std::make_shared<ExitSignal>();
    std::thread t(server::run_channel_server, exit);
    ASSERT_TRUE(wait_until([] {
      boost::asio::io_context io;
      return block_on(io, ipc::is_server_alive(kChannelPostfix));
    }));
    if (close) {
      exit->close();
    } else {
      exit->send(std::monostate{});
    }
    t.join();
    EXPECT_EQ(logs.count_equal("Exiting IPC"), 1);
  }
}

}  // namespace
