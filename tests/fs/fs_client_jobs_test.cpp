// The client's file jobs inside its io loop: what it answers to the peer's
// digests (resume without asking, ask the user, remembered answers), how
// done and error end jobs in the window, and the once-a-second progress.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/listing.h"
#include "base/protos/messages.h"
#include "client/core/client_context.h"
#include "client/features/file_jobs.h"
#include "client/io_loop/io_loop.h"
#include "client/core/session_registry.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "peak_memory.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/common_helpers.h"
#include "vexo_common/config/peer_config.h"

namespace {

namespace cmd = client::cmd;
using vexo_common::async_util::block_on;

class ClientJobs : public clienttest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    session.emplace(client::Session::add(client::make_client_context(), {"10.0.0.9:21118", client::FILE_TRANSFER, "", false, {}, {}, ""}));
    session->ui_handler().add_window({1}, window.handler());
    session->set_sender(channel, 0);
    {
      auto& lc = session->login_context();
      std::unique_lock lk(lc->lock);
      jqb::PeerInfo info;
      info.set_platform("Linux");
      info.set_version("1.4.2");
      lc->value.peer_info = info;
      lc->value.version = vexo_common::version_to_number("1.4.2");
    }
    client::io_loop::Timings t;
    t.clock = clock;
    loop.emplace(*session, channel, t);
    std::ofstream(files.path() / "a.bin") << std::string(100, 'a');
  }
  void TearDown() override {
    loop.reset();
    client::remove_session("10.0.0.9:21118", client::FILE_TRANSFER);
    ClientTest::TearDown();
  }
  void ui(client::SessionCommand c) { block_on(io, loop->handle_msg_from_ui(std::move(c), pair.client)); }
  void peer(const jqb::Message& m) {
    const auto bytes = m.SerializeAsString();
    block_on(io, loop->handle_msg_from_peer(client::Bytes(bytes.begin(), bytes.end()), pair.client));
  }
  // The next message the loop sent to the peer.
  jqb::Message sent() {
    auto frame = block_on(io, pair.host.next());
    EXPECT_TRUE(frame && *frame);
    auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : jqb::Message();
  }
  jqb::Message digest(std::int32_t id, bool upload, bool identical, std::uint64_t transferred) {
    jqb::Message m;
    auto* d = m.mutable_file_response()->mutable_digest();
    d->set_id(id);
    d->set_file_num(0);
    d->set_is_upload(upload);
    d->set_is_identical(identical);
    d->set_transferred_size(transferred);
    d->set_file_size(100);
    d->set_last_modified(1600000000);
    return m;
  }

  std::shared_ptr<vexo_common::ManualClock> clock = std::make_shared<vexo_common::ManualClock>();
  std::shared_ptr<client::CommandChannel> channel = std::make_shared<client::CommandChannel>();
  clienttest::Window window;
  std::optional<client::Session> session;
  boost::asio::io_context io;
  clienttest::StreamPair pair = clienttest::connected_pair(io);
  std::optional<client::io_loop::IoLoop> loop;
  testsupport::TempDir files;
};

TEST_F(ClientJobs, UploadDigestsResumeAskOrFollowTheRememberedAnswer) {
  // A restored upload, resumed: an identical partial file on the peer is
  // continued at its length without asking.
  cmd::AddJob job;
  static_cast<cmd::SendFiles&>(job) = cmd::SendFiles{files.path().string(), "/remote/dir", 0, 1, 0, false, false};
  ui(job);
  ui(cmd::ResumeJob{1, false});
  auto receive = sent();
  ASSERT_TRUE(receive.file_action().has_receive()) << receive.DebugString();
  EXPECT_EQ(receive.file_action().receive().files_size(), 1);
  peer(digest(1, true, true, 7));
  auto c = sent();
  ASSERT_TRUE(c.file_action().has_send_confirm()) << c.DebugString();
  EXPECT_EQ(c.file_action().send_confirm().offset_blk(), 7u);

  // A fresh upload without a remembered answer: the user is asked, nothing
  // is sent; the answer (remembered) then applies to the next question.
  ui(cmd::SendFiles{files.path().string(), "/remote/other", 0, 2, 0, false, false});
  ASSERT_TRUE(sent().file_action().has_receive());
  peer(digest(2, true, false, 0));
  auto ask = window.last("override_file_confirm");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->at("read_path"), "/remote/other/a.bin");
  ui(cmd::SetConfirmOverrideFile{2, 0, false, true, true});  // skip, remember; nothing goes to the peer
  peer(digest(2, true, false, 0));
  auto skip = sent();
  ASSERT_TRUE(skip.file_action().has_send_confirm()) << skip.DebugString();
  EXPECT_TRUE(skip.file_action().send_confirm().skip());
}

