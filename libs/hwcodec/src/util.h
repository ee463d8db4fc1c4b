// Small routines the native encoder shares: the driver probes the
// availability test chooses its candidates by, and the options applied to an
// encoder's context and private options, general low-latency settings first,
// then per hardware vendor (recognised by "nvenc", "amf", "qsv", "vaapi" in
// the FFmpeg encoder name).
#pragma once

#include <string>

struct AVCodecContext;

namespace hwcodec::util {

// 0 when the vendor's video runtime is installed, -1 when not. They only
// open and close the libraries; no driver call is made.
int probe_nv_support();
int probe_amf_support();
int probe_intel_support();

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
