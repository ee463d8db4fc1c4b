// The connection manager's transfer log: transfer reports, created folders
// and renames, per client, with the unread badge and the speed samples.
#include <gtest/gtest.h>

#include "../app_cm/fake_cm.h"
#include "models/chat_model.h"
#include "models/cm_file_model.h"
#include "models/server_model.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using cmtest::clientJson;
using cmtest::FakeCmCore;
using cmtest::FakeWindow;
using json = nlohmann::json;

class CmFileLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int id : {5, 6}) {
      json c = clientJson(id, std::to_string(id) + "00", true);
      c["is_file_transfer"] = true;
      server.handleEvent({{"name", "add_connection"}, {"client", c.dump()}});
    }
    server.files = &files;
    files.nowMs = [this] { return now; };
  }
  void report(const json& value, const char* key = "transfer") {
    server.handleEvent({{"name", "cm_file_transfer_log"}, {key, value.dump()}});
  }
  static json job(int conn, json id, std::int64_t finished, std::int64_t total) {
    return {{"connId", conn}, {"id", id}, {"dataSource", "/srv/a.bin"}, {"isRemote", false},
            {"totalSize", total}, {"finishedSize", finished}, {"transferred", finished}};
  }
  int unread(int conn) { return server.findClient(conn)->unreadChatCount->get(); }

  ManualScheduler sched;
  FakeCmCore core{sched};
  FakeWindow window;
  ServerModel server{core, sched, &window, {.connectionManager = true, .poll = false}};
  ChatModel chat{server};
  CmFileModel files{server, &chat};
  std::int64_t now = 0;
};

TEST_F(CmFileLogTest, TransferReportsSetStateAndError) {
  struct Case {
    const char* what;
    json change;  // merged into a report of 0 of 100 bytes
    JobState state;
    std::string err;
    std::int64_t finished;
  } cases[] = {
      {"nothing yet", json::object(), JobState::none, "", 0},
      {"part sent", {{"finishedSize", 40}}, JobState::inProgress, "", 40},
      {"more than the total", {{"finishedSize", 150}}, JobState::done, "", 100},
      {"done", {{"done", true}}, JobState::done, "", 0},
      {"cancelled", {{"cancel", true}}, JobState::done, "skipped", 0},
      {"skipped", {{"error", "skipped"}}, JobState::done, "skipped", 0},
      {"failed", {{"error", "disk full"}}, JobState::error, "disk full", 0},
  };
  int id = 1;
  for (const auto& c : cases) {
    json r = job(5, id, 0, 100);
    r.update(c.change);
    report(r);
    const auto& line = files.log(5)->lines.back();
    EXPECT_EQ(line.id, id) << c.what;
    EXPECT_EQ(line.state, c.state) << c.what;
    EXPECT_EQ(line.err, c.err) << c.what;
    EXPECT_EQ(line.finishedSize, c.finished) << c.what;
    EXPECT_EQ(line.action, CmFileAction::localToRemote) << c.what;
    ++id;
  }
  // Reports that fail as a whole change nothing; a list stops at its bad element.
  const auto before = files.log(5)->lines.size();
  report(json{{"connId", 5}, {"id", 50}, {"totalSize", "100"}});
  server.handleEvent({{"name", "cm_file_transfer_log"}, {"transfer", "{not json"}});
  report(json::array({job(5, 60, 1, 2), json{{"connId", 5}, {"done", "yes"}}, job(5, 61, 1, 2)}));
  EXPECT_EQ(files.log(5)->lines.size(), before + 1);
  EXPECT_EQ(files.log(5)->lines.back().id, 60);
}