// Downloads, from their first digest: a partial file of the same source
// goes on where it stopped (also for a job started anew, as after a killed
// client), staging files of another source are replaced without a question,
// and only an existing file is asked about. The job is in the peer's record
// from its start, and its listing reaches the window without the hidden flag.
TEST_F(ClientJobs, DownloadDigestsResumeStartOverOrAskOnlyForAnExistingFile) {
  enum class Disk { Partial, OtherSource, Exists };
  std::int32_t id = 10;
  for (const Disk disk : {Disk::Partial, Disk::OtherSource, Disk::Exists}) {
    SCOPED_TRACE(id);
    const auto dst = files.path() / ("dst" + std::to_string(id));
    std::filesystem::create_directories(dst);
    if (disk == Disk::Exists) {
      testsupport::write_file(dst / "a.bin", "mine");
    } else {
      testsupport::write_file(dst / "a.bin.download", std::string(10, 'p'));
      testsupport::write_file(dst / "a.bin.digest", disk == Disk::Partial ? R"({"size":100,"modified":1600000000})"
                                                                          : R"({"size":100,"modified":1500000000})");
    }
    ui(cmd::SendFiles{"/srv/dir", dst.string(), 0, id, 0, false, true});
    ASSERT_TRUE(sent().file_action().has_send());
    const auto kept = vexo_common::config::PeerConfig::load("10.0.0.9:21118").transfer.write_jobs;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].find("\"id\":" + std::to_string(id)), std::string::npos) << kept[0];

    jqb::Message list;
    auto* dir = list.mutable_file_response()->mutable_dir();
    dir->set_id(id);
    dir->set_path("/srv/dir");
    auto* e = dir->add_entries();
    e->set_name("a.bin");
    e->set_entry_type(jqb::File);
    e->set_is_hidden(true);
    e->set_size(100);
    e->set_modified_time(1600000000);
    peer(list);
    EXPECT_EQ(window.last("file_dir")->at("value"),
              R"({"entries":[{"entry_type":4,"modified_time":1600000000,"name":"a.bin","size":100}],"id":)" +
                  std::to_string(id) + R"(,"path":"/srv/dir"})");

    peer(digest(id, false, false, 0));
    if (disk == Disk::Exists) {
      auto ask = window.last("override_file_confirm");
      ASSERT_TRUE(ask);
      EXPECT_EQ(ask->at("read_path"), (dst / "a.bin").string());
      EXPECT_EQ(ask->at("is_upload"), "false");
      continue;
    }
    EXPECT_TRUE(window.events_named("override_file_confirm").empty());
    auto c = sent();
    ASSERT_TRUE(c.file_action().has_send_confirm()) << c.DebugString();
    EXPECT_EQ(c.file_action().send_confirm().offset_blk(), disk == Disk::Partial ? 10u : 0u);
    // The rest (or all of it) arrives and the file is put in place.
    jqb::Message block;
    auto* b = block.mutable_file_response()->mutable_block();
    b->set_id(id);
    b->set_data(std::string(disk == Disk::Partial ? 90 : 100, 'n'));
    peer(block);
    jqb::Message done;
    done.mutable_file_response()->mutable_done()->set_id(id);
    done.mutable_file_response()->mutable_done()->set_file_num(1);
    peer(done);
    auto finished = window.last("job_done");
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->at("id"), std::to_string(id));
    EXPECT_EQ(testsupport::read_file(dst / "a.bin"),
              disk == Disk::Partial ? std::string(10, 'p') + std::string(90, 'n') : std::string(100, 'n'));
    EXPECT_FALSE(std::filesystem::exists(dst / "a.bin.download") || std::filesystem::exists(dst / "a.bin.digest"));
    ++id;
  }
}

