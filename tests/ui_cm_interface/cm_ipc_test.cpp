// The connection manager's "_cm" server in this process, against a scripted
// host connection on the real socket: login reports, the endings of a
// connection, the host's reports as window events, the window's operations
// as messages to the host, file blocks as two frames, uploads, and a slow
// folder that holds only the connection that lists it.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/protos/messages.h"
#include "peak_memory.h"
#include "cm_events.h"
#include "cm_host_peer.h"
#include "held_folder.h"
#include "ipc/channel.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui_cm_interface/cm_ipc.h"
#include "ui_cm_interface/ui_cm_interface.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace stdfs = std::filesystem;
namespace data = ipc::data;
namespace portable = ipc::portable;
namespace fsr = ipc::fs_request;
namespace cm = ui_cm_interface;
using ipc::Data;
using vexo_common::async_util::block_on;
using cmtest::HostPeer;

// A runtime thread of this process running one coroutine.
class Runtime {
 public:
  explicit Runtime(vexo_common::Task<void> op) : guard_(asio::make_work_guard(io_)) {
    asio::co_spawn(io_, std::move(op), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Runtime() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

data::Login login_report(std::int32_t id, const std::string& peer_id) {
  data::Login l;
  l.id = id;
  l.peer_id = peer_id;
  l.name = "Alice";
  l.keyboard = true;
  l.file = true;
  return l;
}

// The peer message inside a RawMessage.
std::optional<jqb::Message> peer_message(const std::optional<Data>& d) {
  if (!d) return std::nullopt;
  auto* raw = std::get_if<data::RawMessage>(&*d);
  if (!raw) return std::nullopt;
  auto m = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(raw->value.data()), raw->value.size()));
  if (!m) return std::nullopt;
  return std::move(*m);
}

class CmIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    app_ = "NvCmT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_.path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
    cfg::APP_NAME().set(app_);
    cm::CLIENTS().set({});
    cm::CLICK_TIME().store(0);
    cm::set_quit_hook([this] { ++quits_; });
    server_ = std::make_unique<Runtime>(cm::start_ipc());
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(cfg::Config::ipc_path("_cm") + ".pid") != ""; }));
  }
  void TearDown() override {
    server_.reset();
    cm::set_quit_hook({});
    cm::CLIENTS().set({});
    cfg::BUILDIN_OPTIONS().write([](auto& o) { o.erase("enable-perm-change-in-accept-window"); });
    std::error_code ec;
    stdfs::remove_all(stdfs::path(cfg::Config::ipc_path("")).parent_path(), ec);
    cfg::reset_for_tests();
    cfg::reset_local_config_for_tests();
  }

  // A connected host peer that has reported its login.
  std::unique_ptr<HostPeer> logged_in(std::int32_t id, const std::string& peer_id = "123456789") {
    auto peer = std::make_unique<HostPeer>();
    EXPECT_TRUE(peer->connect());
    const std::size_t before = events_.count("add_connection");
    peer->send(login_report(id, peer_id));
    EXPECT_TRUE(testsupport::wait_until([&] { return events_.count("add_connection") > before; })) << events_.dump();
    return peer;
  }
  std::optional<cm::Client> client(std::int32_t id) {
    return cm::CLIENTS().read([&](const cm::ClientMap& m) -> std::optional<cm::Client> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string app_;
  testsupport::TempDir home_{"nv-cm-home"};
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  testsupport::LogCapture logs_;
  cmtest::CmEvents events_;
  std::atomic<int> quits_{0};
  std::unique_ptr<Runtime> server_;
};

TEST_F(CmIpcTest, LoginIsStoredAndShownUnauthorized) {
  auto peer = logged_in(7);
  auto ev = events_.wait("add_connection");
  ASSERT_TRUE(ev);
  auto c = nlohmann::ordered_json::parse(ev->at("client").get<std::string>());
  ASSERT_EQ(c.size(), 21u);
  EXPECT_EQ(c.begin().key(), "id");
  EXPECT_EQ(c["id"], 7);
  EXPECT_EQ(c["authorized"], false);
  EXPECT_EQ(c["disconnected"], false);
  EXPECT_EQ(c["name"], "Alice");
  EXPECT_EQ(c["peer_id"], "123456789");
  EXPECT_EQ(c["keyboard"], true);
  EXPECT_EQ(c["incoming_voice_call"], false);
  auto stored = client(7);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->authorized);
  EXPECT_EQ(cm::cm_get_clients_length(), 1u);
  EXPECT_EQ(nlohmann::json::parse(cm::cm_get_clients_state()).size(), 1u);
}

