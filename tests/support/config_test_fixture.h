// Fixture for configuration-store tests: a private home and configuration
// directory, a machine ID of our own, fresh process-wide stores, and the log
// records written during the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace cfgtest {

struct LogRecord {
  vexo_common::log::Level level;
  std::string target;
  std::string message;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempDir>("nv-config");
    env_home_ = std::make_unique<testsupport::ScopedEnv>("HOME", home_->path().string());
    env_xdg_ = std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
    machine_id_ = home_->path() / "machine-id";
    testsupport::write_file(machine_id_, "0123456789abcdef0123456789abcdef\n");
    vexo_common::config::reset_for_tests();
    vexo_common::password_security::set_machine_id_files_for_tests({machine_id_.string()});
    vexo_common::log::set_capture_hook([this](vexo_common::log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard lk(log_mu_);
      logs_.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    vexo_common::log::set_capture_hook({});
    vexo_common::config::reset_for_tests();
  }

  // Number of records whose message equals `msg` exactly.
  int count_logs(const std::string& msg) {
    std::lock_guard lk(log_mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(), [&](auto& r) { return r.message == msg; }));
  }
  int count_logs_starting(const std::string& prefix) {
    std::lock_guard lk(log_mu_);
    return static_cast<int>(
        std::count_if(logs_.begin(), logs_.end(), [&](auto& r) { return r.message.rfind(prefix, 0) == 0; }));
  }
  std::vector<LogRecord> logs() {
    std::lock_guard lk(log_mu_);
    return logs_;
  }
  void clear_logs() {
    std::lock_guard lk(log_mu_);
    logs_.clear();
  }

  std::filesystem::path main_file() { return vexo_common::config::Config::file_with_suffix(""); }
  std::filesystem::path file2() { return vexo_common::config::Config::file_with_suffix("2"); }
  std::string read(const std::filesystem::path& p) { return testsupport::read_file(p); }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Drops the process-wide stores so the next use reads the files again,
  // as a restart would.
  void restart() {
    vexo_common::config::reset_for_tests();
    vexo_common::password_security::set_machine_id_files_for_tests({machine_id_.string()});
  }
  static void set_map(vexo_common::config::RwLocked<vexo_common::config::OptionMap>& m,
                      vexo_common::config::OptionMap v) {
    std::unique_lock lk(m.lock);
    m.value = std::move(v);
  }

  std::unique_ptr<testsupport::TempDir> home_;
  std::unique_ptr<testsupport::ScopedEnv> env_home_, env_xdg_;
  std::filesystem::path machine_id_;
  std::mutex log_mu_;
  std::vector<LogRecord> logs_;
};

}  // namespace cfgtest