TEST_F(ClientJobs, DoneErrorAndProgress) {
  // A done for no download is an upload's end.
  jqb::Message done;
  done.mutable_file_response()->mutable_done()->set_id(41);
  done.mutable_file_response()->mutable_done()->set_file_num(3);
  peer(done);
  auto d = window.last("job_done");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("id"), "41");
  EXPECT_EQ(d->at("file_num"), "3");
  jqb::Message err;
  err.mutable_file_response()->mutable_error()->set_id(42);
  err.mutable_file_response()->mutable_error()->set_error("No such file");
  err.mutable_file_response()->mutable_error()->set_file_num(1);
  peer(err);
  EXPECT_EQ(window.last("job_error")->at("err"), "No such file");

  // Progress: nothing before a second has passed, then one report per job
  // with the speed over that second.
  ui(cmd::SendFiles{files.path().string(), "/remote/dir", 0, 5, 0, false, false});
  (void)sent();
  auto& jobs = loop->file_jobs().read_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0].transferred = 500;
  clock->advance(std::chrono::milliseconds(999));
  loop->file_jobs().update_transfer_progress();
  EXPECT_TRUE(window.events_named("job_progress").empty());
  clock->advance(std::chrono::milliseconds(1001));
  loop->file_jobs().update_transfer_progress();
  auto p = window.events_named("job_progress");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].at("id"), "5");
  EXPECT_EQ(p[0].at("speed"), "250");
  EXPECT_EQ(p[0].at("file_num"), "0");  // the first file, counted from 0
  clock->advance(std::chrono::milliseconds(1000));
  loop->file_jobs().update_transfer_progress();
  EXPECT_EQ(window.events_named("job_progress").back().at("speed"), "0");
}

TEST_F(ClientJobs, UnfinishedJobsAreKeptInThePeersRecordAndComeBack) {
  namespace cfg = vexo_common::config;
  const std::string id = "10.0.0.9:21118";
  const std::string to = (files.path() / "x.iso").string();
  // A job an earlier session left stays in the record while this session
  // only lists folders (the window restores it from there).
  auto earlier = cfg::PeerConfig::load(id);
  earlier.transfer.write_jobs = {R"({"id":1,"remote":"/srv/old","to":"/tmp/old","show_hidden":false,"file_num":0,"is_remote":true})"};
  earlier.store(id);
  jqb::Message listing;
  listing.mutable_file_response()->mutable_dir()->set_path("/remote");
  peer(listing);
  ASSERT_TRUE(window.last("file_dir"));
  EXPECT_EQ(cfg::PeerConfig::load(id).transfer, earlier.transfer);

  ui(cmd::SendFiles{files.path().string(), "/remote/dir", 0, 5, 0, false, false});
  (void)sent();
  cmd::AddJob down;
  static_cast<cmd::SendFiles&>(down) = cmd::SendFiles{"/srv/x.iso", to, 0, 6, 2, true, true};
  ui(down);
  // Kept as they come, before the session ends.
  const auto rec = cfg::PeerConfig::load(id).transfer;
  const std::string up = R"({"id":5,"remote":"/remote/dir","to":)" + nlohmann::json(files.path().string()).dump() +
                         R"(,"show_hidden":false,"file_num":0,"is_remote":false})";
  const std::string dl = R"({"id":6,"remote":"/srv/x.iso","to":)" + nlohmann::json(to).dump() +
                         R"(,"show_hidden":true,"file_num":2,"is_remote":true})";
  EXPECT_EQ(rec.read_jobs, std::vector<std::string>{up});
  EXPECT_EQ(rec.write_jobs, std::vector<std::string>{dl});
  // A session window to the same peer, which held no jobs, ends while the
  // transfer window waits to reconnect: the record stays the transfer's.
  {
    auto view = client::Session::add(client::make_client_context(),
                                     {"10.0.0.9:21118", client::DEFAULT_CONN, "", false, {}, {}, ""});
    client::io_loop::Timings t;
    t.clock = clock;
    client::io_loop::IoLoop other(view, std::make_shared<client::CommandChannel>(), t);
    client::file_jobs::save_unfinished_jobs(view, other.file_jobs());
    client::remove_session("10.0.0.9:21118", client::DEFAULT_CONN);
  }
  EXPECT_EQ(cfg::PeerConfig::load(id).transfer, rec);

  // They come back read jobs first, as stored (the mark of a reconnect is
  // the session interface's test).
  client::file_jobs::load_last_jobs(*session);
  auto back = window.events_named("load_last_job");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].at("value"), up);
  EXPECT_EQ(back[1].at("value"), dl);

  // The round ends with both; meanwhile another window to this peer writes
  // the record with a job of its own. The next round restores that job and
  // this session's two, each once.
  client::file_jobs::save_unfinished_jobs(*session, loop->file_jobs());
  auto other = cfg::PeerConfig::load(id);
  const std::string theirs = R"({"id":9,"remote":"/srv/y","to":"/tmp/y","show_hidden":false,"file_num":0,"is_remote":true})";
  other.transfer = {{theirs, dl}, {}};
  other.store(id);
  client::file_jobs::load_last_jobs(*session);
  back = window.events_named("load_last_job");
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[2].at("value"), up);
  EXPECT_EQ(back[3].at("value"), theirs);
  EXPECT_EQ(back[4].at("value"), dl);

  // Finished jobs leave the record empty again.
  ui(cmd::CancelJob{5});
  ui(cmd::CancelJob{6});
  client::file_jobs::save_unfinished_jobs(*session, loop->file_jobs());
  const auto after = cfg::PeerConfig::load(id).transfer;
  EXPECT_TRUE(after.read_jobs.empty() && after.write_jobs.empty());
}

