// libFuzzer target over the host's handling of a peer's decoded messages,
// before and after login: one connection task on a stream whose far end is
// the input, on a manual clock that moves on whenever the task waits. The
// first input byte picks the size of the pieces reads hand out (its low four
// bits) and whether the target answers the host's challenge itself (bit 4):
// then each login request gets the proof of the host's password for the
// challenge it heard, so the fuzzer reaches the logged-in handlers. The rest
// is a list of records (each a 16-bit big-endian length and its bytes), sent
// one frame each: the login request (its password, OS login, options and
// kind, a file transfer among them), the answer to a second factor, the
// switch-sides id, test-delay probes, key and mouse events, the file actions
// and answers, the voice call, screenshot requests and the misc messages
// (chat, options, display switches and resolutions, privacy mode, cursor
// data, switch sides, the video's own). A record that is no message goes as
// it is; messages of other kinds are left out, and so are the parts of a
// login that would reach outside the process (a terminal, a port forward,
// the camera) and the misc that restarts the machine. Every path a file
// action or a file-transfer login names is taken into a folder of the
// target's own (its '.' and '..' steps dropped), which holds a few files to
// list and read.
//
// Stops on crashes, sanitizer reports and leaks, and when a peer that never
// sent the right password is told it logged in. The connection manager's
// user comes from the active-user cache, which the target fills (root's own
// session): asked of loginctl it would be read on a background thread still
// running when the input ends, whose allocations in flight the leak check
// after the input takes for leaks.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "message.pb.h"
#include "platform/linux/session.h"
#include "scripted_peer_stream.h"
#include "server/connection/connection.h"
#include "server/connection/connection_registry.h"
#include "server/connection/login_failure_check.h"
#include "server/services/host_context.h"
#include "vexo_common/bytes_codec.h"
#include "vexo_common/clock.h"
#include "vexo_common/config.h"
#include "vexo_common/password_proof.h"
#include "vexo_common/password_security.h"
#include "vexo_common/tcp.h"

namespace vc = vexo_common;
namespace cn = server::connection;
namespace cfg = vexo_common::config;

namespace {

const char* const kPassword = "Secret-1";
class NoWhiteboard final : public server::WhiteboardHost {
 public:
  bool supported() override { return false; }
  void add_peer(const std::string&) override {}
  void remove_peer(const std::string&) override {}
  void update(const std::string&, whiteboard::CustomEvent) override {}
};

vc::Task<vc::Status> no_audit(std::string, nlohmann::json) { co_return vc::Ok(); }

// The folder the peer's paths are taken into.
std::string& files_root() {
  static std::string root;
  return root;
}

// `path` inside the target's folder: its steps without the empty ones, '.'
// and '..'.
std::string inside(const std::string& path) {
  std::string out = files_root();
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view step(path.data() + at, end - at);
    if (!step.empty() && step != "." && step != "..") out.append("/").append(step);
    at = end + 1;
  }
  return out;
}

void take_inside(jqb::FileAction& a) {
  switch (a.union_case()) {
    case jqb::FileAction::kReadDir:
      a.mutable_read_dir()->set_path(inside(a.read_dir().path()));
      break;
    case jqb::FileAction::kReadEmptyDirs:
      a.mutable_read_empty_dirs()->set_path(inside(a.read_empty_dirs().path()));
      break;
    case jqb::FileAction::kSend:
      a.mutable_send()->set_path(inside(a.send().path()));
      break;
    case jqb::FileAction::kReceive:
      a.mutable_receive()->set_path(inside(a.receive().path()));
      break;
    case jqb::FileAction::kCreate:
      a.mutable_create()->set_path(inside(a.create().path()));
      break;
    case jqb::FileAction::kRemoveDir:
      a.mutable_remove_dir()->set_path(inside(a.remove_dir().path()));
      break;
    case jqb::FileAction::kRemoveFile:
      a.mutable_remove_file()->set_path(inside(a.remove_file().path()));
      break;
    case jqb::FileAction::kRename:
      a.mutable_rename()->set_path(inside(a.rename().path()));
      break;
    case jqb::FileAction::kAllFiles:
      a.mutable_all_files()->set_path(inside(a.all_files().path()));
      break;
    default:
      break;
  }
}

// What of a record the peer sends: none for a message left out.
std::optional<std::string> keep(const std::vector<std::uint8_t>& record) {
  const std::string bytes(record.begin(), record.end());
  auto msg = base::protos::decode_message(bytes);
  if (!msg) return bytes;
  switch (msg->union_case()) {
    case jqb::Message::kLoginRequest: {
      auto* lr = msg->mutable_login_request();
      if (lr->has_file_transfer()) lr->mutable_file_transfer()->set_dir(inside(lr->file_transfer().dir()));
      lr->clear_port_forward();
      lr->clear_terminal();
      lr->clear_view_camera();
      return msg->SerializeAsString();
    }
    case jqb::Message::kFileAction:
      take_inside(*msg->mutable_file_action());
      return msg->SerializeAsString();
    case jqb::Message::kMisc:
      if (msg->misc().has_restart_remote_device()) return std::nullopt;
      return bytes;
    case jqb::Message::kAuth2Fa:
    case jqb::Message::kSwitchSidesResponse:
    case jqb::Message::kTestDelay:
    case jqb::Message::kKeyEvent:
    case jqb::Message::kMouseEvent:
    case jqb::Message::kPointerDeviceEvent:
    case jqb::Message::kFileResponse:
    case jqb::Message::kVoiceCallRequest:
    case jqb::Message::kVoiceCallResponse:
    case jqb::Message::kAudioFrame:
    case jqb::Message::kScreenshotRequest:
      return bytes;
    default:
      return std::nullopt;
  }
}

