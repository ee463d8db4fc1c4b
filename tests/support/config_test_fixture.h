// Fixture for configuration-store tests: a private home and configuration
// directory, a machine ID of our own, fresh process-wide stores, and the log
// records written during the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace cfgtest {

using testsupport::LogRecord;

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
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    vexo_common::config::reset_for_tests();
  }

  // Number of records whose message equals `msg` exactly.
  int count_logs(const std::string& msg) { return log_->count_equal(msg); }
  int count_logs_starting(const std::string& prefix) { return log_->count_starting(prefix); }
  std::vector<LogRecord> logs() { return log_->records(); }
  // The level of the first record whose message is `msg`; Off when none.
  vexo_common::log::Level level_of(const std::string& msg) {
    for (const auto& r : log_->records())
      if (r.message == msg) return r.level;
    return vexo_common::log::Level::Off;
  }
  void clear_logs() { log_->clear(); }

  std::filesystem::path main_file() { return vexo_common::config::Config::file_with_suffix(""); }
  std::filesystem::path file2() { return vexo_common::config::Config::file_with_suffix("2"); }
  std::string read(const std::filesystem::path& p) { return testsupport::read_file(p); }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // A store replaces the file: a new inode says it was written.
  static ino_t ino_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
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
  std::optional<testsupport::LogCapture> log_;
};

}  // namespace cfgtest
