// A stand-in for libdrmtap: exports its calls, reads what to answer from the
// script file named by FAKE_DRMTAP_SCRIPT (re-read on every call, so a test
// may change it between calls), and hands out memfds holding a known pattern
// in place of DMA-BUFs. Builds with FAKE_NO_* defined leave entry points out.
//
// Script lines ("#" starts a comment):
//   version M.m.p                         what drmtap_version reports (0.5.9)
//   open fail | open_render fail
//   device PATH RENDER|- ACTIVE           drmtap_list_devices entries
//   list_devices_result N                 forces the result
//   display DEVICE|- CRTC NAME X Y W H HZ ACTIVE
//                                         drmtap_list_displays of a context
//                                         opened on DEVICE ("-": auto)
//   render_node TEXT
//   frame W H STRIDE FOURCC PLANES        the scanout (plane i at i*STRIDE*H)
//   plane I OFFSET PITCH                  overrides one plane
//   desc_fd frame|none                    the descriptor's fd is -1; the
//                                         frame record's (or none) is used
//   grab_desc RESULT [COUNT]              the first COUNT grabs (all when
//                                         absent) of a context return RESULT
//   grab_mapped RESULT [COUNT]
//   cursor VISIBLE W H HOTX HOTY X Y ARGB  (ARGB in hex, every pixel)
//   cursor_shape HEX...                   W*H pixels, overrides the fill
//   cursor_fail
//   hotspot_valid RESULT OUT
//   rotation RESULT VALUE
//   refresh RESULT NUM DEN
//   keep_frame                            the scanout is made once and handed
//                                         out again, as a display's buffer is
//                                         (benches measure the channel, not
//                                         the making of the pattern)
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "scrap/drm/drmtap.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Display {
  std::string device;
  uint32_t crtc = 0;
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  int32_t hz = 0;
  uint32_t active = 0;
};
struct Device {
  std::string path, render;
  int32_t active = 0;
};
struct Script {
  uint32_t version = (0u << 16) | (5u << 8) | 9u;
  bool open_fail = false, open_render_fail = false;
  std::vector<Device> devices;
  bool devices_forced = false;
  int devices_result = 0;
  std::vector<Display> displays;
  std::string render_node;
  uint32_t w = 64, h = 32, stride = 256, fourcc = 0x34325258, planes = 1;
  uint32_t offsets[4] = {}, pitches[4] = {};
  bool plane_set[4] = {};
  int desc_fd = 0;  // 0: own, 1: frame's, 2: none
  int grab_result = 0;
  long grab_count = -1;
  int mapped_result = 0;
  long mapped_count = -1;
  bool cursor_fail = false;
  bool keep_frame = false;
  uint32_t cur_visible = 1, cur_w = 0, cur_h = 0;
  int32_t cur_hotx = 0, cur_hoty = 0, cur_x = 0, cur_y = 0;
  uint32_t cur_argb = 0xFFFFFFFF;
  std::vector<uint32_t> cur_shape;
  bool hotspot_set = false;
  int hotspot_result = 0, hotspot_out = 0;
  int rotation_result = -EOPNOTSUPP;
  uint32_t rotation_value = 1;
  int refresh_result = -EOPNOTSUPP;
  uint32_t refresh_num = 0, refresh_den = 0;
};

