// The call frame inside the process: argument records in, messages out
// through a registered posting function, on the real worker pool.
#include "bridge/call_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>

#include "event_hub/global_events.h"
#include "bridge/ui_api_frame.h"
#include "bridge/ui_api_global_events.h"
#include "bridge_client.h"

namespace {

using bridge::Value;
using List = Value::List;
using bridge_test::PostBox;
using vexo_common::Err;
using vexo_common::Result;

PostBox& box() {
  static PostBox* b = [] {
    auto* posts = new PostBox(&free_WireSyncReturn);
    norvalis_set_post_function([](int64_t port, WireValue* v) { return box().accept(port, v); });
    return posts;
  }();
  return *b;
}

// Returns once every job queued before the call has finished (its messages
// posted): four jobs that meet at a latch can only all run when all four
// workers have finished what they took before them.
void drain_pool() {
  auto meet = std::make_shared<std::latch>(5);
  for (int i = 0; i < 4; ++i) bridge::detail::queue([meet] { meet->arrive_and_wait(); });
  meet->arrive_and_wait();
}

wire_uint_8_list* bytes_record(std::string_view bytes) {
  auto* r = new_uint_8_list_0(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(r->ptr, bytes.data(), bytes.size());
  return r;
}

Value error(const char* code, const char* text) { return List{1, code, text, nullptr}; }

TEST(BridgeCallFrame, TextArgumentsAreDecodedLossilyAndFreed) {
  struct Case {
    std::string_view bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"x\xED\xA0\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::take_text(bytes_record(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(bridge::take_opt_text(bytes_record(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(bridge::take_bytes(bytes_record(c.bytes)), std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
  }
  EXPECT_EQ(bridge::take_opt_text(nullptr), std::nullopt);

  // Lists, empty ones included (their placeholder buffer is never freed).
  auto* ints = new_int_32_list_0(3);
  ints->ptr[0] = -1, ints->ptr[2] = 7;
  EXPECT_EQ(bridge::take_int_list(ints), (std::vector<int32_t>{-1, 0, 7}));
  EXPECT_EQ(bridge::take_int_list(new_int_32_list_0(0)), std::vector<int32_t>{});
  auto* texts = new_StringList_0(3);
  texts->ptr[0] = bytes_record("one");
  texts->ptr[1] = bytes_record("");
  texts->ptr[2] = bytes_record("\xFE");
  EXPECT_EQ(bridge::take_string_list(texts), (std::vector<std::string>{"one", "", "\xEF\xBF\xBD"}));
  EXPECT_EQ(bridge::take_string_list(new_StringList_0(0)), std::vector<std::string>{});
  EXPECT_EQ(new_uint_8_list_0(-1), nullptr);
  EXPECT_EQ(new_StringList_0(-1), nullptr);
}

TEST(BridgeCallFrame, SessionIdOfAnotherLengthFailsTheCallAndPerformsNothing) {
  for (size_t len : {0, 15, 16, 17}) {
    std::atomic<bool> performed = false;
    const int64_t port = box().new_port();
    bridge::async_call(port, [id = bridge::take_session_id(bytes_record(std::string(len, '\x01'))), &performed] {
      performed = id.get()[15] == 1;
    });
    WireSyncReturn* sync = bridge::sync_call(
        [id = bridge::take_session_id(bytes_record(std::string(len, '\x01')))] { return id.get().size(); });
    drain_pool();
    Value sync_value = bridge::from_wire(*sync);
    free_WireSyncReturn(sync);
    if (len == 16) {
      EXPECT_TRUE(performed);
      EXPECT_EQ(box().take_all(port), (std::vector<Value>{List{0, nullptr}}));
      EXPECT_EQ(sync_value, Value(List{int64_t{16}, true}));
    } else {
      EXPECT_FALSE(performed) << len;
      EXPECT_EQ(box().take_all(port), (std::vector<Value>{error("PANIC_ERROR", "invalid uuid slice")})) << len;
      EXPECT_EQ(sync_value, Value(List{"PANIC_ERROR: invalid uuid slice", false})) << len;
    }
  }
}

// Each operation's result as the asynchronous message and the synchronous
// [value, ok] return.
TEST(BridgeCallFrame, ResultsBecomeOneMessageOrSyncReturn) {
  struct Case {
    const char* what;
    std::function<void(int64_t)> async;
    std::function<WireSyncReturn*()> sync;
    Value message;
    Value sync_return;
  };
  auto both = [](auto f) {
    return std::pair{std::function<void(int64_t)>([f](int64_t port) { bridge::async_call(port, f); }),
                     std::function<WireSyncReturn*()>([f] { return bridge::sync_call(f); })};
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto f, Value message, Value sync_return) {
    auto [a, s] = both(f);
    cases.push_back({what, a, s, std::move(message), std::move(sync_return)});
  };
  add("void", [] {}, List{0, nullptr}, List{nullptr, true});
  add("int32", [] { return 7; }, List{0, 7}, List{7, true});
  add("size", [] { return size_t{1} << 40; }, List{0, int64_t{1} << 40}, List{int64_t{1} << 40, true});
  add("text", [] { return std::string("é"); }, List{0, "é"}, List{"é", true});
  add("absent optional", [] { return std::optional<std::string>(); }, List{0, nullptr}, List{nullptr, true});
  add("text list", [] { return std::vector<std::string>{"a", "b"}; }, List{0, List{"a", "b"}},
      List{List{"a", "b"}, true});
  add("int list", [] { return std::vector<int32_t>{1, 2}; }, List{0, std::vector<int32_t>{1, 2}},
      List{std::vector<int32_t>{1, 2}, true});
  add("record", [] { return List{1.5, std::vector<uint8_t>{9}}; }, List{0, List{1.5, std::vector<uint8_t>{9}}},
      List{List{1.5, std::vector<uint8_t>{9}}, true});
  add("result value", [] { return Result<bool>(true); }, List{0, true}, List{true, true});
  add("result void", [] { return vexo_common::Status(); }, List{0, nullptr}, List{nullptr, true});
  add("result error", [] { return Result<int>(Err("no such peer")); }, error("RESULT_ERROR", "no such peer"),
      List{"RESULT_ERROR: no such peer", false});
  add("fault", []() -> int { throw bridge::Fault("broken"); }, error("PANIC_ERROR", "broken"),
      List{"PANIC_ERROR: broken", false});
  add("fault without text", [] { throw 5; }, error("PANIC_ERROR", "the operation failed without a message"),
      List{"PANIC_ERROR: the operation failed without a message", false});

  std::vector<int64_t> ports;
  for (const auto& c : cases) {
    ports.push_back(box().new_port());
    c.async(ports.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    WireSyncReturn* ret = cases[i].sync();
    EXPECT_EQ(bridge::from_wire(*ret), cases[i].sync_return) << cases[i].what;
    free_WireSyncReturn(ret);
  }
  drain_pool();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(box().take_all(ports[i]), std::vector<Value>{cases[i].message}) << cases[i].what;
}

TEST(BridgeCallFrame, StreamPostsItemsButNothingAtItsEnd) {
  const int64_t port = box().new_port();
  std::optional<bridge::StreamSink> kept;
  bridge::stream_call(port, [&](bridge::StreamSink sink) {
    EXPECT_TRUE(sink.add("first"));
    kept = sink;
  });
  drain_pool();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->add(List{"second", 2}));
  EXPECT_EQ(box().take_all(port), (std::vector<Value>{List{0, "first"}, List{0, List{"second", 2}}}));

  // A closed port refuses items (the core frees them).
  box().close(port);
  EXPECT_FALSE(kept->add("late"));
  EXPECT_EQ(box().refused(port), 1);

  // A stream operation that fails posts its error.
  const int64_t failing = box().new_port();
  bridge::stream_call(failing, [](bridge::StreamSink) { return vexo_common::Status(Err("no stream")); });
  drain_pool();
  EXPECT_EQ(box().take_all(failing), std::vector<Value>{error("RESULT_ERROR", "no stream")});
}

TEST(BridgeCallFrame, DeferredReplyIsPostedOnceFromAnotherThread) {
  const int64_t later = box().new_port();
  std::thread replier;
  bridge::async_call_deferred(later, [&](bridge::Reply reply) {
    replier = std::thread([reply] {
      reply.post("done");
      reply.error("too late");
    });
  });
  drain_pool();
  EXPECT_EQ(box().next(later), Value(List{0, "done"}));
  replier.join();

  const int64_t dropped = box().new_port();
  bridge::async_call_deferred(dropped, [](bridge::Reply) {});
  const int64_t failed = box().new_port();
  bridge::async_call_deferred(failed, [](bridge::Reply) { return vexo_common::Status(Err("refused")); });
  drain_pool();
  EXPECT_EQ(box().take_all(later), std::vector<Value>{});
  EXPECT_EQ(box().take_all(dropped),
            std::vector<Value>{error("PANIC_ERROR", "the operation ended without a reply")});
  EXPECT_EQ(box().take_all(failed), std::vector<Value>{error("RESULT_ERROR", "refused")});
}

// A global stream whose UI port was closed refuses events (the core frees
// them) but stays registered until it is stopped; then its sink is dropped.
TEST(BridgeCallFrame, GlobalStreamOfAClosedPort) {
  const int64_t port = box().new_port();
  ui_api::start_global_event_stream("frame-test", bridge::StreamSink(port));
  EXPECT_EQ(event_hub::push_global_event("frame-test", "one"), true);
  EXPECT_EQ(box().take_all(port), (std::vector<Value>{List{0, "one"}}));
  box().close(port);
  EXPECT_EQ(event_hub::push_global_event("frame-test", "two"), false);
  EXPECT_EQ(box().refused(port), 1);
  ui_api::stop_global_event_stream("frame-test");
  EXPECT_EQ(event_hub::push_global_event("frame-test", "three"), std::nullopt);
  EXPECT_EQ(box().refused(port), 1);
}

// A window's stream is in place when the export that starts it returns, even
// while every worker is busy: the window's start-up goes on at once, and an
// event pushed from then on, from any thread, reaches it.
TEST(BridgeCallFrame, GlobalStreamIsRegisteredWhenItsExportReturns) {
  std::latch busy(5), release(1);
  for (int i = 0; i < 4; ++i)
    bridge::detail::queue([&] {
      busy.count_down();
      release.wait();
    });
  busy.arrive_and_wait();
  const int64_t port = box().new_port();
  wire_start_global_event_stream(port, bytes_record("frame-window,7"));
  const std::optional<bool> pushed = event_hub::push_global_event("frame-window", "first");
  release.count_down();
  drain_pool();
  EXPECT_EQ(pushed, true) << "no stream registered yet";
  EXPECT_EQ(box().take_all(port), (std::vector<Value>{List{0, "first"}}));
  ui_api::stop_global_event_stream("frame-window");
}

// A normal exit joins the bridge's workers last, after the statics made since
// the pool are gone: a job still running then (a late push of a session's
// event) finds the registry of streams as before. The exit runs in a child
// started afresh, so that the pool, the gate and the registry are made in
// this order there.
TEST(BridgeCallFrameDeathTest, StreamRegistryOutlivesTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Gate {
    std::latch open{1};
    ~Gate() { open.count_down(); }  // runs after every static made later
  };
  EXPECT_EXIT(
      {
        drain_pool();
        static Gate gate;
        event_hub::start_global_event_stream("exit-test", [](std::string) { return true; });
        bridge::detail::queue([] {
          gate.open.wait();
          std::fprintf(stderr, "pushed %d\n", event_hub::push_global_event("exit-test", "late").value_or(false));
        });
        std::exit(0);
      },
      testing::ExitedWithCode(0), "pushed 1\n");
}

// A command that failed ends the process with a failure status (the runner
// would otherwise end with 0 as if it had worked); a handled command and a
// request for the UI return to the runner.
TEST(BridgeCallFrameDeathTest, CoreMainAnswer) {
  using Outcome = Result<std::optional<std::vector<std::string>>>;
  EXPECT_FALSE(ui_bridge::core_main_answer(Outcome(std::nullopt)));
  EXPECT_TRUE(ui_bridge::core_main_answer(Outcome(std::vector<std::string>{})));
  EXPECT_EXIT(ui_bridge::core_main_answer(Outcome(Err("no such peer"))), testing::ExitedWithCode(1),
              "Command failed: no such peer\n");
}

}  // namespace
