// Method channels between the two ends of one engine, and the value they
// carry. No display is needed: calls travel through GLib's main context.
#include "host/method_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host/engine.h"
#include "host/main_loop.h"
#include "host/value.h"

namespace {

using host::ChannelEnd;
using host::MethodCall;
using host::MethodChannel;
using host::MethodResponse;
using host::Value;

// A whole-numbered double is still no integer: 3.0 asked for as an int comes back empty instead of
// converted, and the same holds the other way round.
TEST(ValueTest, IntegersAndDoublesStayApart) {
  EXPECT_NE(Value(3), Value(3.0));
  EXPECT_EQ(Value(3).as_int(), 3);
  EXPECT_FALSE(Value(3.0).as_int());
  EXPECT_FALSE(Value(3).as_double());
  Value map(host::ValueMap{{"dx", Value(3.0)}, {"dy", Value(int64_t{4})}});
  ASSERT_NE(map.find("dx"), nullptr);
  EXPECT_TRUE(map.find("dx")->is_double());
  EXPECT_EQ(map.find("dy")->as_int(), 4);
  EXPECT_EQ(map.find("dz"), nullptr);
  // A lookup in something that is not a map answers null, just as a missing key does.
  EXPECT_EQ(Value("x").find("dx"), nullptr);
}

class ChannelTest : public ::testing::Test {
 protected:
  // The main context is shared by the whole process, so sources left by an earlier test are run
  // off before this one counts on what a drain delivers.
  void SetUp() override { host::drain_main_context(); }
  host::Engine engine{{"--test"}};
};

TEST_F(ChannelTest, CallWithoutHandlerAnswersNotImplementedInALaterIteration) {
  MethodChannel app(engine.messenger(), "org.test/a", ChannelEnd::App);
  std::optional<MethodResponse> answer;
  app.invoke_method("anything", Value(1), [&](MethodResponse r) { answer = std::move(r); });
  EXPECT_FALSE(answer) << "answered inside invoke_method";
  host::drain_main_context();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, MethodResponse::Kind::NotImplemented);
}

// Three handlers listen, but only the one with the same name and the opposite end may run. The
// app's own handler shares the name and the other channel shares the end, so each counter catches
// one kind of misrouting.
TEST_F(ChannelTest, CallReachesTheOtherEndOnlyAndItsAnswerComesBackLater) {
  MethodChannel platform(engine.messenger(), "org.test/a", ChannelEnd::Platform);
  MethodChannel app(engine.messenger(), "org.test/a", ChannelEnd::App);
  MethodChannel other_name(engine.messenger(), "org.test/b", ChannelEnd::Platform);
  std::optional<MethodCall> at_platform;
  int at_app = 0, at_other = 0;
  bool answered_inside_handler = false;
  std::optional<MethodResponse> answer;
  platform.set_method_call_handler([&](const MethodCall& call, host::ReplyFn reply) {
    at_platform = call;
    reply(MethodResponse::success(Value("pong")));
    reply(MethodResponse::error("late", "a second answer is ignored"));
    // Read after both replies, still inside the handler: it stays false only if replying queues
    // the answer instead of calling back into the caller on the spot.
    answered_inside_handler = answer.has_value();
  });
  app.set_method_call_handler([&](const MethodCall&, host::ReplyFn) { ++at_app; });
  other_name.set_method_call_handler([&](const MethodCall&, host::ReplyFn) { ++at_other; });

  app.invoke_method("ping", Value(host::ValueList{Value(5)}), [&](MethodResponse r) { answer = std::move(r); });
  EXPECT_FALSE(at_platform);
  host::drain_main_context();

  ASSERT_TRUE(at_platform);
  EXPECT_EQ(at_platform->method, "ping");
  EXPECT_EQ(at_platform->arguments, Value(host::ValueList{Value(5)}));
  EXPECT_EQ(at_app, 0);
  EXPECT_EQ(at_other, 0);
  EXPECT_FALSE(answered_inside_handler);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(answer->result, Value("pong"));
}

TEST_F(ChannelTest, DestroyedChannelTakesItsHandlerAlongAndOutlivesItsEngine) {
  std::optional<MethodResponse> answer;
  auto platform = std::make_unique<MethodChannel>(engine.messenger(), "org.test/a", ChannelEnd::Platform);
  platform->set_method_call_handler([](const MethodCall&, host::ReplyFn reply) { reply(MethodResponse::success()); });
  MethodChannel app(engine.messenger(), "org.test/a", ChannelEnd::App);
  // The handler would have answered success, so NotImplemented below shows that destroying the
  // channel also unregistered it.
  platform.reset();
  app.invoke_method("ping", {}, [&](MethodResponse r) { answer = std::move(r); });
  host::drain_main_context();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, MethodResponse::Kind::NotImplemented);

  // A channel kept after its engine (a window's side-button channel) is inert.
  auto orphan = std::make_unique<host::Engine>(std::vector<std::string>{});
  auto kept = std::make_unique<MethodChannel>(orphan->messenger(), "org.test/a", ChannelEnd::Platform);
  bool called = false;
  MethodChannel peer(orphan->messenger(), "org.test/a", ChannelEnd::App);
  peer.set_method_call_handler([&](const MethodCall&, host::ReplyFn) { called = true; });
  kept->invoke_method("queued before the engine went", {});
  // One call is still queued when the engine goes. The drain below must drop it, since the peer's
  // handler would otherwise set the flag. Both channels are destroyed after their engine, the peer
  // at the end of the scope.
  orphan.reset();
  kept->invoke_method("after", {});
  kept->set_method_call_handler([](const MethodCall&, host::ReplyFn) {});
  host::drain_main_context();
  EXPECT_FALSE(called);
  kept.reset();
}

// Instances of both derived types share one live count and one log, so the test can see how many
// states exist and in which order they die. The log is a borrowed pointer; while it is null,
// destruction is only counted.
struct Counter {
  static inline int alive = 0;
  static inline std::vector<std::string>* order = nullptr;
  std::string name;
  explicit Counter(std::string n = "counter") : name(std::move(n)) { ++alive; }
  ~Counter() {
    --alive;
    if (order) order->push_back(name);
  }
};
struct First : Counter {
  First() : Counter("first") {}
};
// Takes the engine in its constructor, unlike the other state type, and keeps the argument count
// as proof of which engine it was given.
struct Second : Counter {
  explicit Second(host::Engine& e) : Counter("second"), args(e.arguments().size()) {}
  size_t args;
};

TEST(EngineTest, AppStateIsOnePerTypeAndGoesWithTheEngineNewestFirst) {
  std::vector<std::string> order;
  Counter::order = &order;
  {
    host::Engine a({"x", "y"});
    host::Engine b({});
    First& f = a.app_state<First>();
    EXPECT_EQ(&f, &a.app_state<First>());
    EXPECT_EQ(a.app_state<Second>().args, 2u);  // made with its engine
    EXPECT_NE(&f, &b.app_state<First>());
    // Two states in the first engine and one in the second; the repeated request for the same type
    // added none.
    EXPECT_EQ(Counter::alive, 3);
    EXPECT_FALSE(a.has_window());
    EXPECT_THROW(a.window(), std::logic_error);
  }
  EXPECT_EQ(Counter::alive, 0);
  // Locals die in reverse order, so the second engine goes first and logs its only state, "first".
  // The other engine then drops "second" before "first", the newest before the oldest.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first"}));
  // The log is a local of this test, so the static pointer must not outlive it.
  Counter::order = nullptr;
}

}  // namespace
