#include "scrap/drm/reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vexo_common/log.h"
#include "vexo_common/password_security.h"

namespace scrap::drm {

using vexo_common::Err;
using vexo_common::ErrorKind;
namespace fs = std::filesystem;

std::optional<fs::path> drm_path_under_dev_dri(const fs::path& path, const fs::path& dev_dri) {
  std::error_code ec;
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path root = fs::weakly_canonical(dev_dri, ec);
  if (ec) root = dev_dri;
  const fs::path parent = canon.parent_path();
  auto p = parent.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == parent.end() || *p != *r) return std::nullopt;
  }
  return canon;
}

std::string c_name_to_string(std::span<const char> field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return vexo_common::password_security::utf8_lossy(std::string_view(field.data(), end - field.begin()));
}

namespace {

struct Box {
  int32_t min_x, max_x, min_y, max_y;
};

struct Symmetry {
  uint64_t matches = 0;
  uint64_t unions = 0;
  void add(bool p, bool q) {
    matches += p && q;
    unions += p || q;
  }
  bool asymmetric() const { return unions > 0 && matches * 100 < unions * 88; }
};

}  // namespace

std::pair<int32_t, int32_t> infer_cursor_hotspot(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  const auto opaque_at = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const uint64_t off = (static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)) * 4 + 3;
    return off < rgba.size() && rgba[off] >= 128;
  };
  bool any = false;
  Box b{0, 0, 0, 0};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      if (!opaque_at(x, y)) continue;
      const auto xi = static_cast<int32_t>(x), yi = static_cast<int32_t>(y);
      if (!any) b = {xi, xi, yi, yi};
      b.min_x = std::min(b.min_x, xi);
      b.max_x = std::max(b.max_x, xi);
      b.min_y = std::min(b.min_y, yi);
      b.max_y = std::max(b.max_y, yi);
      any = true;
    }
  if (!any) return {0, 0};
  const int64_t w = b.max_x - b.min_x + 1, h = b.max_y - b.min_y + 1;
  const int32_t cx = (b.min_x + b.max_x) / 2, cy = (b.min_y + b.max_y) / 2;
  if (w > 2 * h || h > 2 * w) return {cx, cy};

  const auto in_box = [&](int64_t x, int64_t y) {
    return x >= b.min_x && x <= b.max_x && y >= b.min_y && y <= b.max_y && opaque_at(x, y);
  };
  Symmetry point, lr, tb;
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  for (int64_t y = b.min_y; y <= b.max_y; ++y)
    for (int64_t x = b.min_x; x <= b.max_x; ++x) {
      const bool p = in_box(x, y);
      const int64_t mx = b.min_x + b.max_x - x, my = b.min_y + b.max_y - y;
      point.add(p, in_box(mx, my));
      lr.add(p, in_box(mx, y));
      tb.add(p, in_box(x, my));
      if (!p) continue;
      const bool is_left = x - b.min_x < w / 2;
      if (is_left) ++left;
      else if (b.max_x - x < w / 2) ++right;
      const bool is_top = y - b.min_y < h / 2;
      if (is_top) ++top;
      else if (b.max_y - y < h / 2) ++bottom;
    }
  if (!point.asymmetric()) return {cx, cy};

  const int64_t s = std::max(w, h);
  const auto diagonal_symmetric = [&](int64_t ox, int64_t oy) {
    Symmetry tr, anti;
    for (int64_t r = 0; r < s; ++r)
      for (int64_t c = 0; c < s; ++c) {
        const bool p = in_box(ox + c, oy + r);
        tr.add(p, in_box(ox + r, oy + c));
        anti.add(p, in_box(ox + (s - 1 - r), oy + (s - 1 - c)));
      }
    return !tr.asymmetric() || !anti.asymmetric();
  };
  const bool diagonal =
      diagonal_symmetric(b.min_x, b.min_y) || diagonal_symmetric(b.max_x - s + 1, b.max_y - s + 1);

  int32_t x = cx, y = cy;
  if (lr.asymmetric()) {
    if (tb.asymmetric() && !diagonal) return {b.min_x, b.min_y};
    x = right > left ? b.max_x : b.min_x;
  }
  if (tb.asymmetric()) y = bottom > top ? b.max_y : b.min_y;
  return {x, y};
}

// ---- DrmReader ------------------------------------------------------------------------

