// The transfer list: the core's job events applied to the rows, cancelling
// and resuming, restored jobs, conflict batches and the deletion result wait.
#include <gtest/gtest.h>

#include "models/common/scheduler.h"
#include "fake_file_calls.h"
#include "models/job_controller.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using app::Millis;
using filestest::FakeDialogs;
using filestest::FakeFileCalls;
using json = nlohmann::json;

class JobsTest : public ::testing::Test {
 protected:
  Entry file(const std::string& path, std::int64_t size = 100) {
    Entry e;
    e.name = path.substr(path.rfind('/') + 1);
    e.path = path;
    e.size = size;
    return e;
  }
  const JobProgress& row(std::int64_t id) { return jobs.jobs()[static_cast<std::size_t>(jobs.getJob(id))]; }

  ManualScheduler sched;
  FakeFileCalls calls;
  FakeDialogs dialogs;
  JobController jobs{{calls, filestest::kSession}, sched, &dialogs};
};

TEST_F(JobsTest, EventsMoveTheRowsThroughTheirStates) {
  struct Case {
    const char* what;
    JobType type;
    bool isRemote;
    JobState before;
    std::int64_t fileNumBefore, fileCount;
    json evt;  // "id" is filled in
    bool isDone;  // job_done, else job_error
    JobState after;
    std::int64_t fileNumAfter;
    std::string err;
    bool refresh;
  } cases[] = {
      {"transfer done", JobType::transfer, false, JobState::inProgress, 0, 1,
       {{"file_num", "2"}, {"speed", "10.5"}}, true, JobState::done, 2, "", true},
      {"transfer done without file_num", JobType::transfer, false, JobState::inProgress, 4, 1, json::object(), true,
       JobState::done, 0, "", true},
      {"transfer done with a bad file_num", JobType::transfer, false, JobState::inProgress, 4, 1,
       {{"file_num", "x"}}, true, JobState::done, 4, "", true},
      {"failed download stays failed", JobType::transfer, true, JobState::error, 0, 1, {{"file_num", "0"}}, true,
       JobState::error, 0, "", true},
      {"stale folder deletion result", JobType::deleteDir, false, JobState::none, 5, 9, {{"file_num", "3"}}, true,
       JobState::none, 5, "", true},
      {"last file of a folder", JobType::deleteDir, false, JobState::none, 0, 4, {{"file_num", "3"}}, true,
       JobState::done, 3, "", true},
      {"middle file of a folder", JobType::deleteDir, false, JobState::none, 0, 4, {{"file_num", "1"}}, true,
       JobState::none, 1, "", false},
      {"file deletion done", JobType::deleteFile, false, JobState::none, 0, 0, json::object(), true, JobState::done, 0,
       "", true},
      {"transfer error", JobType::transfer, false, JobState::inProgress, 0, 1, {{"file_num", "1"}, {"err", "disk full"}},
       false, JobState::error, 1, "disk full", false},
      {"skipped file counts as finished", JobType::transfer, true, JobState::inProgress, 0, 1,
       {{"file_num", "0"}, {"err", "skipped"}}, false, JobState::done, 0, "skipped", false},
  };
  for (const auto& c : cases) {
    const auto id = jobs.addTransferJob(file("/a/x", 100), c.isRemote);
    auto& r = jobs.mutableJobs().back();
    r.type = c.type;
    r.state = c.before;
    r.fileNum = c.fileNumBefore;
    r.fileCount = c.fileCount;
    json evt = c.evt;
    evt["id"] = std::to_string(id);
    bool refresh = false;
    if (c.isDone) {
      refresh = jobs.jobDone(evt);
    } else {
      jobs.jobError(evt);
    }
    EXPECT_EQ(row(id).state, c.after) << c.what;
    EXPECT_EQ(row(id).fileNum, c.fileNumAfter) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(row(id).err, c.err) << c.what;
    }
    if (c.isDone) {
      EXPECT_EQ(refresh, c.refresh) << c.what;
    }
    if (c.err == "skipped") {
      EXPECT_EQ(row(id).finishedSize, 100) << c.what;
    }
  }
}