TEST_F(CmFileLogTest, LinesPerClientUnreadBadgeAndSpeed) {
  // Reports before any tab was selected make the client's log.
  report(job(6, "7", 10, 1000));
  ASSERT_NE(files.log(6), nullptr);
  EXPECT_EQ(unread(6), 1);
  // One line per job id; only its first report counts as unread.
  now = 400;
  report(job(6, 7, 300, 1000));
  now = 1001;
  report(job(6, 7, 800, 1000));
  EXPECT_EQ(files.log(6)->lines.size(), 1u);
  EXPECT_EQ(unread(6), 1);
  EXPECT_EQ(files.log(6)->lines[0].speed, 800);  // the first sample
  now = 1500;
  report(job(6, 7, 900, 1000));
  EXPECT_EQ(files.log(6)->lines[0].speed, 800);  // under a second since the last sample
  now = 2100;
  report(job(6, 7, 1000, 1000));
  EXPECT_EQ(files.log(6)->lines[0].speed, 200);
  EXPECT_EQ(files.log(6)->lines[0].state, JobState::done);

  report({{"connId", 6}, {"id", 3}, {"path", "/srv/new"}, {"dir", true}}, "create_dir");
  report({{"connId", 6}, {"path", "/a/b"}, {"newName", "c"}}, "rename");
  const auto& lines = files.log(6)->lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].action, CmFileAction::createDir);
  EXPECT_EQ(lines[1].fileName, "/srv/new");
  EXPECT_EQ(lines[2].action, CmFileAction::rename);
  EXPECT_EQ(lines[2].fileName, "/a/b -> c");
  EXPECT_EQ(lines[2].id, 0);
  EXPECT_EQ(unread(6), 3);
  report({{"connId", 6}, {"path", 5}}, "rename");
  EXPECT_EQ(files.log(6)->lines.size(), 3u);

  // With the side page on client 5's tab, its lines count nothing.
  chat.toggleCMSidePage().detach();
  sched.run_pending();
  ASSERT_TRUE(chat.isShowCMSidePage());
  server.tabController.jumpToByKey("5");
  const int five = unread(5), six = unread(6);
  report(job(5, 1, 1, 2));
  EXPECT_EQ(unread(5), five);
  report(job(6, 9, 1, 2));
  EXPECT_EQ(unread(6), six + 1);
}

// Reports of a connection that was never a client make no log; a client that
// has left keeps its log, and its late reports still land there.
TEST_F(CmFileLogTest, UnknownConnectionsAreDroppedDepartedOnesKeepTheirLog) {
  report(job(9, 1, 1, 2));
  report({{"connId", 9}, {"id", 2}, {"path", "/srv/x"}}, "remove");
  report({{"connId", 9}, {"id", 3}, {"path", "/srv/y"}}, "create_dir");
  report({{"connId", 9}, {"path", "/a"}, {"newName", "b"}}, "rename");
  EXPECT_EQ(files.log(9), nullptr);

  report(job(6, 1, 1, 2));
  server.handleEvent({{"name", "on_client_remove"}, {"id", "6"}, {"close", "true"}});
  ASSERT_EQ(server.findClient(6), nullptr);
  report(job(6, 1, 2, 2));
  report({{"connId", 6}, {"path", "/a"}, {"newName", "b"}}, "rename");
  const auto& lines = files.log(6)->lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].state, JobState::done);
  EXPECT_EQ(lines[1].fileName, "/a -> b");
}

// A peer's stream of file actions: the log keeps its newest lines only.
TEST_F(CmFileLogTest, ALogKeepsItsNewestLines) {
  for (std::size_t i = 0; i < kCmFileLogMaxLines + 5; ++i)
    report({{"connId", 5}, {"id", static_cast<int>(i)}, {"path", "/srv/" + std::to_string(i)}}, "remove");
  const auto& lines = files.log(5)->lines;
  ASSERT_EQ(lines.size(), kCmFileLogMaxLines);
  EXPECT_EQ(lines.front().fileName, "/srv/5");
  EXPECT_EQ(lines.back().fileName, "/srv/" + std::to_string(kCmFileLogMaxLines + 4));
}

}  // namespace
