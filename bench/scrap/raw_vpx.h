// libvpx driven directly, set up as the encoder front sets up its encoders:
// the front's configuration (vpxcodec::encoder_cfg) and its real-time speed
// controls. The one set-up of the benches that time libvpx without the
// front, so that their figures follow what the front does.
#pragma once

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrap/common/vpxcodec.h"

namespace benchvpx {

struct RawVpx {
  bool vp9 = true;
  unsigned width = 0, height = 0;
  float quality = 1.0f;
  unsigned threads = 1;
  // A bench's own change to the configuration (a look-ahead, a quantizer
  // range), made before the initialisation.
  std::function<void(vpx_codec_enc_cfg_t&)> adjust;
  // Controls in place of the front's speed controls (earlier settings).
  std::optional<std::vector<std::pair<int, int>>> controls;
};

// Initialises `ctx` as `setup` says and leaves its configuration in `cfg`;
// the failure's text, or nothing.
inline std::optional<std::string> init(const RawVpx& setup, vpx_codec_ctx_t& ctx, vpx_codec_enc_cfg_t& cfg) {
  auto made = scrap::vpxcodec::encoder_cfg(setup.vp9, setup.width, setup.height, setup.quality, setup.threads);
  if (!made) return made.error();
  cfg = *made;
  if (setup.adjust) setup.adjust(cfg);
  vpx_codec_iface_t* iface = setup.vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (vpx_codec_enc_init(&ctx, iface, &cfg, 0) != VPX_CODEC_OK) return std::string("libvpx init failed");
  const auto controls = setup.controls ? *setup.controls
                                       : scrap::vpxcodec::speed_controls(setup.vp9, setup.width, setup.height,
                                                                        setup.threads, setup.quality);
  for (const auto& [id, value] : controls) vpx_codec_control_(&ctx, id, value);
  return std::nullopt;
}

}  // namespace benchvpx
