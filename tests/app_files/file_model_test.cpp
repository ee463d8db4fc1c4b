// The session's file model: remote listings answered by events, the panes'
// navigation, sending and deleting, and the overwrite questions.
#include <gtest/gtest.h>

#include "models/common/scheduler.h"
#include "fake_file_calls.h"
#include "models/file_model.h"
#include "peak_memory.h"

namespace {

using namespace app::models;
using app::ManualScheduler;
using app::Millis;
using app::Task;
using filestest::FakeDialogs;
using filestest::FakeFileCalls;
using json = nlohmann::json;

json entryJson(std::int64_t type, const std::string& name, std::int64_t size = 1) {
  return {{"entry_type", type}, {"name", name}, {"size", size}, {"modified_time", 0}};
}

std::string listing(const std::string& path, std::vector<json> entries, std::int64_t id = 0) {
  return json{{"id", id}, {"path", path}, {"entries", entries}}.dump();
}

json fileDir(const std::string& value, bool local = false) {
  return {{"name", "file_dir"}, {"value", value}, {"is_local", local ? "true" : "false"}};
}

class FileModelTest : public ::testing::Test {
 protected:
  void SetUp() override { model.peer.version = "1.4.0"; }
  template <class T>
  const app::Result<T>& resultOf(const Task<T>& t) {
    EXPECT_TRUE(t.done());
    return *t.result();
  }