Script read_script() {
  Script s;
  const char* path = std::getenv("FAKE_DRMTAP_SCRIPT");
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    if (!(l >> key) || key[0] == '#') continue;
    if (key == "version") {
      unsigned a = 0, b = 0, c = 0;
      char dot;
      l >> a >> dot >> b >> dot >> c;
      s.version = (a << 16) | (b << 8) | c;
    } else if (key == "open") {
      s.open_fail = true;
    } else if (key == "open_render") {
      s.open_render_fail = true;
    } else if (key == "device") {
      Device d;
      l >> d.path >> d.render >> d.active;
      if (d.render == "-") d.render.clear();
      s.devices.push_back(d);
    } else if (key == "list_devices_result") {
      s.devices_forced = true;
      l >> s.devices_result;
    } else if (key == "display") {
      Display d;
      l >> d.device >> d.crtc >> d.name >> d.x >> d.y >> d.w >> d.h >> d.hz >> d.active;
      if (d.device == "-") d.device.clear();
      s.displays.push_back(d);
    } else if (key == "render_node") {
      l >> s.render_node;
    } else if (key == "frame") {
      l >> s.w >> s.h >> s.stride >> std::hex >> s.fourcc >> std::dec >> s.planes;
    } else if (key == "plane") {
      unsigned i = 0;
      l >> i;
      if (i < 4) {
        l >> s.offsets[i] >> s.pitches[i];
        s.plane_set[i] = true;
      }
    } else if (key == "desc_fd") {
      std::string v;
      l >> v;
      s.desc_fd = v == "frame" ? 1 : 2;
    } else if (key == "grab_desc") {
      l >> s.grab_result;
      if (!(l >> s.grab_count)) s.grab_count = -1;
    } else if (key == "grab_mapped") {
      l >> s.mapped_result;
      if (!(l >> s.mapped_count)) s.mapped_count = -1;
    } else if (key == "cursor") {
      l >> s.cur_visible >> s.cur_w >> s.cur_h >> s.cur_hotx >> s.cur_hoty >> s.cur_x >> s.cur_y >> std::hex >>
          s.cur_argb;
    } else if (key == "cursor_shape") {
      uint32_t v;
      while (l >> std::hex >> v) s.cur_shape.push_back(v);
    } else if (key == "cursor_fail") {
      s.cursor_fail = true;
    } else if (key == "hotspot_valid") {
      s.hotspot_set = true;
      l >> s.hotspot_result >> s.hotspot_out;
    } else if (key == "rotation") {
      l >> s.rotation_result >> s.rotation_value;
    } else if (key == "refresh") {
      l >> s.refresh_result >> s.refresh_num >> s.refresh_den;
    } else if (key == "keep_frame") {
      s.keep_frame = true;
    }
  }
  for (unsigned i = 0; i < 4; ++i)
    if (!s.plane_set[i] && i < s.planes) {
      s.offsets[i] = i * s.stride * s.h;
      s.pitches[i] = s.stride;
    }
  return s;
}

std::atomic<int> g_live_contexts{0}, g_live_frames{0}, g_live_cursors{0}, g_grabs{0};

}  // namespace

struct scrap::drm::drmtap_ctx {
  std::string device;  // empty: auto
  uint32_t crtc = 0;
  bool render = false;
  long grabs = 0;
  long mapped_grabs = 0;
  std::string render_node;
};

namespace {

// The pattern of the fake scanout: B = x, G = y, R = x + y, A = 0xFF in each
// pixel, 0xEE in the bytes past the row.
void fill_pattern(uint8_t* p, uint32_t w, uint32_t h, uint32_t stride) {
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < stride; ++x) {
      uint8_t v = 0xEE;
      if (x < w * 4) {
        const uint32_t px = x / 4;
        const uint8_t bytes[4] = {uint8_t(px), uint8_t(y), uint8_t(px + y), 0xFF};
        v = bytes[x % 4];
      }
      p[uint64_t{y} * stride + x] = v;
    }
}

