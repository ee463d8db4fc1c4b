// The registry of the windows' global event streams: which key a window's
// stream gets, what a push reaches, and the "cm" pushes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_hub/global_events.h"
#include "log_capture.h"

namespace {

struct Sink {
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  bool accept = true;
  event_hub::EventSink fn() const {
    return [got = got, accept = accept](std::string e) {
      if (accept) got->push_back(std::move(e));
      return accept;
    };
  }
};

class GlobalEvents : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& k : event_hub::global_event_stream_keys()) event_hub::stop_global_event_stream(k);
  }
};

TEST_F(GlobalEvents, WindowsOfOneTypeGetTheBaseKeyThenTheirFullText) {
  testsupport::LogCapture logs;
  Sink first, second, third, main1, main2;
  event_hub::start_global_event_stream("remote,2", first.fn());
  event_hub::start_global_event_stream("remote,3", second.fn());
  event_hub::start_global_event_stream("remote,3", third.fn());  // replaces the second
  EXPECT_TRUE(logs.contains("Global event stream of type remote,3 is started before, but now removed"));
  event_hub::start_global_event_stream("main", main1.fn());
  event_hub::start_global_event_stream("main", main2.fn());
  EXPECT_EQ(event_hub::global_event_stream_keys(), (std::vector<std::string>{"main", "remote", "remote,3"}));

  EXPECT_EQ(event_hub::push_global_event("remote", "a"), true);
  EXPECT_EQ(event_hub::push_global_event("remote,2", "b"), std::nullopt) << "keys are matched exactly";
  EXPECT_EQ(event_hub::push_global_event("main", "c"), true);
  EXPECT_EQ(*first.got, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(second.got->empty());
  EXPECT_TRUE(main1.got->empty()) << "the second main window replaced the first";
  EXPECT_EQ(*main2.got, (std::vector<std::string>{"c"}));

  // Stopping by the first window's full text removes nothing.
  event_hub::stop_global_event_stream("remote,2");
  EXPECT_EQ(event_hub::global_event_stream_keys().size(), 3u);
}

TEST_F(GlobalEvents, BroadcastSkipsMainAndCmAndClosedStreamsRefuse) {
  Sink main, cmw, remote, closed;
  closed.accept = false;
  event_hub::start_global_event_stream("main", main.fn());
  event_hub::start_global_event_stream("cm", cmw.fn());
  event_hub::start_global_event_stream("remote", remote.fn());
  event_hub::start_global_event_stream("file", closed.fn());
  event_hub::push_global_event_to_all({{"name", "theme"}, {"dark", "dark"}});
  EXPECT_TRUE(main.got->empty());
  EXPECT_TRUE(cmw.got->empty());
  ASSERT_EQ(remote.got->size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(remote.got->front()), (nlohmann::json{{"name", "theme"}, {"dark", "dark"}}));
  EXPECT_EQ(event_hub::push_global_event("file", "x"), false);
}

TEST_F(GlobalEvents, CmEventsAreObjectsOfTextsOrALineWhenNoWindowListens) {
  testing::internal::CaptureStdout();
  event_hub::push_cm_event("chat_server_mode", {{"id", "1"}, {"text", "lost"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Push event chat_server_mode failed. No cm event stream found.\n");
  Sink cmw;
  event_hub::start_global_event_stream("cm", cmw.fn());
  event_hub::push_cm_event("on_client_remove", {{"id", "4"}, {"close", "true"}});
  event_hub::push_cm_event("language", {});
  ASSERT_EQ(cmw.got->size(), 2u);
  EXPECT_EQ(nlohmann::json::parse((*cmw.got)[0]),
            (nlohmann::json{{"name", "on_client_remove"}, {"id", "4"}, {"close", "true"}}));
  EXPECT_EQ(nlohmann::json::parse((*cmw.got)[1]), (nlohmann::json{{"name", "language"}}));
}

}  // namespace