  ManualScheduler sched;
  FakeFileCalls calls;
  FakeDialogs dialogs;
  FileModel model{{calls, filestest::kSession}, sched, &dialogs};
  FileFetcher& fetcher = model.fileFetcher;
};

TEST_F(FileModelTest, RemoteListingsAreSharedMatchedAndTimedOut) {
  // Same path and hidden flag: one request, one answer for both.
  auto a = fetcher.fetchDirectory("/srv", false, false);
  auto b = fetcher.fetchDirectory("/srv", false, false);
  // The other hidden flag waits for that answer, then asks again.
  auto c = fetcher.fetchDirectory("/srv", false, true);
  EXPECT_EQ(calls.with("read_remote_dir"), std::vector<std::string>{"read_remote_dir /srv false"});
  model.handleEvent(fileDir(listing("/srv", {entryJson(4, "x")})));
  ASSERT_TRUE(resultOf(a).ok());
  EXPECT_EQ(resultOf(b)->entries.size(), 1u);
  EXPECT_FALSE(c.done());
  EXPECT_EQ(calls.with("read_remote_dir").back(), "read_remote_dir /srv true");
  model.handleEvent(fileDir(listing("/srv", {})));
  EXPECT_TRUE(resultOf(c).ok());

  // The home request is answered by the home's own path when it is the only
  // pending listing; an unasked path with two pending completes nothing.
  auto home = fetcher.fetchDirectory("", false, false);
  auto other = fetcher.fetchDirectory("/other", false, false);
  model.handleEvent(fileDir(listing("/home/peer", {})));
  EXPECT_FALSE(home.done());
  model.handleEvent(fileDir(listing("/other", {})));
  EXPECT_TRUE(resultOf(other).ok());
  model.handleEvent(fileDir(listing("/home/peer", {})));
  EXPECT_EQ(resultOf(home)->path, "/home/peer");

  // A failed listing (id 0) fails the only pending one; with two pending it
  // fails neither and both time out after 30 s.
  auto lone = fetcher.fetchDirectory("/gone", false, false);
  model.handleEvent({{"name", "job_error"}, {"id", "0"}});
  EXPECT_EQ(resultOf(lone).error(), "Unknown error");
  auto p1 = fetcher.fetchDirectory("/p1", false, false);
  auto p2 = fetcher.fetchDirectory("/p2", false, false);
  model.handleEvent({{"name", "job_error"}, {"id", "0"}, {"err", "denied"}});
  EXPECT_FALSE(p1.done());
  sched.advance(Millis(30000));
  EXPECT_EQ(resultOf(p1).error(), "Failed to read dir, timeout");
  EXPECT_EQ(resultOf(p2).error(), "Failed to read dir, timeout");

  // A listing that is not a listing completes nothing and breaks nothing.
  auto q = fetcher.fetchDirectory("/q", false, false);
  for (const std::string bad : {"{", "[]", "{\"id\":0,\"path\":\"/q\",\"entries\":[{\"name\":1}]}"}) {
    model.handleEvent(fileDir(bad));
  }
  model.handleEvent({{"name", "file_dir"}, {"is_local", "false"}});
  EXPECT_FALSE(q.done());
}

TEST_F(FileModelTest, ANewRemoteSessionCancelsWhatWasPending) {
  auto listingTask = fetcher.fetchDirectory("/a", false, false);
  auto plainScan = fetcher.readEmptyDirs("/a", false, false);
  auto treeScan = fetcher.readEmptyDirs("/@norvalis/tree/x/y", false, false);
  fetcher.beginRemoteSession();
  EXPECT_EQ(resultOf(listingTask).error(), kSessionChanged);
  EXPECT_EQ(resultOf(treeScan).error(), kSessionChanged);
  EXPECT_FALSE(plainScan.done());
  // An empty-folder scan answers within 2 s or fails; a late answer is ignored.
  sched.advance(Millis(2000));
  EXPECT_EQ(resultOf(plainScan).error(), "Failed to read empty dirs, timeout");
  model.handleEvent({{"name", "empty_dirs"}, {"is_local", "false"},
                     {"value", json{{"path", "/a"}, {"empty_dirs", json::array()}}.dump()}});
}

// A remote folder of 300,000 entries, as the core's event brings it: the
// listing is read once, entry by entry, into the pane's rows; no JSON tree
// of it is built (it would cost tens of times its text), and not a second
// copy of it for the job totals.
TEST_F(FileModelTest, AHugeListingIsReadOnceIntoThePane) {
  constexpr std::size_t kEntries = 300000;
  std::string value = R"({"entries":[)";
  for (std::size_t i = 0; i < kEntries; ++i) {
    char entry[128];
    std::snprintf(entry, sizeof entry, R"(%s{"entry_type":4,"modified_time":1767000000,"name":"photo-%06zu.jpg","size":%zu})",
                  i ? "," : "", kEntries - i, i);
    value += entry;
  }
  value += R"(],"id":0,"path":"/srv/photos"})";
  const json evt = fileDir(value);
  const std::size_t text_mib = value.size() >> 20;
  value = {};
  auto& remote = model.remoteController;
  remote.openDirectory("/srv/photos").detach();
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  model.handleEvent(evt);
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  ASSERT_EQ(remote.directory().entries.size(), kEntries);
  EXPECT_EQ(remote.directory().entries.front().name, "photo-000001.jpg");  // sorted by name
  EXPECT_EQ(remote.pathOf(remote.directory().entries.back()), "/srv/photos/photo-300000.jpg");
  // The rows, each a name and a few numbers, are about the text's size; the
  // pane alone holds them, and sorting them holds their slots once more.
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(60)) << text_mib << " MiB listing";
  std::printf("a %zu MiB listing of %zu entries: peak %zu MiB above the start\n", text_mib, kEntries, peak);
}

TEST_F(FileModelTest, PanesOpenGoBackAndKeepOnlyTheLatestAnswer) {
  auto& remote = model.remoteController;
  remote.openDirectory("/a").detach();
  remote.openDirectory("/b").detach();
  model.handleEvent(fileDir(listing("/b", {entryJson(4, "bb")})));
  model.handleEvent(fileDir(listing("/a", {entryJson(4, "aa")})));
  EXPECT_EQ(remote.directory().path, "/b");  // the earlier request lost
  remote.openDirectory("/c").detach();
  model.handleEvent(fileDir(listing("/c", {})));
  remote.openDirectory("/d").detach();
  model.handleEvent(fileDir(listing("/d", {})));
  remote.goBack();
  EXPECT_EQ(calls.log.back(), "read_remote_dir /c false");
  model.handleEvent(fileDir(listing("/c", {})));
  remote.goBack();
  EXPECT_EQ(calls.log.back(), "read_remote_dir /b false");
  model.handleEvent(fileDir(listing("/b", {})));

  // A Windows peer: "/D:" asks for D:\, the parent of a drive root is the
  // list of drives.
  auto o = remote.options.get();
  o.isWindows = true;
  remote.options.set(o);
  remote.openDirectory("/D:").detach();
  EXPECT_EQ(calls.log.back(), "read_remote_dir D:\\ false");
  model.handleEvent(fileDir(listing("D:\\", {})));
  remote.goToParentDirectory();
  EXPECT_EQ(calls.log.back(), "read_remote_dir / false");
}

