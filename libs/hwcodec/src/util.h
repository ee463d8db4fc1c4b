// Small routines the native encoder and decoder share: the driver probes the
// availability test chooses its candidates by, the options applied to an
// encoder's context and private options, general low-latency settings first,
// then per hardware vendor (recognised by "nvenc", "amf", "qsv", "vaapi" in
// the FFmpeg encoder name), and the frame of their C entry points.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "hwcodec/log.h"

struct AVCodecContext;

namespace hwcodec::ffmpeg {
struct Api;
}

namespace hwcodec::util {

// FFmpeg's functions, or null after logging under `tag` why they could not
// be loaded.
const ffmpeg::Api* api_or_log(const char* tag);

// Calls `take` (it takes one output of a codec, false when there is none)
// until it answers false or a second of machine time has passed, so that a
// codec that keeps handing out output cannot hold its caller.
void take_for_a_second(const std::function<bool()>& take);

// Runs the body of a C entry point, which must not throw: an exception is
// logged under `tag` as `prefix` and its text, anything else as "<name>:
// unknown exception". False when the body threw.
template <class Body>
bool run_guarded(const char* tag, const char* prefix, const char* name, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& ex) {
    log_to_core(NativeLogLevel::Error, tag, std::string(prefix) + ex.what());
  } catch (...) {
    log_to_core(NativeLogLevel::Error, tag, std::string(name) + ": unknown exception");
  }
  return false;
}

// 0 when the vendor's video runtime is installed, -1 when not. They only
// open and close the libraries; no driver call is made.
int probe_nv_support();
int probe_amf_support();
int probe_intel_support();
// 0 when `dri` (the kernel's folder of GPU device nodes) holds a render or
// card node that VA-API could open, -1 when not: without one no VA-API
// device exists, and trying to make one only fails.
int probe_vaapi_support(const char* dri = "/dev/dri");

// The gop size a context gets for `gop`: as it is within 1..32766, else the
// largest the vendor's encoder takes.
int gop_size_for(const std::string& name, int gop);
void apply_codec_context_defaults(AVCodecContext* c, const std::string& name, int kbs, int gop, int fps);
bool set_lantency_free(void* priv_data, const std::string& name);
bool apply_nvenc_gpu(void* priv_data, const std::string& name, int gpu);
bool apply_vendor_extras(void* priv_data, const std::string& name);
bool apply_bitrate_change(AVCodecContext* c, const std::string& name, int kbs);

inline bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace hwcodec::util
