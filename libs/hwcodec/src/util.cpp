#include "hwcodec/util.h"

#include <dlfcn.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "hwcodec/ffmpeg.h"
#include "hwcodec/log.h"
#include "vexo_common/machine_time.h"

namespace hwcodec::util {
namespace {

// What the NVIDIA loader says about a library or entry point it cannot
// load. A machine without an NVIDIA driver answers the probe that way, which
// is no fault anybody can mend, so it goes to the log at `level` and never to
// standard error.
__attribute__((format(printf, 2, 3))) void nv_loader_log(NativeLogLevel level, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  log_to_core(level, "*", line);
}

}  // namespace
}  // namespace hwcodec::util

// The NVIDIA loader opens the CUDA, NVENC and CUVID libraries itself and
// checks the entry points it requires; what it misses goes to the log.
#define FFNV_LOG_FUNC(logctx, msg, ...) ::hwcodec::util::nv_loader_log(::hwcodec::NativeLogLevel::Debug, (msg), __VA_ARGS__)
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) \
  ::hwcodec::util::nv_loader_log(::hwcodec::NativeLogLevel::Trace, (msg), __VA_ARGS__)
#include <ffnvcodec/dynlink_loader.h>

namespace hwcodec::util {
namespace {

constexpr const char* kUtilTag = "UTIL";

void trace_nv(const char* text) { log_to_core(NativeLogLevel::Trace, "*", text); }

bool can_open(const char* name) {
  void* h = ::dlopen(name, RTLD_LAZY);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

// A bit rate of kbit/s in bit/s: in 64 bits, since a 32-bit product
// overflows above 2,147,483 kbit/s.
int64_t bits_per_second(int kbs) { return int64_t(kbs) * 1000; }

}  // namespace

const ffmpeg::Api* api_or_log(const char* tag) {
  std::string why;
  const ffmpeg::Api* av = ffmpeg::api(&why);
  if (!av) log_to_core(NativeLogLevel::Error, tag, why);
  return av;
}

void take_for_a_second(const std::function<bool()>& take) {
  const auto start = vexo_common::machine_now();
  while (vexo_common::machine_now() - start < std::chrono::seconds(1)) {
    if (!take()) return;
  }
}

int probe_nv_support() {
  CudaFunctions* cuda = nullptr;
  NvencFunctions* nvenc = nullptr;
  CuvidFunctions* cuvid = nullptr;
  int result = -1;
  if (cuda_load_functions(&cuda, nullptr) < 0) {
    trace_nv("cuda_load_functions failed");
  } else if (nvenc_load_functions(&nvenc, nullptr) < 0) {
    trace_nv("nvenc_load_functions failed");
  } else if (cuvid_load_functions(&cuvid, nullptr) < 0) {
    trace_nv("cuvid_load_functions failed");
  } else {
    result = 0;
  }
  // The loader frees a table it failed to fill itself; these free the rest.
  cuvid_free_functions(&cuvid);
  nvenc_free_functions(&nvenc);
  cuda_free_functions(&cuda);
  if (result != 0) trace_nv("nvidia driver not support");
  return result;
}

int probe_amf_support() { return can_open("libamfrt64.so.1") ? 0 : -1; }

int probe_intel_support() {
  for (const char* name : {"libvpl.so", "libmfx.so", "libmfx-gen.so.1.2", "libmfxhw64.so.1"})
    if (can_open(name)) return 0;
  return -1;
}

int probe_vaapi_support(const char* dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 || name.rfind("card", 0) == 0) return 0;
  }
  return -1;
}

int gop_size_for(const std::string& name, int gop) {
  if (gop >= 1 && gop <= 32766) return gop;
  if (contains(name, "vaapi")) return 32767;
  if (contains(name, "qsv")) return 65535;
  return INT_MAX;
}

void apply_codec_context_defaults(AVCodecContext* c, const std::string& name, int kbs, int gop, int fps) {
  c->has_b_frames = 0;
  c->max_b_frames = 0;
  c->gop_size = gop_size_for(name, gop);
  c->keyint_min = INT_MAX;
  if (kbs > 0) {
    c->bit_rate = bits_per_second(kbs);
    if (contains(name, "qsv")) {
      c->rc_max_rate = c->bit_rate;
      c->bit_rate--;
    }
  }
  c->time_base = AVRational{1, 1000};
  c->framerate = AVRational{fps, 1};
  c->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
  c->slices = 1;
  c->thread_count = 1;
  c->thread_type = FF_THREAD_SLICE;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_range = AVCOL_RANGE_MPEG;
  if (contains(name, "h264")) c->profile = FF_PROFILE_H264_HIGH;
  else if (contains(name, "hevc")) c->profile = FF_PROFILE_HEVC_MAIN;
}

bool set_lantency_free(void* priv_data, const std::string& name) {
  struct Row {
    const char* word;
    const char* option;
    const char* value;
    const char* message;
  };
  static constexpr Row rows[] = {
      {"nvenc", "delay", "0", "nvenc set_lantency_free failed, ret = "},
      {"amf", "query_timeout", "1000", "amf set_lantency_free failed, ret = "},
      {"qsv", "async_depth", "1", "qsv set_lantency_free failed, ret = "},
      {"vaapi", "async_depth", "1", "vaapi set_lantency_free failed, ret = "},
      // FFmpeg's software H.264/H.265 encoders stand in for hardware ones
      // where there is none (tests): without this they hold dozens of frames
      // back. No probe candidate is a software encoder.
      {"libx26", "tune", "zerolatency", "libx26 set_lantency_free failed, ret = "},
  };
  const ffmpeg::Api* av = ffmpeg::api();
  if (!av) return false;
  for (const Row& r : rows) {
    if (!contains(name, r.word)) continue;
    const int ret = av->av_opt_set(priv_data, r.option, r.value, 0);
    if (ret < 0) {
      log_to_core(NativeLogLevel::Error, kUtilTag, r.message + ffmpeg::error_text(*av, ret));
      return false;
    }
  }
  return true;
}

bool apply_nvenc_gpu(void* priv_data, const std::string& name, int gpu) {
  if (gpu < 0 || !contains(name, "nvenc")) return true;
  const ffmpeg::Api* av = ffmpeg::api();
  if (!av) return false;
  const int ret = av->av_opt_set_int(priv_data, "gpu", gpu, 0);
  if (ret < 0) {
    log_to_core(NativeLogLevel::Error, kUtilTag, "nvenc set gpu failed, ret = " + ffmpeg::error_text(*av, ret));
    return false;
  }
  return true;
}

bool apply_vendor_extras(void* priv_data, const std::string& name) {
  if (!contains(name, "vaapi")) return true;
  const ffmpeg::Api* av = ffmpeg::api();
  if (!av) return false;
  const int ret = av->av_opt_set_int(priv_data, "idr_interval", INT_MAX, 0);
  if (ret < 0) {
    log_to_core(NativeLogLevel::Error, kUtilTag, "vaapi set idr_interval failed, ret = " + ffmpeg::error_text(*av, ret));
    return false;
  }
  return true;
}

bool apply_bitrate_change(AVCodecContext* c, const std::string& name, int kbs) {
  if (kbs > 0) {
    c->bit_rate = bits_per_second(kbs);
    if (contains(name, "qsv")) c->rc_max_rate = c->bit_rate;
  }
  return true;
}

}  // namespace hwcodec::util
