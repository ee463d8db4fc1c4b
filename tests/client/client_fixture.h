// Fixtures of the client tests: a private home with fresh configuration
// stores, a window that records what a session pushes to it, and a host that
// speaks the host's side of the key exchange and the login on loopback.
//
// The host here stands in for the real host server, which has its own tests
// and takes part in the end-to-end tests; it lets these tests steer what a
// host sends (keys, records, frames of unannounced displays).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/legs/handshake.h"
#include "client/core/login.h"
#include "client/core/session.h"
#include "config_test_fixture.h"
#include "message.pb.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/config/user_default.h"
#include "vexo_common/result.h"
#include "vexo_common/stream.h"

namespace boost::asio {
class io_context;
}

namespace clienttest {

// The windows' event streams, as the client posts to them: each post goes
// to `record`.
class EventRecorder final : public client::LoginServices {
 public:
  using Record = std::function<void(const std::string& app_type, const std::string& json)>;
  explicit EventRecorder(Record record) : record_(std::move(record)) {}
  bool push_global_event(const std::string& app_type, const std::string& json) override {
    record_(app_type, json);
    return true;
  }
  void test_rendezvous_server() override {}

 private:
  Record record_;
};

using client::Bytes;

class ClientTest : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
  }
  void TearDown() override {
    vexo_common::config::reset_local_config_for_tests();
    vexo_common::config::reset_user_default_and_status_for_tests();
    ConfigTest::TearDown();
  }
};

// Records the events of one session window.
class Window {
 public:
  client::SessionHandler handler(std::vector<std::int32_t> displays = {});
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> events_named(const std::string& name) const;
  std::optional<nlohmann::json> last(const std::string& name) const;
  int rgba_count() const;
  // The cursor shapes sent to the window, in order.
  std::vector<jqb::CursorData> cursors() const;
  // The displays named by the Rgba events, in order.
  std::vector<std::int32_t> rgba_displays() const;
  // Waits until `pred` holds for the events seen so far.
  bool wait(const std::function<bool(const Window&)>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;
    int rgba = 0;
    std::vector<std::int32_t> rgba_displays;
    std::vector<jqb::CursorData> cursors;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A signing key pair of a host.
struct SignKeys {
  Bytes pk;  // 32 bytes
  Bytes sk;  // 64 bytes
  static SignKeys make();
  // The combined signature of a record.
  Bytes sign(const Bytes& record) const;
};

// How the stand-in host behaves.
struct HostOptions {
  std::string device_id = "123456789";
  SignKeys keys = SignKeys::make();
  bool offer_exchange = true;      // send SignedId first
  bool present_sign_key = true;    // put the signing key into the signed record
  bool sign_with_other_key = false;
  std::uint32_t offered_version = 1;
  std::uint64_t step_timeout_ms = 2000;  // each step of the host's exchange
  std::string password = "Secret-42";
  std::string salt = "salt0123";
  std::string challenge = "challenge-A";
  jqb::PeerInfo peer_info;
  // Runs after a successful login, with the stream (send frames etc.).
  std::function<vexo_common::Task<void>(vexo_common::stream::Stream&)> after_login;
};

// The host's half of the signed key exchange; fails like the real one.
vexo_common::Task<vexo_common::Status> host_key_exchange(vexo_common::stream::Stream& stream, const HostOptions& o);

class TestHost {
 public:
  explicit TestHost(HostOptions options);
  ~TestHost();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What happened so far.
  int logins_accepted() const { return accepted_.load(); }
  int logins_refused() const { return refused_.load(); }
  std::vector<jqb::Message> received() const;
  std::string close_reason() const;
  std::optional<std::string> exchange_error() const;

 private:
  vexo_common::Task<void> serve();
  vexo_common::Task<void> serve_one(vexo_common::stream::Stream stream);
  HostOptions o_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0}, refused_{0};
  mutable std::mutex mu_;
  std::vector<jqb::Message> received_;
  std::string close_reason_;
  std::optional<std::string> exchange_error_;
  struct Io;
  std::unique_ptr<Io> io_;
  std::thread thread_;
};

// Two ends of one loopback TCP connection, made on `io` from the calling
// thread (which must not be running `io`).
struct StreamPair {
  vexo_common::stream::Stream client;
  vexo_common::stream::Stream host;
};
StreamPair connected_pair(boost::asio::io_context& io);

// A VP9 key frame of a BGRA picture, as the host would send it.
jqb::VideoFrame encode_vp9(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                           std::int32_t display, float quality = 1.0f);
// A picture of four coloured quadrants (BGRA).
std::vector<std::uint8_t> quadrants(std::uint32_t w, std::uint32_t h);
// Random noise (BGRA), for large frames.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed);

}  // namespace clienttest