TEST_F(CmIpcTest, EndingsOfAConnectionRemoveOrKeepItsClient) {
  struct Case {
    const char* how;
    bool stays;  // the record stays, marked disconnected
  };
  const Case cases[] = {{"Close", false}, {"Disconnected", true}, {"end of stream", false}};
  std::int32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ++id;
    auto peer = logged_in(id, "peer" + std::to_string(id));
    const std::size_t from = events_.size();
    const std::string how = c.how;
    if (how == "Close") peer->send(data::Close{});
    if (how == "Disconnected") peer->send(data::Disconnected{});
    if (how == "end of stream") peer->drop();
    auto removed = events_.wait("on_client_remove", from);
    ASSERT_TRUE(removed) << events_.dump();
    EXPECT_EQ(removed->at("id"), std::to_string(id));
    EXPECT_EQ(removed->at("close"), c.stays ? "false" : "true");
    auto stored = client(id);
    EXPECT_EQ(stored.has_value(), c.stays);
    if (stored) { EXPECT_TRUE(stored->disconnected); }
    // The task has ended: the host side sees its connection closed.
    if (how != "end of stream") { EXPECT_TRUE(peer->closed_by_server()); }
  }
}

TEST_F(CmIpcTest, ConnectionWithoutLoginLeavesNoClient) {
  HostPeer peer;
  ASSERT_TRUE(peer.connect());
  peer.send(data::ChatMessage{"before any login"});
  peer.drop();
  ASSERT_TRUE(logs_.wait_for("ipc task end"));
  EXPECT_TRUE(logs_.contains("ipc task begin"));
  EXPECT_EQ(events_.count("on_client_remove"), 0u) << events_.dump();
  EXPECT_EQ(cm::cm_get_clients_state(), "[]");
}

