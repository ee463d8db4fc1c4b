#include "hwcodec/log.h"

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "hwcodec/ffmpeg.h"
#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace {

constexpr const char* kLogTarget = "hwcodec";
constexpr const char* kFfmpegTarget = "hwcodec::ffmpeg";
constexpr const char* kCommonTarget = "hwcodec::common";

std::atomic<bool> g_missing_reference{false};

bool utf8(const char* message, std::string_view& text) {
  if (!message) return false;
  text = std::string_view(message, std::strlen(message));
  return vexo_common::password_security::is_valid_utf8(text);
}

}  // namespace

extern "C" void hwcodec_log(int level, const char* message) {
  std::string_view text;
  if (!utf8(message, text)) return;
  switch (level) {
    case 0: NV_ERROR(kLogTarget, "{}", text); break;
    case 1: NV_WARN(kLogTarget, "{}", text); break;
    case 2: NV_INFO(kLogTarget, "{}", text); break;
    case 3: NV_DEBUG(kLogTarget, "{}", text); break;
    case 4: NV_TRACE(kLogTarget, "{}", text); break;
    default: break;
  }
}

extern "C" void hwcodec_av_log_callback(int level, const char* message) {
  std::string_view text;
  if (!utf8(message, text)) return;
  switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR: NV_ERROR(kFfmpegTarget, "{}", text); break;
    case AV_LOG_WARNING: NV_WARN(kFfmpegTarget, "{}", text); break;
    case AV_LOG_INFO: NV_INFO(kFfmpegTarget, "{}", text); break;
    case AV_LOG_VERBOSE:
    case AV_LOG_DEBUG: NV_DEBUG(kFfmpegTarget, "{}", text); break;
    case AV_LOG_TRACE: NV_TRACE(kFfmpegTarget, "{}", text); break;
    default: return;
  }
  // The H.265 decoder learns of a lost reference picture only from this
  // line; the log's filter must not hide it.
  if (level == AV_LOG_ERROR && text.find("Could not find ref with POC") != std::string_view::npos)
    hwcodec::raise_missing_reference_flag();
}

namespace hwcodec {

void log_to_core(NativeLogLevel level, const char* tag, const std::string& text) {
  const std::string line = std::string("[") + tag + "] " + text;
  hwcodec_log(static_cast<int>(level), line.c_str());
}

void ffmpeg_log_forwarder(void*, int level, const char* format, va_list args) {
  const ffmpeg::Api* av = ffmpeg::api();
  if (!av || level > av->av_log_get_level()) return;
  char buffer[1024] = {0};
  std::vsnprintf(buffer, sizeof buffer, format, args);
  hwcodec_av_log_callback(level, buffer);
}

void install_ffmpeg_log_forwarder() {
  if (const ffmpeg::Api* av = ffmpeg::api()) av->av_log_set_callback(&ffmpeg_log_forwarder);
}

void raise_missing_reference_flag() { g_missing_reference.store(true); }

bool take_missing_reference_flag() { return g_missing_reference.exchange(false); }

int set_parent_death_signal() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0) return 0;
  log_to_core(NativeLogLevel::Error, "*", "Failed to set parent death signal:" + std::to_string(errno));
  return -1;
}

bool init_ffmpeg_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const ffmpeg::Api* av = ffmpeg::api()) {
      av->av_log_set_level(AV_LOG_ERROR);
      install_ffmpeg_log_forwarder();
    }
  });
  return ffmpeg::api() != nullptr;
}

void ensure_parent_death_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int r = set_parent_death_signal();
    if (r != 0) NV_WARN(kCommonTarget, "Failed to set up parent death signal: {}", r);
    else NV_DEBUG(kCommonTarget, "Successfully set up parent death signal");
  });
}

}  // namespace hwcodec
