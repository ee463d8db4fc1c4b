// The files feature on its own, behind a stand-in of its connection: the
// removals the peer makes reach the connection manager's window together,
// once a second has passed without another, or at once when the session
// ends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "base/fs/listing.h"
#include "server/features/files.h"
#include "vexo_common/async_util.h"
#include "vexo_common/clock.h"

namespace {

namespace ft = server::features;
using namespace std::chrono_literals;

class StandInHost final : public ft::FeatureHost {
 public:
  std::int32_t conn_id() const override { return 7; }
  ft::ConnType conn_type() const override { return ft::ConnType::FileTransfer; }
  const jqb::LoginRequest& login_request() const override { return login_; }
  const vexo_common::Permissions& permissions() const override { return permissions_; }
  const ft::PeerOptions& peer_options() const override { return options_; }
  server::ConnHandle handle() const override { return {}; }
  vexo_common::Task<void> send(const jqb::Message& msg) override {
    to_peer.push_back(msg);
    co_return;
  }
  vexo_common::Task<void> send_encoded(std::vector<std::uint8_t> bytes) override {
    jqb::Message msg;
    EXPECT_TRUE(msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    to_peer.push_back(std::move(msg));
    co_return;
  }
  vexo_common::Task<void> end_session(std::string) override { co_return; }
  void send_to_cm(ipc::Data data) override { to_cm.push_back(std::move(data)); }
  const server::WeakServer& server() const override { return server_; }
  vexo_common::Clock& clock() const override { return clock_; }
  void note_peer_activity() override {}
  bool closed() const override { return false; }
  bool queue_file_pump() override { return true; }
  void post_file_audit(std::uint8_t, const std::string&, std::vector<std::pair<std::string, std::int64_t>>) override {}

  // The "remove" log lines the window got, in order.
  std::vector<std::string> removals() const {
    std::vector<std::string> out;
    for (const auto& d : to_cm)
      if (auto* log = std::get_if<ipc::data::FileTransferLog>(&d); log && log->name == "remove")
        out.push_back(log->value);
    return out;
  }

  mutable vexo_common::ManualClock clock_;
  std::vector<jqb::Message> to_peer;
  std::vector<ipc::Data> to_cm;

 private:
  jqb::LoginRequest login_;
  vexo_common::Permissions permissions_;
  ft::PeerOptions options_;
  server::WeakServer server_;
};

jqb::Message remove_file(std::int32_t id, const std::string& path) {
  jqb::Message m;
  auto* r = m.mutable_file_action()->mutable_remove_file();
  r->set_id(id);
  r->set_path(path);
  return m;
}

TEST(FilesFeature, RemovalsGoToTheWindowTogetherAfterAQuietSecondOrAtTheEnd) {
  boost::asio::io_context io;
  StandInHost host;
  ft::FilesFeature files(host);
  auto take = [&](jqb::Message m) { return vexo_common::async_util::block_on(io, files.on_message(m)); };

  EXPECT_EQ(take(remove_file(1, "/srv/a.txt")), true);
  host.clock_.advance(600ms);
  EXPECT_EQ(take(remove_file(2, "/srv/b.txt")), true);
  host.clock_.advance(600ms);
  files.on_tick();
  EXPECT_TRUE(host.removals().empty()) << "the second removal came less than a second ago";
  host.clock_.advance(500ms);
  files.on_tick();
  ASSERT_EQ(host.removals().size(), 2u);
  EXPECT_EQ(host.removals()[0], R"({"id":1,"connId":7,"path":"/srv/a.txt","dir":false})");
  files.on_tick();
  EXPECT_EQ(host.removals().size(), 2u) << "each removal is told once";

  EXPECT_EQ(take(remove_file(3, "/srv/c.txt")), true);
  files.flush_removals();
  ASSERT_EQ(host.removals().size(), 3u);
  EXPECT_EQ(host.removals()[2], R"({"id":3,"connId":7,"path":"/srv/c.txt","dir":false})");

  // Not the feature's: left to the others.
  jqb::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hi");
  EXPECT_FALSE(take(chat).has_value());
}

// An upload request naming more files than one request may is refused to
// the peer before anything is built from it: nothing reaches the
// connection manager. One at the limit goes through.
TEST(FilesFeature, AnUploadRequestNamingTooManyFilesIsRefused) {
  boost::asio::io_context io;
  struct Case {
    std::uint64_t files;
    bool refused;
  };
  for (const Case c : {Case{base::fs::kMaxFilesPerRequest + 1, true}, Case{base::fs::kMaxFilesPerRequest, false}}) {
    SCOPED_TRACE(c.files);
    StandInHost host;
    ft::FilesFeature files(host);
    jqb::Message m;
    auto* r = m.mutable_file_action()->mutable_receive();
    r->set_id(9);
    r->set_path("/srv/in");
    for (std::uint64_t i = 0; i < c.files; ++i) r->add_files()->set_name("f" + std::to_string(i));
    EXPECT_EQ(vexo_common::async_util::block_on(io, files.on_message(m)), true);
    const bool to_cm = std::any_of(host.to_cm.begin(), host.to_cm.end(), [](const ipc::Data& d) {
      auto* fs = std::get_if<ipc::data::FS>(&d);
      return fs && std::holds_alternative<ipc::fs_request::NewWrite>(fs->value);
    });
    EXPECT_EQ(to_cm, !c.refused);
    if (c.refused) {
      ASSERT_EQ(host.to_peer.size(), 1u);
      const auto& e = host.to_peer[0].file_response().error();
      EXPECT_EQ(e.id(), 9);
      EXPECT_NE(e.error().find("too many files"), std::string::npos) << e.error();
    } else {
      EXPECT_TRUE(host.to_peer.empty());
    }
  }
}

}  // namespace
