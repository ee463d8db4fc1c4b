// libFuzzer target over the host's handling of a peer's decoded messages,
// before and after login: one connection task on a stream whose far end is
// the input, on a manual clock that moves on whenever the task waits. The
// first input byte picks the size of the pieces reads hand out (its low four
// bits) and whether the target answers the host's challenge itself (bit 4):
// then each login request gets the proof of the host's password for the
// challenge it heard, so the fuzzer reaches the logged-in handlers. The rest
// is a list of records (each a 16-bit big-endian length and its bytes), sent
// one frame each: the login request (its password, OS login, options and
// kind), the answer to a second factor, the switch-sides id, test-delay
// probes, option messages and key and mouse events. A record that is no
// message goes as it is; messages of other kinds, and the parts of a login
// that would reach outside the process (a file transfer, a terminal, a port
// forward, the camera), are left out, and so is every other misc than an
// option or a close reason (a peer allowed to may restart the machine).
//
// Stops on crashes and sanitizer reports, and when a peer that never sent the
// right password is told it logged in. Work the session hands to background
// threads (the connection manager's user, asked of loginctl) may still run
// when an input ends, which libFuzzer's leak check after each input takes for
// a leak: the target turns that check off unless its command line sets it.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/protos/messages.h"
#include "fuzz_records.h"
#include "fuzz_setup.h"
#include "message.pb.h"
#include "scripted_peer_stream.h"
#include "server/connection/connection.h"
#include "server/connection/connection_registry.h"
#include "server/connection/login_failure_check.h"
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

// What of a record the peer sends: none for a message left out.
std::optional<std::string> keep(const std::vector<std::uint8_t>& record) {
  const std::string bytes(record.begin(), record.end());
  auto msg = base::protos::decode_message(bytes);
  if (!msg) return bytes;
  switch (msg->union_case()) {
    case jqb::Message::kLoginRequest: {
      auto* lr = msg->mutable_login_request();
      lr->clear_file_transfer();
      lr->clear_port_forward();
      lr->clear_terminal();
      lr->clear_view_camera();
      return msg->SerializeAsString();
    }
    case jqb::Message::kMisc:
      if (msg->misc().has_option() || msg->misc().has_close_reason()) return bytes;
      return std::nullopt;
    case jqb::Message::kAuth2Fa:
    case jqb::Message::kSwitchSidesResponse:
    case jqb::Message::kTestDelay:
    case jqb::Message::kKeyEvent:
    case jqb::Message::kMouseEvent:
    case jqb::Message::kPointerDeviceEvent:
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
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (sodium_init() < 0) std::abort();
  norvalis_test::default_flag(argc, argv, "-detect_leaks=0");
  const std::string& home = norvalis_test::own_home("host_messages_fuzz");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NORVALIS_FORCED_DISPLAY_SERVER", "x11", 1);
  {
    auto& a = cfg::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = "NvHostFuzz" + std::to_string(::getpid());
  }
  vc::password_security::set_machine_id_files_for_tests({home + "/machine-id"});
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
