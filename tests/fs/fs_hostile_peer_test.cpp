// A hostile host scripted on loopback (the client tests' stand-in host after
// its login): it answers a file-transfer session's listing and download with
// names that try to leave the destination. The client refuses each with the
// check's text, cancels the download, and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/stream_messages.h"
#include "base/protos/messages.h"
#include "client/core/client_context.h"
#include "client/core/session.h"
#include "client/io_loop/session_runner.h"
#include "client_fixture.h"
#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;
using clienttest::HostOptions;
using clienttest::TestHost;
using clienttest::Window;
using vexo_common::Task;
using vexo_common::stream::Stream;

std::optional<jqb::Message> decode(const vexo_common::Result<std::optional<client::Bytes>>& r) {
  if (!r || !*r) return std::nullopt;
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>((*r)->data()), (*r)->size()));
  if (!m) return std::nullopt;
  return *m;
}

jqb::Message listing(std::int32_t id, const std::string& path,
                     std::initializer_list<std::pair<std::string, jqb::FileType>> names) {
  jqb::Message m;
  auto* d = m.mutable_file_response()->mutable_dir();
  d->set_id(id);
  d->set_path(path);
  for (const auto& [n, t] : names) {
    auto* e = d->add_entries();
    e->set_name(n);
    e->set_entry_type(t);
    e->set_size(4);
  }
  return m;
}

class HostileHost : public clienttest::ClientTest {};

TEST_F(HostileHost, ListingsAndFileListsThatLeaveTheDestinationAreRefused) {
  testsupport::TempDir files;
  const stdfs::path dest = files.path() / "dest";
  auto seen_cancel = std::make_shared<std::atomic<bool>>(false);
  HostOptions o;
  o.peer_info.set_platform("Windows");
  o.peer_info.set_version("1.4.2");
  // Plain listings with names that are not entries of a folder. (Built out
  // here: brace lists inside a coroutine trip this compiler.)
  const std::vector<jqb::Message> plain = {listing(0, "C:\\", {{"..", jqb::Dir}, {"ok", jqb::File}}),
                                           listing(-1, "C:\\", {{"C:x", jqb::File}}),
                                           listing(0, "C:\\", {{"C:", jqb::DirDrive}, {"a.txt", jqb::File}})};
  const jqb::Message climbing = listing(0, "C:\\data", {{"good.txt", jqb::File}, {"..\\..\\evil.txt", jqb::File}});
  o.after_login = [seen_cancel, plain, climbing](Stream& s) -> Task<void> {
    for (const auto& m : plain) (void)co_await vexo_common::stream::send(s, m);
    for (;;) {
      auto m = decode(co_await s.next());
      if (!m) co_return;
      if (m->has_file_action() && m->file_action().has_send()) {
        const auto id = m->file_action().send().id();
        // The download's file list climbs out of the destination (with the
        // Windows separator), then a block for it follows regardless.
        jqb::Message list = climbing;
        list.mutable_file_response()->mutable_dir()->set_id(id);
        (void)co_await vexo_common::stream::send(s, list);
        jqb::Message b;
        b.mutable_file_response()->mutable_block()->set_id(id);
        b.mutable_file_response()->mutable_block()->set_file_num(1);
        b.mutable_file_response()->mutable_block()->set_data("evil");
        (void)co_await vexo_common::stream::send(s, b);
        jqb::Message done;
        done.mutable_file_response()->mutable_done()->set_id(id);
        done.mutable_file_response()->mutable_done()->set_file_num(2);
        (void)co_await vexo_common::stream::send(s, done);
      }
      if (m->has_file_action() && m->file_action().has_cancel()) seen_cancel->store(true);
    }
  };
  TestHost host(o);
  Window w;
  client::Session s = client::Session::add(client::make_client_context(), {host.address(), client::FILE_TRANSFER, o.password, false, {}, {}, ""});
  s.ui_handler().add_window({1}, w.handler());
  s.start();
  ASSERT_TRUE(w.wait([](const Window& w) { return w.events_named("job_error").size() >= 2; })) << host.close_reason();
  auto errors = w.events_named("job_error");
  EXPECT_EQ(errors[0].at("err"), "invalid file name in remote directory listing: ..");
  EXPECT_EQ(errors[0].at("file_num"), "-1");
  EXPECT_EQ(errors[1].at("err"), "invalid file name in remote directory listing: C:x");
  // The drive entry of a Windows peer is a listing like any other.
  ASSERT_TRUE(w.wait([](const Window& w) { return !w.events_named("file_dir").empty(); }));

  s.send(client::cmd::SendFiles{"C:\\data", dest.string(), 0, 5, 0, false, true});
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.events_named("job_error"))
      if (e.at("id") == "5") return true;
    return false;
  }));
  std::optional<nlohmann::json> job;
  for (const auto& e : w.events_named("job_error"))
    if (e.at("id") == "5") job = e;
  EXPECT_EQ(job->at("err"), "path traversal detected in file name");
  EXPECT_TRUE(testsupport::wait_until([&] { return seen_cancel->load(); }));
  // A download whose source name is itself "..": refused before it starts.
  s.send(client::cmd::SendFiles{"C:\\data\\..", dest.string(), 0, 6, 0, false, true});
  ASSERT_TRUE(w.wait([](const Window& w) {
    for (const auto& e : w.events_named("job_error"))
      if (e.at("id") == "6") return true;
    return false;
  }));
  s.close_and_join();
  EXPECT_FALSE(stdfs::exists(files.path() / "evil.txt"));
  EXPECT_FALSE(stdfs::exists(dest / "good.txt"));
  EXPECT_FALSE(stdfs::exists(dest));
}

}  // namespace