TEST_F(CmIpcTest, HostReportsBecomeWindowEventsAndOddFramesAreSkipped) {
  auto peer = logged_in(3);
  // An error note of the host, a frame that is no message and a message the
  // connection manager has no use for are all passed over; the loop goes on.
  peer->send(data::CmErr{"expected"});
  peer->send_raw({0xff, 0x00, 0x7b});
  peer->send(data::OnlineStatus{});
  peer->send(data::ChatMessage{"hello from the peer"});
  auto chat = events_.wait("chat_server_mode");
  ASSERT_TRUE(chat) << events_.dump();
  EXPECT_EQ(chat->at("id"), "3");
  EXPECT_EQ(chat->at("text"), "hello from the peer");
  // A long text reaches the window cut, with the size it had.
  const std::size_t before_long = events_.size();
  peer->send(data::ChatMessage{std::string(1 << 20, 'l')});
  auto long_chat = events_.wait("chat_server_mode", before_long);
  ASSERT_TRUE(long_chat);
  EXPECT_EQ(long_chat->at("text").get<std::string>().size(), 64u * 1024);
  EXPECT_EQ(long_chat->at("size"), std::to_string(1 << 20));
  EXPECT_FALSE(long_chat->contains("dropped"));
  // What the host's rate dropped reaches the window's note, also alone.
  const std::size_t before_count = events_.size();
  peer->send(data::ChatMessage{"", 480});
  auto count = events_.wait("chat_server_mode", before_count);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->at("text"), "");
  EXPECT_EQ(count->at("dropped"), "480");

  const std::size_t from = events_.size();
  peer->send(data::SwitchPermission{"keyboard", false});  // not tracked
  peer->send(data::SwitchPermission{"privacy_mode", true});
  peer->send(data::ClickTime{1234});
  peer->send(data::Theme{"dark"});
  auto theme = events_.wait("theme", from);
  ASSERT_TRUE(theme) << events_.dump();
  EXPECT_EQ(theme->at("dark"), "dark");
  auto changed = events_.wait("add_connection", from);
  ASSERT_TRUE(changed);
  auto c = nlohmann::json::parse(changed->at("client").get<std::string>());
  EXPECT_EQ(c["privacy_mode"], true);
  EXPECT_EQ(c["keyboard"], true) << "only privacy_mode follows the host's reports";
  EXPECT_EQ(cm::cm_get_click_time(), 1234.0);
  // The window asks every connected peer; an older answer arriving later
  // must not hide a newer remote click.
  const std::size_t later = events_.size();
  peer->send(data::ClickTime{1000});
  peer->send(data::Theme{"light"});
  ASSERT_TRUE(events_.wait("theme", later));
  EXPECT_EQ(cm::cm_get_click_time(), 1234.0);

  peer->send(data::VoiceCallIncoming{});
  auto voice = events_.wait("update_voice_call_state", from);
  ASSERT_TRUE(voice);
  EXPECT_EQ(nlohmann::json::parse(voice->at("client").get<std::string>())["incoming_voice_call"], true);
  // The call's answer and its end move both marks; the close reason is not kept.
  const std::size_t calls = events_.size();
  peer->send(data::StartVoiceCall{});
  peer->send(data::CloseVoiceCall{"hung up"});
  auto started = events_.wait("update_voice_call_state", calls);
  ASSERT_TRUE(started);
  auto s = nlohmann::json::parse(started->at("client").get<std::string>());
  EXPECT_EQ(s["in_voice_call"], true);
  EXPECT_EQ(s["incoming_voice_call"], false);
  ASSERT_TRUE(testsupport::wait_until([&] { return events_.count("update_voice_call_state") == 3; }));
  ASSERT_TRUE(client(3));
  EXPECT_FALSE(client(3)->in_voice_call);
  EXPECT_FALSE(client(3)->incoming_voice_call);

  // The main window's language is stored for this process and told without
  // a field; of the portable-service reports only the elevation control's
  // is shown; a host's transfer log keeps its action as the key.
  const std::size_t rest = events_.size();
  peer->send(data::Language{"fr"});
  peer->send(data::DataPortableService{portable::Ping{}});
  peer->send(data::DataPortableService{portable::CmShowElevation{true}});
  peer->send(data::FileTransferLog{"remove", "{\"path\":\"/tmp/x\"}"});
  auto lang = events_.wait("language", rest);
  ASSERT_TRUE(lang);
  EXPECT_EQ(*lang, (nlohmann::json{{"name", "language"}}));
  EXPECT_EQ(cfg::LocalConfig::get_option("lang"), "fr");
  auto elevation = events_.wait("show_elevation", rest);
  ASSERT_TRUE(elevation);
  EXPECT_EQ(elevation->at("show"), "true");
  auto log = events_.wait("cm_file_transfer_log", rest);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at("remove"), "{\"path\":\"/tmp/x\"}");
}

TEST_F(CmIpcTest, WindowOperationsReachTheHostConnection) {
  auto peer = logged_in(5);
  cm::cm_switch_permission(5, "clipboard", false);
  auto perm = peer->next();
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, Data(data::SwitchPermission{"clipboard", false}));
  EXPECT_FALSE(client(5)->authorized);

  cm::cm_login_res(5, true);
  auto auth = peer->next();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(std::holds_alternative<data::Authorize>(*auth));
  EXPECT_TRUE(client(5)->authorized);

  // After the accept the connection is served on: chat and permission
  // changes still go out, a blocked permission change does not.
  cm::cm_send_chat(5, "hi there");
  auto chat = peer->next();
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, Data(data::ChatMessage{"hi there"}));
  cfg::BUILDIN_OPTIONS().write([](auto& o) { o["enable-perm-change-in-accept-window"] = "N"; });
  cm::cm_switch_permission(5, "keyboard", false);
  cm::cm_check_click_time(5);
  auto next = peer->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Data(data::ClickTime{0})) << "the blocked permission change was not sent";
  EXPECT_TRUE(logs_.contains("blocked cm switch_permission by policy, conn_id=5, permission=keyboard, enabled=false"));

  cm::cm_login_res(5, false);
  auto close = peer->next();
  ASSERT_TRUE(close);
  EXPECT_TRUE(std::holds_alternative<data::Close>(*close));
  EXPECT_TRUE(client(5)) << "a refusal leaves the record until the task ends";
}