struct Peer {
  bool answer_challenge = false;
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t next = 0;
  std::optional<jqb::Hash> challenge;
  bool sent_right_password = false;
  bool told_logged_in = false;

  void heard(std::span<const std::uint8_t> frame) {
    auto msg = base::protos::decode_message(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    if (!msg) return;
    if (msg->has_hash()) challenge = msg->hash();
    if (msg->has_login_response() && msg->login_response().has_peer_info()) told_logged_in = true;
  }

  std::vector<std::uint8_t> say() {
    std::optional<std::string> payload;
    while (!payload && next < records.size()) payload = keep(records[next++]);
    if (!payload) return {};
    auto msg = base::protos::decode_message(*payload);
    if (msg && msg->has_login_request() && answer_challenge && challenge) {
      namespace pp = vexo_common::password_proof;
      msg->mutable_login_request()->set_password(
          std::string(pp::as_view(pp::proof(pp::salted_hash(kPassword, challenge->salt()), challenge->challenge()))));
      sent_right_password = true;
      payload = msg->SerializeAsString();
    }
    vc::bytes_codec::BytesCodec codec;
    vc::bytes_codec::ByteBuffer out;
    if (!codec.encode(std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()), out))
      std::abort();
    return {out.data(), out.data() + out.size()};
  }
};

// The host's one context, as a host server has (with its loop of links to
// the connection manager): each input's connection joins it, and a link
// ends with its connection rather than with a context of its own.
const std::shared_ptr<server::HostContext>& host_context() {
  static const auto* host = new std::shared_ptr<server::HostContext>(std::make_shared<server::HostContext>());
  return *host;
}

// The one runtime of the process: threads the sessions leave behind may
// still post to it after an input has ended.
boost::asio::io_context& runtime() {
  static auto* io = new boost::asio::io_context;
  static auto* work = new auto(boost::asio::make_work_guard(*io));
  (void)work;
  return *io;
}

}  // namespace

// A configuration of the fuzzer's own (its own HOME and application name,
// so no other NorValis's windows or sockets are reached) with a permanent
// password, and no display to send the peer's input to.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  const std::string& home = norvalis_test::own_home("host_messages_fuzz");
  // A few files for the file actions to list and read.
  files_root() = home + "/files";
  std::filesystem::create_directories(files_root() + "/dir/empty");
  std::ofstream(files_root() + "/a.txt") << "hello";
  std::ofstream(files_root() + "/dir/b.bin") << std::string(3000, 'b');
  std::ofstream(files_root() + "/dir/.hidden") << "h";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NORVALIS_FORCED_DISPLAY_SERVER", "x11", 1);
  {
    auto& a = cfg::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = "NvHostFuzz" + std::to_string(::getpid());
  }
  vc::password_security::set_machine_id_files_for_tests({home + "/machine-id"});
  platform::linux::set_cached_active_username_source([] { return std::make_pair(std::string("0"), std::string("root")); });
  if (!cfg::Config::set_permanent_password(kPassword)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto peer = std::make_shared<Peer>();
  const std::size_t piece = std::size_t(1) << (data[0] & 0x0f);
  peer->answer_challenge = data[0] & 0x10;
  for (auto r : norvalis_test::length_prefixed(data + 1, size - 1, 16)) peer->records.emplace_back(r.begin(), r.end());
  // Each input starts without the failures of the ones before.
  server::login_failure_check::clear_for_tests();
  cn::clear_registries_for_tests();

  auto clock = std::make_shared<vc::ManualClock>();
  clock->set_unix_ms(1'700'000'040'000);
  cn::ConnectionDeps deps;
  deps.clock = clock;
  deps.desktop_displays = [] {
    cn::DesktopDisplays d;
    d.displays.emplace_back().set_name("DP-1");
    return vc::Result<cn::DesktopDisplays>(std::move(d));
  };
  deps.audit_poster = no_audit;
  deps.lock_screen = [] {};
  deps.whiteboard = std::make_shared<NoWhiteboard>();
  deps.display_server = [] { return std::string("x11"); };
  deps.cm_link.clock = clock;
  deps.cm_link.nologin_shell = [] { return false; };
  deps.cm_link.start_process = [] { return vc::Result<std::optional<pid_t>>(std::optional<pid_t>{}); };
  deps.host = host_context();
  vc::stream::Stream stream(std::make_unique<vc::tcp::FramedStream>(
      std::make_unique<norvalis_test::ScriptedPeerStream>(
          [peer](std::span<const std::uint8_t> frame) { peer->heard(frame); }, [peer] { return peer->say(); }, piece),
      vc::SocketAddr::v4({127, 0, 0, 1}, 40000)));
  auto conn = std::make_unique<cn::Connection>(std::move(stream), vc::SocketAddr::v4({127, 0, 0, 1}, 40000), 1,
                                               std::nullopt, std::nullopt, std::nullopt, std::move(deps));

  auto& io = runtime();
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(io, cn::Connection::start(std::move(conn)), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done->store(true);
  });
  // Time moves only while the task waits for it; past the login's time
  // limit any session has ended.
  for (int i = 0; i < 600 && !done->load(); ++i) {
    if (io.poll() == 0) clock->advance(std::chrono::seconds(1));
  }
  if (!done->load()) std::abort();
  if (peer->told_logged_in && !peer->sent_right_password) std::abort();
  return 0;
}
