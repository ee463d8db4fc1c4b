// Shared fixture of the channel tests: a unique application name (so each
// test has its own socket directories in the real places), a private home
// with its own configuration, captured log records, and helpers to run
// coroutines and servers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "ipc/server.h"
#include "test_support.h"
#include "vexo_common/async_util.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace ipctest {

namespace asio = boost::asio;
namespace cfg = vexo_common::config;
namespace stdfs = std::filesystem;
namespace data = ipc::data;
using ipc::Data;
using ipc::IpcConnection;
using Conn = vexo_common::Result<IpcConnection>;

// The generic server of a postfix on a runtime thread of this process.
class InProcessServer {
 public:
  explicit InProcessServer(std::string postfix) : guard_(asio::make_work_guard(io_)) {
    asio::co_spawn(
        io_,
        [this, postfix]() -> asio::awaitable<void> {
          auto st = co_await ipc::start(postfix);
          std::lock_guard lk(mu_);
          ended_ = st ? "ok" : st.error();
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessServer() {
    io_.stop();
    thread_.join();
  }
  std::optional<std::string> ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::string> ended_;
};

inline unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline stdfs::path helper_path() { return testsupport::build_path("tests/ipc/ipc_channel_helper"); }

class ChannelTest : public ::testing::Test {
 protected:
  static constexpr const char* kMachineId = "00112233445566778899aabbccddeeff\n";

  void SetUp() override {
    static std::atomic<int> counter{0};
    app_ = "NvIpcT" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    home_ = std::make_unique<testsupport::TempDir>("nv-ipc-home");
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_->path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    testsupport::write_file(home_->path() / "machine-id", kMachineId);
    cfg::reset_for_tests();
    set_app_name(app_);
    vexo_common::password_security::set_machine_id_files_for_tests({(home_->path() / "machine-id").string()});
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(log_mu_);
      logs_.emplace_back(m);
    });
  }
  void TearDown() override {
    vexo_common::log::set_capture_hook({});
    std::error_code ec;
    stdfs::remove_all(user_dir(), ec);
    stdfs::remove_all(service_dir(), ec);
    cfg::reset_for_tests();
  }

  // Runs one coroutine to completion on the test's runtime (sockets made on
  // it stay valid for the rest of the test).
  template <class T>
  T run(vexo_common::Task<T> op) {
    return vexo_common::async_util::block_on(io_, std::move(op));
  }

  static void set_app_name(const std::string& name) {
    auto& a = cfg::APP_NAME();
    std::unique_lock lk(a.lock);
    a.value = name;
  }

  // The directories of this test's application name, where the machine puts
  // them (under /run when the test runs as root).
  stdfs::path user_dir() const { return stdfs::path(cfg::Config::ipc_path("")).parent_path(); }
  stdfs::path service_dir() const { return stdfs::path(cfg::Config::ipc_path("_service")).parent_path(); }

  // A private home for a child process on the same machine (same machine ID).
  std::unique_ptr<testsupport::TempDir> child_home() {
    auto dir = std::make_unique<testsupport::TempDir>("nv-ipc-child");
    testsupport::write_file(dir->path() / "machine-id", kMachineId);
    return dir;
  }

  // Starts the helper serving `postfix` and waits until it listens.
  std::unique_ptr<testsupport::Child> serve_in_child(const std::string& postfix, const stdfs::path& home,
                                                     std::vector<std::string> options = {}) {
    std::vector<std::string> argv{helper_path().string(), "--serve", app_, postfix};
    argv.insert(argv.end(), options.begin(), options.end());
    testsupport::ProcessOptions opts;
    opts.env["HOME"] = home.string();
    opts.env["XDG_CONFIG_HOME"] = std::nullopt;
    auto child = std::make_unique<testsupport::Child>(argv, opts);
    const std::string pid_file = cfg::Config::ipc_path(postfix) + ".pid";
    const std::string want = std::to_string(child->pid());
    EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(pid_file) == want; }))
        << "the helper did not start serving";
    return child;
  }

  bool logged(const std::string& needle) {
    std::lock_guard lk(log_mu_);
    for (const auto& l : logs_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  bool wait_logged(const std::string& needle) {
    return testsupport::wait_until([&] { return logged(needle); }, std::chrono::milliseconds(5000));
  }

  asio::io_context io_;
  std::string app_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace ipctest
