// Files pasted through the clipboard leave the same trail as file transfers:
// the peer's summary of what it sent becomes a file record, even when the
// file permission is refused (the peer says the files went). Records are
// taken by a recording poster in place of the HTTP client.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace servertest