// A folder of 300,000 files listed by the peer (read here by the host's own
// reader) reaches the window as one event. On the way the listing is held
// as the decoded message and its text, or its text and the event, never as
// a copy of the entries or a JSON tree besides.
TEST_F(ClientJobs, AHugeRemoteListingReachesTheWindowAtASmallMultipleOfItsText) {
  testsupport::TempDir dir("nv-client-listing", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  constexpr std::size_t kFiles = 300000;
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%06zu.jpg", i);
    const int fd = ::open((dir.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  client::Bytes frame;
  {
    auto listing = base::fs::read_local_dir(dir.path().string(), false);
    ASSERT_TRUE(listing);
    jqb::Message m;
    *m.mutable_file_response()->mutable_dir() = std::move(*listing);
    const auto bytes = m.SerializeAsString();
    frame.assign(bytes.begin(), bytes.end());
  }
  // Only a window that counts what it gets: the recording one would parse
  // the event into a tree of its own.
  session->ui_handler().remove_window({1});
  struct Seen {
    std::size_t text = 0;
    std::size_t entries = 0;
  };
  auto seen = std::make_shared<Seen>();
  client::SessionHandler counting;
  counting.event_stream = [seen](const client::EventToUI& e) {
    if (e.kind != client::EventToUI::Kind::Event || e.event.find(R"("name":"file_dir")") == std::string::npos) return;
    seen->text = e.event.size();
    for (auto at = e.event.find("photo-"); at != std::string::npos; at = e.event.find("photo-", at + 1)) ++seen->entries;
  };
  session->ui_handler().add_window({2}, counting);
  const std::size_t frame_mib = frame.size() >> 20;
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  block_on(io, loop->handle_msg_from_peer(std::move(frame), pair.client));
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  EXPECT_EQ(seen->entries, kFiles);
  const std::size_t text_mib = seen->text >> 20;
  // The event's text is about three times the frame; the decoded entries
  // about five.
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(90)) << frame_mib << " MiB frame, " << text_mib << " MiB event";
  std::printf("a %zu MiB listing frame (%zu MiB event): peak %zu MiB above the start\n", frame_mib, text_mib, peak);
  // And it is given back once the event is out.
  EXPECT_LT(testsupport::kept_mib(), start + 20);
  session->ui_handler().remove_window({2});
}

}  // namespace