int make_memfd(const Script& s) {
  const int fd = memfd_create("fake-scanout", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const uint64_t size = uint64_t{s.stride} * s.h;
  if (size == 0 || size > (64u << 20)) return fd;
  std::vector<uint8_t> buf(size);
  fill_pattern(buf.data(), s.w, s.h, s.stride);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The scanout of "keep_frame", made again only when its size changes.
struct KeptFrame {
  uint32_t w = 0, h = 0, stride = 0;
  int fd = -1;
  std::vector<uint8_t> pixels;
};
std::mutex g_kept_mu;
KeptFrame g_kept;

const KeptFrame& kept_frame(const Script& s) {
  std::lock_guard lk(g_kept_mu);
  if (g_kept.fd < 0 || g_kept.w != s.w || g_kept.h != s.h || g_kept.stride != s.stride) {
    if (g_kept.fd >= 0) close(g_kept.fd);
    g_kept.w = s.w;
    g_kept.h = s.h;
    g_kept.stride = s.stride;
    g_kept.fd = make_memfd(s);
    g_kept.pixels.assign(uint64_t{s.stride} * s.h, 0);
    fill_pattern(g_kept.pixels.data(), s.w, s.h, s.stride);
  }
  return g_kept;
}

}  // namespace

using namespace scrap::drm;

EXPORT uint32_t drmtap_version() { return read_script().version; }

EXPORT drmtap_ctx* drmtap_open(const drmtap_config* config) {
  const Script s = read_script();
  if (s.open_fail) return nullptr;
  auto* c = new drmtap_ctx;
  if (config->device_path) c->device = config->device_path;
  c->crtc = config->crtc_id;
  ++g_live_contexts;
  return c;
}

EXPORT void drmtap_close(drmtap_ctx* c) {
  if (!c) return;
  --g_live_contexts;
  delete c;
}

EXPORT int drmtap_list_displays(drmtap_ctx* c, drmtap_display* out, int max) {
  const Script s = read_script();
  int n = 0;
  for (const auto& d : s.displays) {
    if (d.device != c->device || n >= max) continue;
    drmtap_display& e = out[n++];
    e.crtc_id = d.crtc;
    std::snprintf(e.name, sizeof e.name, "%s", d.name.c_str());
    e.x = d.x;
    e.y = d.y;
    e.width = d.w;
    e.height = d.h;
    e.refresh_hz = d.hz;
    e.active = d.active;
  }
  return n;
}

#ifndef FAKE_NO_OPTIONALS
EXPORT int drmtap_list_devices(drmtap_device* out, int max) {
  const Script s = read_script();
  if (s.devices_forced && s.devices_result < 0) return s.devices_result;
  int n = 0;
  for (const auto& d : s.devices) {
    if (n >= max) break;
    drmtap_device& e = out[n++];
    std::snprintf(e.path, sizeof e.path, "%s", d.path.c_str());
    std::snprintf(e.render_node, sizeof e.render_node, "%s", d.render.c_str());
    e.active_displays = d.active;
  }
  return s.devices_forced ? s.devices_result : n;
}

EXPORT const char* drmtap_render_node(drmtap_ctx* c) {
  c->render_node = read_script().render_node;
  return c->render_node.empty() ? nullptr : c->render_node.c_str();
}

EXPORT int drmtap_cursor_hotspot_valid(const drmtap_cursor*, int* out) {
  const Script s = read_script();
  if (!s.hotspot_set) return -EOPNOTSUPP;
  *out = s.hotspot_out;
  return s.hotspot_result;
}

EXPORT int drmtap_plane_rotation(drmtap_ctx*, uint32_t* out) {
  const Script s = read_script();
  if (s.rotation_result == 0) *out = s.rotation_value;
  return s.rotation_result;
}
#endif

#if !defined(FAKE_NO_OPTIONALS) && !defined(FAKE_NO_CRTC_REFRESH)
EXPORT int drmtap_crtc_refresh(drmtap_ctx*, uint32_t* num, uint32_t* den) {
  const Script s = read_script();
  if (s.refresh_result == 0) {
    *num = s.refresh_num;
    *den = s.refresh_den;
  }
  return s.refresh_result;
}
#endif

EXPORT int drmtap_grab_desc(drmtap_ctx* c, drmtap_dmabuf_desc* desc, drmtap_frame* frame) {
  const Script s = read_script();
  const long n = c->grabs++;
  if (s.grab_result != 0 && (s.grab_count < 0 || n < s.grab_count)) return s.grab_result;
  const int fd = s.desc_fd == 2 ? -1 : s.keep_frame ? dup(kept_frame(s).fd) : make_memfd(s);
  ++g_grabs;
  desc->width = s.w;
  desc->height = s.h;
  desc->format = s.fourcc;
  desc->modifier = 0;
  desc->fb_id = 40 + static_cast<uint32_t>(n % 3);
  desc->num_planes = s.planes;
  for (int i = 0; i < 4; ++i) {
    desc->offsets[i] = s.offsets[i];
    desc->pitches[i] = s.pitches[i];
  }
  desc->fd = s.desc_fd == 0 ? fd : -1;
  frame->fd = s.desc_fd == 0 ? -1 : fd;
  frame->priv[0] = static_cast<uint64_t>(fd) + 1;  // what release closes
  ++g_live_frames;
  return 0;
}

EXPORT int drmtap_grab_mapped(drmtap_ctx* c, drmtap_frame* frame) {
  const Script s = read_script();
  const long n = c->mapped_grabs++;
  if (s.mapped_result != 0 && (s.mapped_count < 0 || n < s.mapped_count)) return s.mapped_result;
  const uint64_t size = uint64_t{s.stride} * s.h;
  uint8_t* p = nullptr;
  if (s.keep_frame) {
    p = const_cast<uint8_t*>(kept_frame(s).pixels.data());
  } else {
    p = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size && size <= (64u << 20)) fill_pattern(p, s.w, s.h, s.stride);
  }
  frame->data = p;
  frame->fd = -1;
  frame->width = s.w;
  frame->height = s.h;
  frame->stride = s.stride;
  frame->format = s.fourcc;
  frame->priv[1] = s.keep_frame ? 0 : 1;  // malloc'd
  ++g_live_frames;
  ++g_grabs;
  return 0;
}

