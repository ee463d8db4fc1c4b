// DMA-BUF descriptors checked and converted through a render context whose
// library entry points the test scripts: the descriptor refusals come before
// the library is called, and what the conversion produced is checked.
#include "server/backends/drm_capturer/convert.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

namespace drm = server::drm_capturer;
using scrap::drm::drmtap_ctx;
using scrap::drm::drmtap_dmabuf_desc;
using scrap::drm::drmtap_frame;

struct Script {
  int rc = 0;
  std::uint32_t width = 4, height = 2, stride = 16, format = 0x34325258;  // XR24
  bool null_data = false;
  int calls = 0;
  drmtap_dmabuf_desc seen{};
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(16 * 2, 0xAB);
};
Script* g_script = nullptr;

int fake_convert(drmtap_ctx*, const drmtap_dmabuf_desc* in, drmtap_frame* out) {
  ++g_script->calls;
  g_script->seen = *in;
  if (g_script->rc) return g_script->rc;
  g_script->pixels.resize(std::size_t(g_script->stride) * g_script->height, 0xAB);
  out->data = g_script->null_data ? nullptr : g_script->pixels.data();
  out->width = g_script->width;
  out->height = g_script->height;
  out->stride = g_script->stride;
  out->format = g_script->format;
  return 0;
}
drmtap_ctx* fake_open_render(const char*) { return reinterpret_cast<drmtap_ctx*>(0x1); }
void fake_close(drmtap_ctx*) {}

scrap::drm::Drmtap fake_api() {
  scrap::drm::Drmtap api;
  api.handle = reinterpret_cast<void*>(0x1);
  api.open_render = fake_open_render;
  api.convert_dmabuf = fake_convert;
  api.close = fake_close;
  return api;
}

ipc::DmabufDesc desc(std::uint32_t w = 4, std::uint32_t h = 2) {
  ipc::DmabufDesc d;
  d.width = w;
  d.height = h;
  d.num_planes = 1;
  d.pitches = {w * 4, 0, 0, 0};
  d.has_fd = true;
  return d;
}

TEST(DrmConvert, DescriptorsAreCheckedBeforeTheLibrarySeesThem) {
  const auto api = fake_api();
  auto ctx = scrap::drm::DrmRenderContext::open(api, std::nullopt);
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    ipc::DmabufDesc d;
    const char* error;  // null: passed to the library
  };
  auto zero_planes = desc();
  zero_planes.num_planes = 0;
  auto five = desc();
  five.num_planes = 5;
  auto edge = desc(16384, 1);
  edge.pitches[0] = 268435456 - 16;
  edge.offsets[0] = 16;
  auto over = edge;
  over.offsets[0] = 17;
  const std::vector<Case> cases = {
      {"zero planes read as one", zero_planes, nullptr},
      {"five planes", five, "drm: refusing a dma-buf descriptor with num_planes 5 (1..=4)"},
      {"width 16384", desc(16384, 2), nullptr},
      {"width 16385", desc(16385, 2), "drm: refusing a dma-buf descriptor with geometry 16385x2"},
      {"width 0", desc(0, 2), "drm: refusing a dma-buf descriptor with geometry 0x2"},
      {"a plane ending at 256 MiB", edge, nullptr},
      {"one byte more", over,
       "drm: refusing dma-buf plane 0 (offset 17 pitch 268435440 over 1 rows -> Some(268435457), cap 268435456)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    g_script = &s;
    std::vector<std::uint8_t> dst;
    auto r = drm::convert_dmabuf_frame(c.d, 7, *ctx, dst);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.err().kind, vexo_common::ErrorKind::InvalidData);
      EXPECT_EQ(s.calls, 0);
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(s.calls, 1);
      EXPECT_EQ(s.seen.fd, 7);
      EXPECT_EQ(s.seen.num_planes, c.d.num_planes == 0 ? 1u : c.d.num_planes);
    }
  }
}

TEST(DrmConvert, WhatTheConversionProducedIsChecked) {
  const auto api = fake_api();
  auto ctx = scrap::drm::DrmRenderContext::open(api, std::nullopt);
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    void (*setup)(Script&);
    const char* error;  // null: converted (or nothing, for busy)
    std::optional<scrap::Pixfmt> pixfmt;
  };
  const std::vector<Case> cases = {
      {"XR24", [](Script&) {}, nullptr, scrap::Pixfmt::BGRA},
      {"XB24", [](Script& s) { s.format = 0x34324258; }, nullptr, scrap::Pixfmt::RGBA},
      {"fourcc 0", [](Script& s) { s.format = 0; }, nullptr, scrap::Pixfmt::BGRA},
      {"NV12", [](Script& s) { s.format = 0x3231564e; },
       "drmtap_convert_dmabuf produced an unsupported output fourcc 0x3231564e", std::nullopt},
      {"busy", [](Script& s) { s.rc = -EBUSY; }, nullptr, std::nullopt},
      {"interrupted", [](Script& s) { s.rc = -EINTR; }, nullptr, std::nullopt},
      {"another errno", [](Script& s) { s.rc = -EINVAL; }, "drmtap_convert_dmabuf failed: errno 22", std::nullopt},
      {"no pixels", [](Script& s) { s.null_data = true; }, "drmtap_convert_dmabuf produced an empty frame",
       std::nullopt},
      {"stride exactly width x 4", [](Script& s) { s.stride = 16; }, nullptr, scrap::Pixfmt::BGRA},
      {"stride one byte short", [](Script& s) { s.stride = 15; },
       "drmtap_convert_dmabuf bad geometry 4x2 stride 15 fourcc 0x34325258", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    c.setup(s);
    g_script = &s;
    std::vector<std::uint8_t> dst(3, 1);
    auto r = drm::convert_dmabuf_frame(desc(), -1, *ctx, dst);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.err().kind, vexo_common::ErrorKind::Other);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    if (!c.pixfmt) {
      EXPECT_FALSE(*r) << "no frame this time, and no error";
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->pixfmt, *c.pixfmt);
    EXPECT_EQ(dst, std::vector<std::uint8_t>(32, 0xAB));
  }
}

}  // namespace
