// Shared pieces of the host server tests: a private home per test program
// and an application name per test (so configuration files and channel
// sockets never collide with a parallel test or an earlier one), captured
// log records, and the client side of the signed key exchange, with knobs
// for the ways a peer can get it wrong.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/protos/messages.h"
#include "base/stream_messages.h"
#include "message.pb.h"
#include "log_capture.h"
#include "peer_exchange.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"
#include "vexo_common/secure.h"
#include "vexo_common/stream.h"

namespace servertest {

namespace cfg = vexo_common::config;
namespace stdfs = std::filesystem;
using vexo_common::Err;
using vexo_common::Result;
using vexo_common::Status;
using vexo_common::Task;
using vexo_common::stream::Stream;

// ---- environment -----------------------------------------------------------------

// The program's private home, set once before its first test and kept to its
// end: threads that live for the whole process (the connection manager's
// link, the wake lock) read the environment, and a change while they run
// races with their reads. Each test's configuration, logs and channel
// directories are still its own, under its own application name; ctest runs
// each test in a program of its own, so there the home is the test's too.
class ServerHome : public ::testing::Environment {
 public:
  static const stdfs::path& path() { return path_; }
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("nv-server-home");
    path_ = dir_->path();
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    testsupport::write_file(path_ / "machine-id", "00112233445566778899aabbccddeeff\n");
  }
  // The files go; the variables stay as they are for the threads still running.
  void TearDown() override { dir_.reset(); }

 private:
  static inline stdfs::path path_;
  std::unique_ptr<testsupport::TempDir> dir_;
};
[[maybe_unused]] inline ::testing::Environment* const kServerHome = ::testing::AddGlobalTestEnvironment(new ServerHome);

class ServerEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    app_ = "NvSrvT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    ASSERT_FALSE(ServerHome::path().empty()) << "the program's home is set before its first test";
    cfg::reset_for_tests();
    {
      auto& a = cfg::APP_NAME();
      std::unique_lock lk(a.lock);
      a.value = app_;
    }
    vexo_common::password_security::set_machine_id_files_for_tests({(home() / "machine-id").string()});
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    std::error_code ec;
    stdfs::remove_all(cfg::Config::ipc_dir(::geteuid(), ""), ec);
    stdfs::remove_all(cfg::Config::ipc_dir(::geteuid(), "_service"), ec);
    cfg::reset_for_tests();
  }

  bool logged(const std::string& needle) { return log_->contains(needle); }
  int count_logged(const std::string& needle) { return log_->count_containing(needle); }
  bool wait_logged(const std::string& needle, std::chrono::milliseconds t = std::chrono::milliseconds(5000)) {
    return log_->wait_for(needle, t);
  }

  // The program's home (ServerHome), shared by its tests.
  static const stdfs::path& home() { return ServerHome::path(); }

  std::string app_;
  std::optional<testsupport::LogCapture> log_;
};

// ---- client side of the key exchange ---------------------------------------------

using testsupport::client_exchange;
using testsupport::ClientPlan;
using testsupport::ClientResult;
using testsupport::IdAndKey;
using testsupport::parse_id_and_key;

}  // namespace servertest