EXPORT void drmtap_frame_release(drmtap_ctx*, drmtap_frame* frame) {
  if (frame->priv[0]) close(static_cast<int>(frame->priv[0] - 1));
  if (frame->priv[1]) std::free(frame->data);
  frame->priv[0] = frame->priv[1] = 0;
  --g_live_frames;
}

EXPORT int drmtap_get_cursor(drmtap_ctx*, drmtap_cursor* out) {
  const Script s = read_script();
  if (s.cursor_fail) return -ENODEV;
  out->visible = s.cur_visible;
  out->width = s.cur_w;
  out->height = s.cur_h;
  out->hot_x = s.cur_hotx;
  out->hot_y = s.cur_hoty;
  out->x = s.cur_x;
  out->y = s.cur_y;
  const uint64_t n = uint64_t{s.cur_w} * s.cur_h;
  if (n && n <= (1u << 20)) {
    auto* px = new uint32_t[n];
    for (uint64_t i = 0; i < n; ++i) px[i] = i < s.cur_shape.size() ? s.cur_shape[i] : s.cur_argb;
    out->pixels = px;
  }
  ++g_live_cursors;
  return 0;
}

EXPORT void drmtap_cursor_release(drmtap_ctx*, drmtap_cursor* c) {
  delete[] c->pixels;
  c->pixels = nullptr;
  --g_live_cursors;
}

EXPORT drmtap_ctx* drmtap_open_render(const char* path) {
  if (read_script().open_render_fail) return nullptr;
  auto* c = new drmtap_ctx;
  c->render = true;
  if (path) c->device = path;
  ++g_live_contexts;
  return c;
}

#ifndef FAKE_NO_CONVERT
EXPORT int drmtap_convert_dmabuf(drmtap_ctx*, const drmtap_dmabuf_desc*, drmtap_frame*) { return -EOPNOTSUPP; }
#endif

// For tests in the same process: what is still out (contexts, frames,
// cursors) and how many frames were grabbed.
EXPORT void fake_drmtap_stats(int* contexts, int* frames, int* cursors, int* grabs) {
  *contexts = g_live_contexts;
  *frames = g_live_frames;
  *cursors = g_live_cursors;
  *grabs = g_grabs;
}