TEST_F(JobsTest, MalformedEventsChangeNothing) {
  const auto id = jobs.addTransferJob(file("/a/x"), false);
  const std::string sid = std::to_string(id);
  for (const json& evt : {json{{"id", sid}, {"file_num", "1"}, {"speed", "x"}, {"finished_size", "5"}},
                          json{{"id", sid}, {"file_num", 1}, {"speed", "1"}, {"finished_size", "5"}},
                          json{{"id", sid}, {"speed", "1"}, {"finished_size", "5"}}, json::array()}) {
    jobs.tryUpdateJobProgress(evt);
  }
  EXPECT_FALSE(row(id).progressReported);
  jobs.tryUpdateJobProgress({{"id", sid}, {"file_num", "1"}, {"speed", "2.5"}, {"finished_size", "50"}});
  EXPECT_EQ(row(id).finishedSize, 50);
  EXPECT_EQ(row(id).state, JobState::inProgress);
  // A job error without a usable id is only logged.
  jobs.jobError({{"id", "seven"}, {"err", "x"}});
  jobs.jobError({{"err", "x"}});
  EXPECT_EQ(row(id).state, JobState::inProgress);
  // An error for a row the user cancelled is ignored.
  jobs.updateJobStatus(id, std::nullopt, JobState::done);
  jobs.jobError({{"id", sid}, {"err", "late"}});
  EXPECT_EQ(row(id).err, "cancel");
  EXPECT_EQ(row(id).state, JobState::done);
}

TEST_F(JobsTest, CancellingABatchCancelsEveryTransferOfIt) {
  std::vector<std::int64_t> ids;
  for (const char* p : {"/a/1", "/a/2", "/a/3"}) ids.push_back(jobs.addTransferJob(file(p), false));
  const auto other = jobs.addTransferJob(file("/b/1"), false);
  jobs.registerTransferConflictBatch(ids);
  jobs.registerTransferConflictBatch({other});
  jobs.jobDone({{"id", std::to_string(ids[1])}, {"file_num", "0"}, {"speed", "0"}});  // finished before the cancel
  jobs.rememberTransferConflictBatch(ids[0], true);
  ASSERT_EQ(jobs.transferConflictRememberOverrideConfirm(jobs.transferConflictBatchId(ids[0])), true);
  jobs.cancelTransferConflictBatch(ids[2]).detach();
  EXPECT_EQ(calls.with("cancel_job"),
            (std::vector<std::string>{"cancel_job " + std::to_string(ids[0]), "cancel_job " + std::to_string(ids[2])}));
  EXPECT_EQ(row(ids[0]).err, "cancel");
  EXPECT_EQ(row(ids[1]).err, "");  // already done: untouched
  EXPECT_EQ(row(ids[2]).state, JobState::done);
  EXPECT_FALSE(jobs.hasTransferConflictJob(ids[0]));
  EXPECT_FALSE(jobs.rememberedBatchId().has_value());
  EXPECT_TRUE(jobs.hasTransferConflictJob(other));
  EXPECT_EQ(row(other).state, JobState::inProgress);
}