TEST_F(FileModelTest, DownloadRefusesNamesTheLocalSideCannotHoldAndSendsTheRest) {
  calls.localDirs["/home/me"] = listing("/home/me", {});
  model.localController.openDirectory("/home/me").detach();
  auto& remote = model.remoteController;
  remote.openDirectory("/srv").detach();
  model.handleEvent(fileDir(listing("/srv", {entryJson(4, "good.txt"), entryJson(4, "bad.")})));
  auto local = model.localController.directoryData();
  local.options.isWindows = true;  // a Windows-style target refuses "bad."
  local.directory.path = "C:\\in";
  remote.sendFiles(remote.directory().entries, false, local).detach();
  EXPECT_EQ(calls.with("send_files"),
            std::vector<std::string>{"send_files 101 /srv/good.txt -> C:\\in\\good.txt hidden=false remote=true dir=false"});
  const auto& rows = model.jobController.jobs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, JobState::error);
  EXPECT_EQ(rows[0].err, "Invalid file name: bad.");
  EXPECT_FALSE(model.jobController.hasTransferConflictJob(rows[0].id));
  EXPECT_TRUE(model.jobController.hasTransferConflictJob(rows[1].id));
}

TEST_F(FileModelTest, ARunningSingleFileDownloadCountsTheFileItIsOn) {
  // The events as the core sends them for a one-file download: the job's
  // listing, then progress on its first file (index 0), then done (the
  // number of files).
  calls.localDirs["/home/me"] = listing("/home/me", {});
  model.localController.openDirectory("/home/me").detach();
  auto& remote = model.remoteController;
  remote.openDirectory("/srv").detach();
  model.handleEvent(fileDir(listing("/srv", {entryJson(4, "big.iso", 1000)})));
  remote.sendFiles(remote.directory().entries, false, model.localController.directoryData()).detach();
  ASSERT_EQ(model.jobController.jobs().size(), 1u);
  const auto id = model.jobController.jobs()[0].id;
  model.handleEvent(fileDir(listing("/srv/big.iso", {entryJson(4, "", 1000)}, id)));
  model.handleEvent({{"name", "job_progress"}, {"id", std::to_string(id)}, {"file_num", "0"}, {"speed", "100"},
                     {"finished_size", "420"}});
  auto row = model.jobController.jobs()[0];
  EXPECT_EQ(row.getStatus(), "1/1 files, 420.00 B / 1000.00 B");
  EXPECT_EQ(row.percentText(), "42%");
  model.handleEvent({{"name", "job_done"}, {"id", std::to_string(id)}, {"file_num", "1"}});
  row = model.jobController.jobs()[0];
  EXPECT_EQ(row.getStatus(), "Finished, 1/1 files, 1000.00 B");
}

