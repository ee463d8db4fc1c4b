#include "media/recording_directory.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vexo_common/config/local_config.h"
#include "vexo_common/trim.h"

namespace media::recording {

namespace {

struct DirectorySource {
  std::mutex mu;
  std::function<std::string()> source;
};
DirectorySource& directory_source() {
  static DirectorySource s;
  return s;
}

}  // namespace

void set_recording_directory_source(std::function<std::string()> source) {
  auto& s = directory_source();
  std::lock_guard lk(s.mu);
  s.source = std::move(source);
}

std::string recording_directory() {
  {
    auto& s = directory_source();
    std::lock_guard lk(s.mu);
    if (s.source) return s.source();
  }
  const std::string configured =
      vexo_common::trim(vexo_common::config::LocalConfig::get_option("video-save-directory"));
  if (!configured.empty()) return configured;
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home && *home ? home : "/tmp") / "Videos").string();
}

}  // namespace media::recording