TEST_F(JobsTest, RestoredJobsWaitPausedOrStartAtOnce) {
  const json waiting = {{"remote", "/peer/big.iso"}, {"to", "/home/me/big.iso"}, {"show_hidden", false},
                        {"file_num", 2}, {"is_remote", true}};
  jobs.loadLastJob({{"value", waiting.dump()}}).detach();
  ASSERT_EQ(jobs.jobs().size(), 1u);
  const auto& r = jobs.jobs()[0];
  EXPECT_EQ(r.state, JobState::paused);
  EXPECT_EQ(r.fileName, "/peer/big.iso");
  EXPECT_EQ(r.fileNum, 2);
  EXPECT_TRUE(jobs.hasTransferConflictJob(r.id));
  const std::string id = std::to_string(r.id);
  EXPECT_EQ(calls.with("add_job"), std::vector<std::string>{"add_job " + id + " /peer/big.iso -> /home/me/big.iso 2 true"});
  jobs.resumeJob(r.id);
  EXPECT_EQ(calls.with("resume_job"), std::vector<std::string>{"resume_job " + id + " true"});
  EXPECT_EQ(jobs.jobs()[0].state, JobState::inProgress);

  // An upload that starts at once keeps its id and gets no row.
  json now = {{"remote", "/peer/in"}, {"to", "/home/me/out"}, {"file_num", 0}, {"is_remote", false},
              {"auto_start", true}, {"id", 77}};
  jobs.loadLastJob({{"value", now.dump()}}).detach();
  EXPECT_EQ(jobs.jobs().size(), 1u);
  EXPECT_EQ(calls.log.back(), "resume_job 77 false");
  EXPECT_EQ(calls.with("add_job").back(), "add_job 77 /home/me/out -> /peer/in 0 false");
  // Saved jobs that are not objects of the right keys are dropped.
  for (const std::string bad : {"[1]", "{\"remote\":1,\"to\":\"x\",\"file_num\":0}", "nope"}) {
    jobs.loadLastJob({{"value", bad}}).detach();
  }
  EXPECT_EQ(calls.with("add_job").size(), 2u);
  jobs.resumeJob(99999);  // no row: logged only
  EXPECT_EQ(calls.with("resume_job").size(), 2u);
}

TEST_F(JobsTest, OneWayNoticeShowsAtMostOnceInThreeSeconds) {
  const auto id = jobs.addTransferJob(file("/a/x"), false);
  sched.advance(Millis(3001));
  const json evt = {{"id", std::to_string(id)}, {"err", "one-way-file-transfer-tip"}};
  jobs.jobError(evt);
  sched.advance(Millis(1000));
  jobs.jobError(evt);
  EXPECT_EQ(dialogs.boxes, std::vector<std::string>{"custom-nocancel|Error|one-way-file-transfer-tip"});
  sched.advance(Millis(2500));
  jobs.jobError(evt);
  EXPECT_EQ(dialogs.boxes.size(), 2u);
}

TEST_F(JobsTest, FolderTotalsAndTheDeletionWait) {
  Entry dir = file("/a/d");
  dir.entryType = 0;
  const auto id = jobs.addTransferJob(dir, true);
  jobs.updateFolderFiles(
      {{"info", json{{"id", id}, {"num_entries", 3}, {"total_size", 131072.0}}.dump()}});
  EXPECT_EQ(row(id).fileCount, 3);
  EXPECT_EQ(row(id).totalSize, 131072);
  EXPECT_EQ(row(id).linksSkipped, 0u);
  jobs.updateFolderFiles(
      {{"info", json{{"id", id}, {"num_entries", 3}, {"total_size", 131072.0}, {"links_skipped", 2}}.dump()}});
  EXPECT_EQ(row(id).linksSkipped, 2u);
  jobs.updateFolderFiles({{"info", "{\"id\":\"x\"}"}});

  auto& l = jobs.resultListener();
  auto first = l.start();
  auto second = l.start();
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.result()->error(), "Already start listen");
  sched.advance(Millis(5000));
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.result()->error(), "Time out");
  // A deletion result completes the wait, and then the panes are not refreshed.
  auto wait = l.start();
  const auto del = jobs.addDeleteFileJob(file("/a/f"), false);
  EXPECT_FALSE(jobs.jobDone({{"id", std::to_string(del)}}));
  ASSERT_TRUE(wait.done());
  EXPECT_TRUE(wait.result()->ok());
}

TEST_F(JobsTest, IdsComeFromTheCoreOrALocalCounter) {
  EXPECT_EQ(jobs.addTransferJob(file("/a"), false), 100);
  EXPECT_EQ(jobs.addTransferJob(file("/b"), false), 101);
  calls.failJobIds = true;
  const auto a = jobs.addTransferJob(file("/c"), false);
  const auto b = jobs.addTransferJob(file("/d"), false);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