TEST_F(FileModelTest, HostileEmptyFoldersOfADownloadCancelTheJob) {
  calls.localDirs["/home/me"] = listing("/home/me", {});
  model.localController.openDirectory("/home/me").detach();
  auto& remote = model.remoteController;
  remote.openDirectory("/srv").detach();
  model.handleEvent(fileDir(listing("/srv", {entryJson(0, "tree")})));
  remote.sendFiles(remote.directory().entries, false, model.localController.directoryData()).detach();
  EXPECT_EQ(calls.log.back(), "read_remote_empty_dirs /srv/tree");
  // The peer names a folder outside the one being sent.
  model.handleEvent({{"name", "empty_dirs"}, {"is_local", "false"},
                     {"value", json{{"path", "/srv/tree"},
                                    {"empty_dirs", {json::parse(listing("/srv/tree/a", {})),
                                                    json::parse(listing("/srv/tree/../../etc", {}))}}}
                                   .dump()}});
  EXPECT_TRUE(calls.with("create_dir").empty());
  EXPECT_EQ(calls.log.back(), "cancel_job 100");
  EXPECT_EQ(model.jobController.jobs()[0].err, "Invalid download directory: /srv/tree/../../etc");

  // Well-formed empty folders are created below the target.
  remote.sendFiles(remote.directory().entries, false, model.localController.directoryData()).detach();
  model.handleEvent({{"name", "empty_dirs"}, {"is_local", "false"},
                     {"value", json{{"path", "/srv/tree"},
                                    {"empty_dirs", {json::parse(listing("/srv/tree/a/b", {}))}}}
                                   .dump()}});
  EXPECT_EQ(calls.with("create_dir"), std::vector<std::string>{"create_dir /home/me/tree/a/b false"});
}

TEST_F(FileModelTest, UploadOfAFolderCreatesItsEmptyFoldersOnThePeer) {
  calls.localDirs["/home/me"] = listing("/home/me", {entryJson(0, "proj")});
  calls.emptyDirs["/home/me/proj"] = "[" + listing("/home/me/proj/a/b", {}) + "," + listing("/home/me/proj/c", {}) + "]";
  model.localController.openDirectory("/home/me").detach();
  auto remote = model.remoteController.directoryData();
  remote.directory.path = "/srv/in";
  model.localController.sendFiles(model.localController.directory().entries, true, remote).detach();
  EXPECT_EQ(calls.with("create_dir"),
            (std::vector<std::string>{"create_dir /srv/in/proj/a/b true", "create_dir /srv/in/proj/c true"}));
  // The other pane's selection is never sent from this one.
  model.remoteController.sendFiles(model.localController.directory().entries, true, remote).detach();
  EXPECT_EQ(calls.with("send_files").size(), 1u);
}

TEST_F(FileModelTest, OverwriteQuestionsFollowTheBatchDecision) {
  struct Case {
    const char* what;
    std::vector<BoxedAnswer> answers;
    std::size_t dialogs;
    std::vector<std::string> sent;
    std::size_t cancels;
  } cases[] = {
      {"OK with the box: one question for all",
       {{true, true}},
       1,
       {"override=true remember=true", "override=true remember=true", "override=true remember=true"},
       0},
      {"Skip without the box: asked each time",
       {{std::nullopt, false}, {std::nullopt, false}, {std::nullopt, false}},
       3,
       {"override=false remember=false", "override=false remember=false", "override=false remember=false"},
       0},
      {"Skip with the box: the rest skipped",
       {{std::nullopt, true}},
       1,
       {"override=false remember=true", "override=false remember=true", "override=false remember=true"},
       0},
      {"Cancel: the whole batch", {{false, false}}, 1, {}, 3},
  };
  for (const auto& c : cases) {
    FakeFileCalls calls2;
    FakeDialogs dialogs2;
    FileModel m({calls2, filestest::kSession}, sched, &dialogs2);
    m.onReady().detach();
    std::vector<std::int64_t> ids;
    for (const char* p : {"/a/1", "/a/2", "/a/3"}) {
      Entry e;
      e.path = p;
      ids.push_back(m.jobController.addTransferJob(e, false));
    }
    m.jobController.registerTransferConflictBatch(ids);
    for (auto id : ids) {
      m.handleEvent({{"name", "override_file_confirm"}, {"id", std::to_string(id)}, {"file_num", "0"},
                     {"read_path", "/a/x"}, {"is_upload", "true"}, {"is_identical", "false"}});
    }
    for (const auto& a : c.answers) dialogs2.answers.push_back(a);
    sched.advance(Millis(2000));
    EXPECT_EQ(dialogs2.asked.size(), c.dialogs) << c.what;
    std::vector<std::string> sent;
    for (const auto& l : calls2.with("confirm ")) {
      const auto from = l.find("override=");
      sent.push_back(l.substr(from, l.find(" upload=") - from));
    }
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(calls2.with("cancel_job").size(), c.cancels) << c.what;
    // A question for a job whose batch is gone is stale: never shown.
    m.handleEvent({{"name", "override_file_confirm"}, {"id", "999"}, {"file_num", "0"}, {"read_path", "/z"}});
    EXPECT_EQ(m.pendingQuestions(), 0u) << c.what;
  }
}