TEST_F(CmIpcTest, FileBlockGoesOutAsMessageAndRawFrame) {
  auto peer = logged_in(9);
  data::FileBlockFromCM block;
  block.id = 4;
  block.file_num = 1;
  block.data = {1, 2, 3, 250};
  block.conn_id = 9;
  cm::send_to_client(9, block);
  auto head = peer->next();
  ASSERT_TRUE(head);
  auto* got = std::get_if<data::FileBlockFromCM>(&*head);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 4);
  EXPECT_TRUE(got->data.empty());
  auto body = peer->next_raw();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (std::vector<std::uint8_t>{1, 2, 3, 250}));
}

// The host connection's upload of one file to `dest`, in two blocks with the
// owner's accept between them.
TEST_F(CmIpcTest, AcceptDuringAnUploadKeepsTheUpload) {
  testsupport::TempDir dir("nv-cm-upload");
  const std::string dest = (dir.path() / "received.txt").string();
  auto peer = logged_in(6);
  auto logs_seen = [&] { return events_.count("cm_file_transfer_log"); };
  auto block = [&](const std::string& text) {
    const std::size_t before = logs_seen();
    peer->send(data::FS{fsr::WriteBlock{1, 0, {}, false}});
    peer->send_raw(std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(testsupport::wait_until([&] { return logs_seen() > before; }));
  };
  const std::size_t before = logs_seen();
  peer->send(data::FS{fsr::NewWrite{dest, 1, 0, {{"", 11}}, false, 11, 6}});
  ASSERT_TRUE(testsupport::wait_until([&] { return logs_seen() > before; }));
  block("hello ");
  cm::cm_login_res(6, true);
  auto auth = peer->next();
  ASSERT_TRUE(auth && std::holds_alternative<data::Authorize>(*auth));
  block("world");
  peer->send(data::FS{fsr::WriteDone{1, 0}});
  auto done = peer_message(peer->next());
  ASSERT_TRUE(done) << "no answer to WriteDone";
  ASSERT_TRUE(done->file_response().has_done()) << done->DebugString();
  EXPECT_EQ(done->file_response().done().id(), 1);
  EXPECT_EQ(testsupport::read_file(dest), "hello world");
}

// A folder of 300,000 files listed for the host connection, from the
// request on the socket to the answer read off it: the listing is built
// once and its forms (entries, encoded bytes, the item's text, the frame)
// are let go as the next one is made, so both sides together stay within a
// small multiple of the listing's size.
TEST_F(CmIpcTest, AHugeListingCostsASmallMultipleOfItsSize) {
  // In memory where it can be: 300,000 creations on a disk take long.
  testsupport::TempDir dir("nv-cm-listing", stdfs::is_directory("/dev/shm") ? "/dev/shm" : "");
  constexpr int kEntries = 300000;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%06d.jpg", i);
    const int fd = ::open((dir.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto peer = logged_in(5);
  const std::size_t start = testsupport::kept_mib();
  testsupport::reset_peak_memory();
  peer->send(data::FS{fsr::ReadDir{dir.path().string(), false}});
  std::size_t listing_bytes = 0;
  {
    auto answer = peer->next(120000);
    ASSERT_TRUE(answer);
    auto* raw = std::get_if<data::RawMessage>(&*answer);
    ASSERT_TRUE(raw);
    listing_bytes = raw->value.size();
  }
  const std::size_t peak = testsupport::memory_mib("VmHWM") - start;
  // The answer itself is about 8 MiB, and it crosses the socket as those
  // bytes (a raw frame behind the message), which both ends hold while it
  // passes.
  EXPECT_LT(listing_bytes, 9u << 20);
  EXPECT_LT(peak, testsupport::with_sanitizer_heap(95)) << listing_bytes << " bytes";
  peer->send(data::FS{fsr::ReadDir{dir.path().string(), false}});
  auto again = peer_message(peer->next(120000));
  ASSERT_TRUE(again && again->file_response().has_dir());
  EXPECT_EQ(again->file_response().dir().entries_size(), kEntries);
}

// A listing that cannot end until the test lets it (a FUSE folder whose
// helper holds its answer) keeps only its own connection waiting, for a
// folder's listing as for a read job's and a whole tree's: another
// connection's requests are answered meanwhile, and the listing
// connection's next request is carried out after the listing, its answers
// in the order asked.
TEST_F(CmIpcTest, AHeldListingHoldsOnlyItsOwnConnection) {
  struct Case {
    const char* what;
    std::function<ipc::FS(const std::string& held)> request;
    std::function<void(const std::optional<Data>& answer, const std::string& held)> check;
  };
  const Case cases[] = {
      {"folder",
       [](const std::string& held) { return ipc::FS{fsr::ReadDir{held, false}}; },
       [](const std::optional<Data>& answer, const std::string& held) {
         auto listing = peer_message(answer);
         ASSERT_TRUE(listing && listing->file_response().has_dir());
         EXPECT_EQ(listing->file_response().dir().path(), held);
         EXPECT_EQ(listing->file_response().dir().entries_size(), 0);
       }},
      {"read job",
       [](const std::string& held) { return ipc::FS{fsr::ReadFile{held, 3, 0, false, 0, false}}; },
       [](const std::optional<Data>& answer, const std::string&) {
         auto* init = answer ? std::get_if<data::ReadJobInitResult>(&*answer) : nullptr;
         ASSERT_TRUE(init);
         EXPECT_EQ(init->id, 3);
         EXPECT_TRUE(std::holds_alternative<ipc::Bytes>(init->result));
       }},
      {"whole tree",
       [](const std::string& held) { return ipc::FS{fsr::ReadAllFiles{held, 4, false, 0}}; },
       [](const std::optional<Data>& answer, const std::string& held) {
         auto* all = answer ? std::get_if<data::AllFilesResult>(&*answer) : nullptr;
         ASSERT_TRUE(all);
         EXPECT_EQ(all->path, held);
         EXPECT_TRUE(std::holds_alternative<ipc::Bytes>(all->result));
       }},
  };
  std::int32_t slow_id = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("nv-cm-held");
    std::string why;
    auto held = cmtest::HeldFolder::mount((dir.path() / "slow").string(), why);
    if (!held) GTEST_SKIP() << why;
    const std::int32_t other_id = slow_id + 1;
    auto slow = logged_in(slow_id, "peer" + std::to_string(slow_id));
    auto other = logged_in(other_id, "peer" + std::to_string(other_id));
    slow_id += 2;
    slow->send(data::FS{c.request(held->path())});
    slow->send(data::FS{fsr::CreateDir{(dir.path() / "after-listing").string(), 7}});
    ASSERT_TRUE(held->wait_reached());

    other->send(data::FS{fsr::CreateDir{(dir.path() / "other").string(), 8}});
    auto made = peer_message(other->next());
    ASSERT_TRUE(made) << "the other connection waited for the held listing";
    ASSERT_TRUE(made->file_response().has_done()) << made->DebugString();
    EXPECT_EQ(made->file_response().done().id(), 8);
    // (Not the folder above the held one: a look at the held folder itself
    // would wait too.)
    other->send(data::FS{fsr::ReadDir{(dir.path() / "other").string(), false}});
    auto listed = peer_message(other->next());
    ASSERT_TRUE(listed && listed->file_response().has_dir());
    EXPECT_EQ(listed->file_response().dir().path(), (dir.path() / "other").string());
    cm::cm_send_chat(other_id, "to the other host");
    auto chat = other->next();
    ASSERT_TRUE(chat);
    EXPECT_EQ(*chat, Data(data::ChatMessage{"to the other host"}));
    EXPECT_FALSE(stdfs::exists(dir.path() / "after-listing")) << "a connection's requests ran out of order";

    held->release();
    c.check(slow->next(), held->path());
    // A read job's own report of its (empty) end may come first.
    auto after = slow->next();
    if (after && std::holds_alternative<data::FileReadDone>(*after)) after = slow->next();
    auto created = peer_message(after);
    ASSERT_TRUE(created && created->file_response().has_done());
    EXPECT_EQ(created->file_response().done().id(), 7);
    EXPECT_TRUE(stdfs::exists(dir.path() / "after-listing"));
  }
}

// The host connection, or the whole server, going while a listing is held:
// a stopping server does not wait for the listing, which ends into nothing
// (its answer has no one to go to), and a dropped connection's end is still
// reported once its listing is done.
TEST_F(CmIpcTest, AnEndDuringAHeldListingLosesOnlyItsAnswer) {
  for (const bool whole_server : {false, true}) {
    SCOPED_TRACE(whole_server ? "server stopped" : "host connection dropped");
    testsupport::TempDir dir("nv-cm-held");
    std::string why;
    auto held = cmtest::HeldFolder::mount((dir.path() / "slow").string(), why);
    if (!held) GTEST_SKIP() << why;
    const std::int32_t id = whole_server ? 42 : 41;
    auto slow = logged_in(id, "peer" + std::to_string(id));
    slow->send(data::FS{fsr::ReadDir{held->path(), false}});
    ASSERT_TRUE(held->wait_reached());
    if (whole_server) {
      std::thread stopping([&] { server_.reset(); });
      EXPECT_TRUE(slow->closed_by_server()) << "the server's stop waited for the held listing";
      held->release();
      stopping.join();
    } else {
      const std::size_t from = events_.size();
      slow->drop();
      held->release();
      auto removed = events_.wait("on_client_remove", from);
      ASSERT_TRUE(removed) << events_.dump();
      EXPECT_EQ(removed->at("id"), std::to_string(id));
    }
    EXPECT_TRUE(held->wait_closed()) << "the listing did not end";
  }
}

TEST_F(CmIpcTest, UnsafeUploadListsAreRefused) {
  testsupport::TempDir dir("nv-cm-upload");
  stdfs::create_symlink("/etc", dir.path() / "link");
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::string error;
  };
  const Case cases[] = {
      {{{"../escape", 1}}, "path traversal detected in file name"},
      {{{"/etc/passwd", 1}}, "absolute path detected in file name"},
      {{{std::string("a\0b", 3), 1}}, "file name contains null bytes"},
      {{{"a", 1}, {"", 1}}, "empty file name in multi-file transfer"},
      {{{"link/x", 1}}, "symlink path component is not allowed"},
  };
  auto peer = logged_in(8);
  std::int32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ++id;
    peer->send(data::FS{fsr::NewWrite{dir.path().string(), id, 0, c.files, false, 1, 8}});
    auto refused = peer_message(peer->next());
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->file_response().has_error()) << refused->DebugString();
    EXPECT_EQ(refused->file_response().error().id(), id);
    EXPECT_EQ(refused->file_response().error().error(), c.error);
    // No job: a block for it is dropped and nothing is written.
    peer->send(data::FS{fsr::WriteBlock{id, 0, {}, false}});
    peer->send_raw({'x'});
    peer->send(data::FS{fsr::WriteDone{id, 0}});
  }
  cm::cm_send_chat(8, "end");
  auto last = peer->next();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, Data(data::ChatMessage{"end"})) << "refused jobs were answered later";
  EXPECT_FALSE(stdfs::exists("/etc/x.download"));
}

TEST_F(CmIpcTest, FailedListenerEndsThroughQuitCm) {
  // "_cm" is served already: a second server cannot listen and ends the
  // process (here the test's hook in its place).
  Runtime second(cm::start_ipc());
  ASSERT_TRUE(testsupport::wait_until([&] { return quits_.load() == 1; }));
  EXPECT_TRUE(logs_.contains("Failed to start cm ipc server: "));
  EXPECT_TRUE(logs_.contains("quit cm"));
  HostPeer peer;
  EXPECT_TRUE(peer.connect()) << "the first server goes on";
}

TEST_F(CmIpcTest, SecondInitStartsNoSecondServer) {
  // Stop the fixture's server; cm_init starts the process's own.
  server_.reset();
  std::error_code ec;
  stdfs::remove(cfg::Config::ipc_path("_cm"), ec);
  cm::cm_init();
  HostPeer peer;
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.connect(); }));
  cm::cm_init();
  // A second server would fail at once on the live socket.
  EXPECT_FALSE(testsupport::wait_until([&] { return quits_.load() > 0; }, std::chrono::milliseconds(1500)));
  EXPECT_FALSE(logs_.contains("Failed to start cm ipc server"));
}

}  // namespace
