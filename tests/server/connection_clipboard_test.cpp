// Files pasted through the clipboard leave the same trail as file transfers:
// the peer's summary of what it sent becomes a file record, even when the
// file permission is refused (the peer says the files went). Records are
// taken by a recording poster in place of the HTTP client. Taking the file
// permission away empties what the peer pasted into the host's clipboard
// file system (mounted through the kernel).
#include <gtest/gtest.h>
#include <unistd.h>

#include "clipboard_file/handler.h"
#include "connection_test_util.h"

namespace servertest {
namespace {

using ConnectionClipboardAudit = ConnectionHostTest;

TEST_F(ConnectionClipboardAudit, FilesThePeerPastedAreAuditedWhateverTheFilePermission) {
  for (const char* permission : {"Y", "N"}) {
    SCOPED_TRACE(std::string("enable-file-transfer ") + permission);
    cn::clear_registries_for_tests();
    cfg::Config::set_option("custom-rendezvous-server", "rdv:21116");
    cfg::Config::set_option("enable-file-transfer", permission);
    vexo_common::Locked<std::vector<std::pair<std::string, nlohmann::json>>> posted;
    host_.reset();
    host().set_audit_poster([&posted](std::string url, nlohmann::json body) -> Task<vexo_common::Status> {
      posted.with([&](auto& v) { v.emplace_back(std::move(url), std::move(body)); });
      co_return vexo_common::Ok();
    });
    TestPeer peer;
    ASSERT_TRUE(peer.connect(host().port()));
    peer.login(peer.read_challenge(), "Secret-1");
    auto res = peer.login_response();
    ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");

    jqb::Message m;
    auto* files = m.mutable_cliprdr()->mutable_files();
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"notes.txt", 12}, {"movie.mkv", 7000000}, {"dir/inner.bin", 4096}}) {
      auto* f = files->add_files();
      f->set_name(name);
      f->set_size(size);
    }
    peer.send(m);
    ASSERT_TRUE(peer.round_trip(7));

    nlohmann::json record;
    ASSERT_TRUE(testsupport::wait_until([&] {
      return posted.with([&](auto& v) {
        for (const auto& [url, body] : v)
          if (url == "https://rdv/api/audit/file") record = body;
        return !record.is_null();
      });
    }));
    EXPECT_EQ(record.value("type", -1), 1) << "peer to host";
    EXPECT_EQ(record.value("path", "?"), "");
    EXPECT_EQ(record.value("is_file", true), false);
    const auto info = nlohmann::json::parse(record.value("info", "{}"));
    EXPECT_EQ(info.value("num", 0), 3);
    EXPECT_EQ(info["files"], nlohmann::json::parse(R"([["movie.mkv",7000000],["dir/inner.bin",4096],["notes.txt",12]])"))
        << "largest first";
    host_.reset();
  }
}

using ConnectionFileClipboard = ConnectionHostTest;

TEST_F(ConnectionFileClipboard, SwitchingTheFilePermissionOffEmptiesWhatThePeerPasted) {
  namespace cf = ::clipboard_file;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: the clipboard mount cannot run";
  testsupport::TempDir dir("nv-conn-fileclip");
  const auto mount = dir.path() / "run" / "cliprdr-server";
  cf::set_mount_point_for_tests(cf::Side::Host, mount.string());
  // The peer's file list: a descriptor block as the offering side makes it.
  testsupport::write_file(dir.path() / "notes.txt", "pasted");
  ASSERT_TRUE(cf::build_local_file_list({(dir.path() / "notes.txt").string()}));
  const auto offer = cf::handle_cliprdr(cf::Side::Client, cf::ev::FormatDataRequest{cf::kFileDescriptorFormatId}, 9);
  ASSERT_EQ(offer.size(), 1u);

  TestPeer peer;
  ASSERT_TRUE(peer.connect(host().port()));
  peer.login(peer.read_challenge(), "Secret-1", [](jqb::LoginRequest& lr) {
    lr.mutable_option()->set_enable_file_transfer(jqb::OptionMessage::Yes);
  });
  auto res = peer.login_response();
  ASSERT_TRUE(res && res->has_peer_info()) << (res ? res->ShortDebugString() : "no response");
  peer.send(offer[0]);
  auto names = [&] {
    std::vector<std::string> out;
    // A mount that is gone offers nothing; one emptied or taken down while it
    // is read ends this look unfinished, and the wait looks again.
    std::error_code ec;
    std::filesystem::directory_iterator it(mount, ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      out.push_back(it->path().filename().string());
    }
    if (ec) out.push_back("(unfinished)");
    return out;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return names() == std::vector<std::string>{"notes.txt"}; }));

  host().last_inbox()->send(cn::event::FromCm{ipc::data::SwitchPermission{"file", false}});
  auto told = peer.expect([](const jqb::Message& m) {
    return m.has_misc() && m.misc().has_permission_info() &&
           m.misc().permission_info().permission() == jqb::PermissionInfo::File;
  });
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->misc().permission_info().enabled());
  EXPECT_TRUE(testsupport::wait_until([&] { return names().empty(); })) << "the pasted files are still offered";
  host_.reset();
}

}  // namespace
}  // namespace servertest