std::optional<DrmReader> DrmReader::open(const Drmtap& api, const std::optional<std::string>& path, uint32_t crtc,
                                         const fs::path& dev_dri) {
  if (!api.loaded()) return std::nullopt;
  std::string device;
  if (path) {
    auto canon = drm_path_under_dev_dri(*path, dev_dri);
    if (!canon) {
      NV_WARN(LOG_TARGET_DRMTAP, "DRM device {} is not under {}; refusing to open", *path, dev_dri.string());
      return std::nullopt;
    }
    device = canon->string();
    if (device.find('\0') != std::string::npos) return std::nullopt;
  }
  drmtap_config config{};
  config.device_path = path ? device.c_str() : nullptr;
  config.crtc_id = crtc;
  drmtap_ctx* ctx = api.open(&config);
  if (!ctx) {
    NV_INFO(LOG_TARGET_DRMTAP, "drmtap_open failed; DRM capture unavailable");
    return std::nullopt;
  }
  return DrmReader(api, ctx);
}

std::optional<DrmReader> DrmReader::open(const std::optional<std::string>& path, uint32_t crtc) {
  load_drmtap();
  return open(DRMTAP(), path, crtc);
}

DrmReader::DrmReader(DrmReader&& o) noexcept
    : api_(o.api_),
      handle_(std::exchange(o.handle_, nullptr)),
      rotation_(o.rotation_),
      provenance_(o.provenance_),
      buffer_(std::move(o.buffer_)) {}