TEST_F(FileModelTest, RemovingAFolderAsksPerFileThenRemovesTheFolder) {
  calls.localDirs["/home/me"] = listing("/home/me", {entryJson(0, "d"), entryJson(3, "C:")});
  auto& local = model.localController;
  local.openDirectory("/home/me").detach();
  for (int i = 0; i < 3; ++i) dialogs.answers.push_back({true, false});
  std::vector<Entry> victims = {local.directory().entries[1]};  // C: sorts first
  ASSERT_EQ(victims[0].name, "d");
  local.removeAction(victims, true).detach();
  EXPECT_EQ(calls.log.back(), "read_dir_to_remove 100 /home/me/d false");
  model.handleEvent(fileDir(listing("", {entryJson(4, "1"), entryJson(4, "2"), entryJson(4, "sub/3")}, 100), true));
  const std::string row = std::to_string(model.jobController.jobs().back().id);
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> paths = {"/home/me/d/1", "/home/me/d/2", "/home/me/d/sub/3"};
    EXPECT_EQ(calls.log.back(), "remove_file " + row + " " + paths[static_cast<std::size_t>(i)] + " " + std::to_string(i));
    model.handleEvent({{"name", "job_done"}, {"id", row}, {"file_num", std::to_string(i)}});
  }
  ASSERT_EQ(dialogs.asked.size(), 3u);
  EXPECT_EQ(dialogs.asked[0].substr(0, 29), "Not an empty directory (1/3) ");
  EXPECT_EQ(dialogs.asked[2].substr(0, 28), "Not an empty directory (3/3)");
  EXPECT_EQ(calls.with("remove_empty_dirs"), std::vector<std::string>{"remove_empty_dirs " + row + " /home/me/d"});

  // A drive gets a deletion row that waits and asks nothing.
  local.removeAction({local.directory().entries[0]}, true).detach();
  EXPECT_EQ(dialogs.asked.size(), 3u);
  EXPECT_EQ(model.jobController.jobs().back().type, JobType::deleteFile);
  EXPECT_EQ(model.jobController.jobs().back().state, JobState::none);
}

TEST_F(FileModelTest, ReadyPanesOpenTheRememberedFolderAndStoreItOnClose) {
  calls.peerOptions["local_dir"] = "/home/me/work";
  calls.peerOptions["remote_show_hidden"] = "Y";
  calls.localDirs["/home/me/work"] = listing("/home/me/work", {});
  model.peer.platform = "Windows";
  model.onReady().detach();
  sched.advance(Millis(100));
  EXPECT_EQ(model.localController.directory().path, "/home/me/work");
  sched.advance(Millis(1000));
  sched.advance(Millis(100));
  // The remote pane asks for the peer's home (the empty path), hidden on.
  EXPECT_EQ(calls.log.back(), "read_remote_dir  true");
  EXPECT_TRUE(model.remoteController.options.get().isWindows);
  model.handleEvent(fileDir(listing("C:\\Users\\peer", {})));
  EXPECT_EQ(model.remoteController.options.get().home, "C:\\Users\\peer");
  EXPECT_EQ(model.remoteController.directory().path, "C:\\Users\\peer");
  model.close().detach();
  EXPECT_EQ(calls.with("peer_option"),
            (std::vector<std::string>{"peer_option local_dir=/home/me/work", "peer_option local_show_hidden=",
                                      "peer_option remote_dir=C:\\Users\\peer", "peer_option remote_show_hidden=Y"}));
}

