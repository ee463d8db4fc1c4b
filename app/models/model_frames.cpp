// Frame models (decoded frames, per-display textures), the quality monitor
// and the recording state.
#include <limits>

#include "models/common/debug_print.h"
#include "models/model.h"

namespace app::models {

namespace {

// The frame's size is the peer's display size: the byte count is checked
// without overflow against the bytes really there, and a row must fit the
// conversion's int stride.
bool frameFits(std::span<const std::uint8_t> rgba, std::int32_t w, std::int32_t h) {
  if (w <= 0 || h <= 0) {
    debugPrint("ImageDescriptor.raw failed: invalid size " + std::to_string(w) + "x" + std::to_string(h));
    return false;
  }
  std::size_t bytes = 0;
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  if (w > std::numeric_limits<int>::max() / 4 ||
      __builtin_mul_overflow(stride, static_cast<std::size_t>(h), &bytes) || rgba.size() < bytes) {
    debugPrint("ImageDescriptor.raw failed: " + std::to_string(rgba.size()) + " bytes for " + std::to_string(w) +
               "x" + std::to_string(h));
    return false;
  }
  return true;
}

}  // namespace

// ---- ImageModel --------------------------------------------------------------------

ImageModel::ImageModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {
  if (auto p = parent_.lock()) sessionId_ = p->sessionId();
}

Task<void> ImageModel::onRgba(std::int64_t display, std::span<const std::uint8_t> rgba) {
  auto p = parent_.lock();
  if (!p) co_return;
  Result<void> r;
  try {
    r = co_await decodeAndUpdate(display, rgba);
  } catch (const std::exception& e) {
    r = Err(e.what());
  }
  if (!r) debugPrint("onRgba error: " + r.error());
  // Acknowledged in every case: the core never waits for this view because
  // of a bad frame. The bytes are not touched after this.
  p->ack(display);
}

Task<void> ImageModel::decodeAndUpdate(std::int64_t display, std::span<const std::uint8_t> rgba) {
  auto p = parent_.lock();
  const std::optional<std::string> peer = p ? std::optional<std::string>(p->id()) : std::nullopt;
  std::int32_t w = 0, h = 0;
  if (p) {
    if (auto rect = p->ffiModel().pi().getDisplayRect(display)) {
      // A size beyond what an image can have decodes as unknown (0).
      auto side = [](double v) {
        return (v > 0 && v <= std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(v) : 0;
      };
      w = side(rect->width());
      h = side(rect->height());
    }
  }
  // Into the display's texture, the same conversion and paint as frames the
  // core hands the texture itself; no texture yet (the page is not laid
  // out), no frame.
  FrameImagePtr img;
  TextureBackend* textures = p ? p->textureModel().backend() : nullptr;
  if (frameFits(rgba, w, h) && textures &&
      textures->storeFrame(display, rgba.first(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)), w, h)) {
    img = std::make_shared<FrameImage>(FrameImage{w, h});
  }
  auto q = parent_.lock();
  if (q && peer && q->id() == *peer) {
    (void)co_await update(std::move(img));
  }
  // otherwise the view closed or moved on to another peer: the image goes
}

Task<void> ImageModel::update(FrameImagePtr img) {
  auto p = parent_.lock();
  if (!image_ && img && p) {
    // The first frame after a start (or after the frame was released).
    const std::string peer = p->id();
    (void)co_await p->canvasModel().updateViewStyle();
    (void)co_await p->canvasModel().updateScrollStyle();
    (void)co_await p->canvasModel().initializeEdgeScrollEdgeThickness();
    // The view may have closed or moved to another peer meanwhile.
    if (p->closed() || p->id() != peer) co_return;
    const auto& rect = p->ffiModel().rect();
    p->cursorModel().updateDisplayOrigin(rect ? rect->left : 0.0, rect ? rect->top : 0.0);
  }
  image_ = std::move(img);
  if (image_) notifyListeners();
}

void ImageModel::setUseTextureRender(bool v) {
  useTextureRender_ = v;
  notifyListeners();
}

void ImageModel::updateUserTextureRender() {
  auto p = parent_.lock();
  if (!p) return;
  auto r = p->env().core->mainGetUseTextureRender();
  const bool v = r && *r;
  if (v == useTextureRender_) return;
  useTextureRender_ = v;
  notifyListeners();
}

// ---- TextureModel ------------------------------------------------------------------

TextureControl& TextureModel::ensureControl(std::int64_t display) {
  auto& c = control_[display];
  if (!c) c = std::make_unique<TextureControl>();
  return *c;
}

TextureControl* TextureModel::control(std::int64_t display) {
  auto it = control_.find(display);
  return it == control_.end() ? nullptr : it->second.get();
}

void TextureModel::setTextureType(std::int64_t display, bool isGpu) {
  debugPrint("setTextureType: display=" + std::to_string(display) + ", isGpuTexture=" + (isGpu ? "true" : "false"));
  auto apply = [isGpu](TextureControl& c) {
    c.isGpuTexture = isGpu;
    c.textureID.set(isGpu ? c.gpuTextureId : c.rgbaTextureId);
  };
  apply(ensureControl(display));
  auto p = parent_.lock();
  if (!p || p->ffiModel().pi().isSupportMultiUiSession || !p->env().states) return;
  auto* cur = shared_state::CurrentDisplayState.tryFind(*p->env().states, p->id());
  if (!cur || cur->get() == display) return;
  debugPrint("setTextureType: currentDisplay=" + std::to_string(cur->get()) +
             ", isGpuTexture=" + (isGpu ? "true" : "false"));
  apply(ensureControl(cur->get()));
}

void TextureModel::updateCurrentDisplay(std::int64_t display) {
  auto p = parent_.lock();
  std::vector<std::int64_t> wanted;
  if (display == -1) {
    const auto n = p ? static_cast<std::int64_t>(p->ffiModel().pi().displays.get().size()) : 0;
    for (std::int64_t i = 0; i < n; ++i) wanted.push_back(i);
  } else {
    wanted.push_back(display);
  }
  for (std::int64_t d : wanted) {
    TextureControl& c = ensureControl(d);
    if (backend_ && !pixelbufferTextures_.count(d)) {
      const std::int64_t id = backend_->createPixelbufferTexture(d);
      if (id >= 0) {
        pixelbufferTextures_[d] = id;
        c.rgbaTextureId = id;
        if (!c.isGpuTexture) c.textureID.set(id);
      }
    }
  }
  if (display == -1) return;
  for (auto it = pixelbufferTextures_.begin(); it != pixelbufferTextures_.end();) {
    if (it->first == display) {
      ++it;
      continue;
    }
    if (backend_ && !destroyed_.count(it->second)) backend_->destroyPixelbufferTexture(it->first, it->second, true).detachLogged();
    control_.erase(it->first);
    it = pixelbufferTextures_.erase(it);
  }
}

Task<void> TextureModel::onRemotePageDispose(bool closeSession) {
  auto p = parent_.lock();
  if (!p || !backend_) co_return;
  const auto textures = pixelbufferTextures_;
  for (const auto& [display, id] : textures) {
    if (!destroyed_.insert(id).second) continue;  // destroyed already
    (void)co_await backend_->destroyPixelbufferTexture(display, id, closeSession);
  }
}

// ---- QualityMonitorModel -----------------------------------------------------------

Task<void> QualityMonitorModel::checkShowQualityMonitor(const std::string& sessionId) {
  auto p = parent_.lock();
  if (!p) co_return;
  auto r = co_await p->env().core->sessionGetToggleOption(sessionId, "show-quality-monitor");
  const bool v = r && r->has_value() && **r;
  if (v == show_) co_return;
  show_ = v;
  notifyListeners();
}

void QualityMonitorModel::updateQualityStatus(const Json& evt) {
  if (!evt.is_object()) return;
  struct Field {
    const char* key;
    std::optional<std::string> QualityMonitorData::*field;
  };
  static const Field kFields[] = {{"speed", &QualityMonitorData::speed},
                                  {"fps", &QualityMonitorData::fps},
                                  {"delay", &QualityMonitorData::delay},
                                  {"target_bitrate", &QualityMonitorData::targetBitrate},
                                  {"codec_format", &QualityMonitorData::codecFormat},
                                  {"chroma", &QualityMonitorData::chroma}};
  for (const auto& f : kFields) {
    auto it = evt.find(f.key);
    if (it == evt.end()) continue;
    if (!it->is_string()) return;  // ends the update silently, nobody is told
    const std::string text = it->get<std::string>();
    if (text.empty()) continue;
    if (std::string(f.key) != "fps") {
      data_.*f.field = text;
      continue;
    }
    const Json obj = Json::parse(text, nullptr, false);
    if (!obj.is_object()) return;
    auto p = parent_.lock();
    if (!p) {
      data_.fps.reset();
      continue;
    }
    const PeerInfo& pi = p->ffiModel().pi();
    auto valueText = [&](const std::string& k) -> std::optional<std::string> {
      auto v = obj.find(k);
      if (v == obj.end()) return std::nullopt;
      return v->is_string() ? v->get<std::string>() : v->dump();
    };
    if (pi.currentDisplay == -1) {
      if (obj.empty()) continue;
      std::string joined;
      for (std::int64_t i = 0; i < pi.displaysCount.get(); ++i) {
        if (i) joined += ' ';
        joined += valueText(std::to_string(i)).value_or("0");
      }
      data_.fps = joined;
    } else if (auto v = valueText(std::to_string(pi.currentDisplay))) {
      data_.fps = *v;
    }
  }
  notifyListeners();
}

// ---- RecordingModel ----------------------------------------------------------------

Task<void> RecordingModel::toggle() {
  auto p = parent_.lock();
  if (!p) co_return;
  const std::string sid = p->sessionId();
  const bool on = !start_;
  CoreApi& c = *p->env().core;
  if (on) {
    // Copied: the peer info may be replaced while we wait.
    const std::int64_t current = p->ffiModel().pi().currentDisplay;
    const std::int64_t count = p->ffiModel().pi().displaysCount.get();
    if (current == -1) {
      for (std::int64_t d = 0; d < count; ++d) (void)co_await c.sessionRefresh(sid, d);
    } else {
      (void)co_await c.sessionRefresh(sid, current);
    }
  }
  (void)co_await c.sessionRecordScreen(sid, on);
}

}  // namespace app::models