DrmReader& DrmReader::operator=(DrmReader&& o) noexcept {
  if (this != &o) {
    if (handle_) api_->close(handle_);
    api_ = o.api_;
    handle_ = std::exchange(o.handle_, nullptr);
    rotation_ = o.rotation_;
    provenance_ = o.provenance_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

DrmReader::~DrmReader() {
  if (handle_) api_->close(handle_);
}

std::optional<uint32_t> DrmReader::read_rotation() {
  if (!api_->plane_rotation) return std::nullopt;
  uint32_t value = 0;
  const int r = api_->plane_rotation(handle_, &value);
  if (r == 0) return value;
  if (r == -EOPNOTSUPP) return 1u;
  return std::nullopt;
}

vexo_common::Result<DrmDescriptor> DrmReader::grab_desc() {
  DrmDescriptor out;
  drmtap_frame frame{};
  const int r = api_->grab_desc(handle_, &out.desc, &frame);
  if (r < 0) {
    const int e = -r;
    if (e == EINTR || e == EAGAIN || e == EBUSY) return Err(ErrorKind::WouldBlock, "drmtap_grab_desc: busy", e);
    if (e == EOPNOTSUPP)
      return Err(ErrorKind::Unsupported, "drmtap_grab_desc: no transferable dma-buf (ENOTSUP)", e);
    return Err(ErrorKind::Other, fmt::format("drmtap_grab_desc failed: errno {}", e), e);
  }
  rotation_ = read_rotation();
  const int fd = out.desc.fd >= 0 ? out.desc.fd : frame.fd;
  auto fail = [&](std::string text) {
    api_->frame_release(handle_, &frame);
    return Err(ErrorKind::Other, std::move(text));
  };
  if (fd < 0) {
    api_->frame_release(handle_, &frame);
    return Err(ErrorKind::WouldBlock, "drmtap_grab_desc: no buffer descriptor");
  }
  const auto& d = out.desc;
  if (d.width < 1 || d.width > kMaxScanoutSide || d.height < 1 || d.height > kMaxScanoutSide)
    return fail(fmt::format("DRM scanout geometry {}x{} out of range", d.width, d.height));
  const uint32_t n = d.num_planes == 0 ? 1 : d.num_planes;
  if (n > kMaxPlanes) return fail(fmt::format("DRM scanout num_planes {} out of range (1..=4)", d.num_planes));
  for (uint32_t i = 0; i < n; ++i) {
    // Offsets and pitches are 32-bit, so the 64-bit sum cannot overflow.
    const uint64_t end = uint64_t{d.offsets[i]} + uint64_t{d.pitches[i]} * d.height;
    if (end > kMaxPlaneEnd)
      return fail(fmt::format("DRM scanout plane {} out of range (offset {} pitch {} over {} rows -> Some({}), cap {})",
                              i, d.offsets[i], d.pitches[i], d.height, end, kMaxPlaneEnd));
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const int e = errno;
    api_->frame_release(handle_, &frame);
    return Err(ErrorKind::Other, std::strerror(e), e);
  }
  api_->frame_release(handle_, &frame);
  out.fd.reset(dup);
  out.desc.fd = -1;
  out.desc.num_planes = n;
  return out;
}

std::optional<DrmCursorImage> DrmReader::cursor() {
  drmtap_cursor c{};
  if (api_->get_cursor(handle_, &c) != 0) return std::nullopt;
  struct Release {
    const Drmtap* api;
    drmtap_ctx* h;
    drmtap_cursor* c;
    ~Release() { api->cursor_release(h, c); }
  } release{api_, handle_, &c};

  DrmCursorImage img;
  if (!c.visible) {
    img.rgba.assign(4, 0);
    img.width = img.height = 1;
    img.id = kHiddenCursorId;
    return img;
  }
  if (!c.pixels || c.width == 0 || c.height == 0 || uint64_t{c.width} * c.height > kMaxCursorPixels)
    return std::nullopt;
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = 0x14650FB0739D0383ull;
  const size_t count = size_t{c.width} * c.height;
  img.rgba.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t px = c.pixels[i];
    img.rgba[i * 4 + 0] = static_cast<uint8_t>(px >> 16);
    img.rgba[i * 4 + 1] = static_cast<uint8_t>(px >> 8);
    img.rgba[i * 4 + 2] = static_cast<uint8_t>(px);
    img.rgba[i * 4 + 3] = static_cast<uint8_t>(px >> 24);
    h = (h ^ px) * kPrime;
  }
  const bool measured = c.hot_x != 0 || c.hot_y != 0;
  uint8_t state = 0;
  int valid = 0;
  if (api_->cursor_hotspot_valid && api_->cursor_hotspot_valid(&c, &valid) == 0) state = valid ? 2 : 1;
  if (state != provenance_) {
    provenance_ = state;
    if (state == 0)
      NV_INFO(LOG_TARGET_DRMTAP,
              "drm: cursor hotspot provenance: unavailable (libdrmtap older than 0.5.6, or a pre-0.5.6 privileged "
              "helper); falling back to the coordinate heuristic, which says hot_measured={}",
              measured);
    else if (state == 1)
      NV_INFO(LOG_TARGET_DRMTAP,
              "drm: cursor hotspot provenance: the plane exposes no HOTSPOT_X/Y, inferring the hotspot from the bitmap");
    else
      NV_INFO(LOG_TARGET_DRMTAP, "drm: cursor hotspot provenance: the driver published HOTSPOT_X/Y, using its value");
  }
  const bool from_library = state == 2 || (state == 0 && measured);
  if (from_library) {
    img.hotx = c.hot_x;
    img.hoty = c.hot_y;
  } else {
    std::tie(img.hotx, img.hoty) = infer_cursor_hotspot(img.rgba, c.width, c.height);
  }
  img.hot_measured = from_library;
  img.width = c.width;
  img.height = c.height;
  img.x = c.x;
  img.y = c.y;
  for (uint64_t v : {uint64_t{c.width}, uint64_t{c.height}, uint64_t(uint32_t(img.hotx)), uint64_t(uint32_t(img.hoty)),
                     uint64_t{from_library ? 1u : 0u}})
    h = (h ^ v) * kPrime;
  img.id = h;
  return img;
}

// ---- DrmRenderContext -----------------------------------------------------------------

std::optional<DrmRenderContext> DrmRenderContext::open(const Drmtap& api, const std::optional<std::string>& path,
                                                       const fs::path& dev_dri) {
  if (!api.loaded()) return std::nullopt;
  std::optional<std::string> pass;
  if (path) {
    if (auto canon = drm_path_under_dev_dri(*path, dev_dri))
      pass = canon->string();
    else
      NV_WARN(LOG_TARGET_DRMTAP, "drm: render node {} is not under {}; auto-selecting", *path, dev_dri.string());
  }
  drmtap_ctx* ctx = api.open_render(pass ? pass->c_str() : nullptr);
  if (!ctx) {
    NV_INFO(LOG_TARGET_DRMTAP, "drmtap_open_render({}) failed; no usable DRM render node",
            pass ? "\"" + *pass + "\"" : std::string("NULL"));
    return std::nullopt;
  }
  if (pass)
    NV_INFO(LOG_TARGET_DRMTAP, "drm: opened unprivileged convert context on the exporting GPU ({})", *pass);
  else
    NV_INFO(LOG_TARGET_DRMTAP, "drm: opened unprivileged render-node convert context (auto-selected)");
  return DrmRenderContext(api, ctx);
}

std::optional<DrmRenderContext> DrmRenderContext::open(const std::optional<std::string>& path) {
  load_drmtap();
  return open(DRMTAP(), path);
}

DrmRenderContext::DrmRenderContext(DrmRenderContext&& o) noexcept
    : api_(o.api_), handle_(std::exchange(o.handle_, nullptr)) {}
DrmRenderContext& DrmRenderContext::operator=(DrmRenderContext&& o) noexcept {
  if (this != &o) {
    if (handle_) api_->close(handle_);
    api_ = o.api_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
DrmRenderContext::~DrmRenderContext() {
  if (handle_) api_->close(handle_);
}

}  // namespace scrap::drm