// The peer lists its home as the session starts, and the start-up then
// reads that folder again: the same listing leaves the pane as it is (a
// pane given a new listing clears its rows and fills them again, which
// shows as a flicker), while a listing that changed is shown.
TEST_F(FileModelTest, TheSameListingAgainLeavesThePaneAsItIs) {
  auto& remote = model.remoteController;
  const std::string home = listing("/home/peer", {entryJson(0, "AFolder"), entryJson(4, "small.bin")});
  model.handleEvent(fileDir(home));
  ASSERT_EQ(remote.directory().path, "/home/peer");
  int changes = 0;
  const auto counted = remote.directoryRevision.listen([&](const std::uint64_t&) { ++changes; });
  model.onReady().detach();
  for (int i = 0; i < 3 && calls.with("read_remote_dir").empty(); ++i) sched.advance(Millis(1000));
  ASSERT_EQ(calls.with("read_remote_dir"), std::vector<std::string>{"read_remote_dir /home/peer false"});
  model.handleEvent(fileDir(home));
  EXPECT_EQ(changes, 0);
  remote.refresh().detach();
  model.handleEvent(
      fileDir(listing("/home/peer", {entryJson(0, "AFolder"), entryJson(4, "new.txt"), entryJson(4, "small.bin")})));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(remote.directory().entries.size(), 3u);
}

// Waits for `work` holding `token`, so the token lives exactly as long as the
// waiting frame.
template <class T>
Task<void> waitHolding(Task<T> work, std::shared_ptr<int> token) {
  (void)co_await work;
  (void)token;
}

TEST(FileFetcherTeardown, AClosedManagerDropsTheReadsStillWaiting) {
  ManualScheduler sched;
  FakeFileCalls calls;
  FakeDialogs dialogs;
  std::vector<std::weak_ptr<int>> frames;
  std::vector<Task<void>> waits;
  {
    FileModel model{{calls, filestest::kSession}, sched, &dialogs};
    model.peer.version = "1.4.0";
    auto hold = [&](auto work) {
      auto token = std::make_shared<int>(0);
      frames.push_back(token);
      waits.push_back(waitHolding(std::move(work), std::move(token)));
    };
    // A pane waiting for its listing, a read of the same folder with the other
    // hidden flag (it waits for the first answer), an empty-folder scan and a
    // recursive listing before a removal.
    hold(model.remoteController.openDirectory("/srv"));
    hold(model.fileFetcher.fetchDirectory("/srv", false, true));
    hold(model.fileFetcher.readEmptyDirs("/scan", false, false));
    hold(model.fileFetcher.fetchDirectoryRecursiveToRemove(7, "/rm", false));
    ASSERT_EQ(calls.with("read_remote_dir").size(), 1u);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i].expired()) << "wait " << i;
  // No time-out of the gone fetcher runs, and nothing resumes.
  sched.advance(Millis(60000));
  for (const auto& w : waits) EXPECT_FALSE(w.done());
}

TEST(RenameCheck, AnswersEachSubmit) {
  Entry f;
  f.name = "a.txt";
  Entry dir;
  dir.name = "d";
  dir.entryType = 0;
  const std::vector<Entry> shown = {f, dir};
  EXPECT_EQ(checkRename(shown, f, "", false), RenameCheck::close);
  EXPECT_EQ(checkRename(shown, f, "a.txt", false), RenameCheck::unchanged);
  EXPECT_EQ(checkRename(shown, f, "d", false), RenameCheck::alreadyExists);
  EXPECT_EQ(checkRename(shown, f, "b\\c", false), RenameCheck::rename);
  EXPECT_EQ(checkRename(shown, f, "b\\c", true), RenameCheck::invalidFile);
  EXPECT_EQ(checkRename(shown, dir, "x/y", false), RenameCheck::invalidFolder);
}

}  // namespace
