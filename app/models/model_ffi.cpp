// The per-session container: start, stream items, first frame, close.
#include <glib.h>

#include "models/common/debug_print.h"
#include "models/model.h"

namespace app::models {

namespace {

SessionUi& defaultUi() {
  static NoSessionUi ui;
  return ui;
}

std::string newSessionId() {
  gchar* s = g_uuid_string_random();
  std::string out(s);
  g_free(s);
  return out;
}

}  // namespace

std::int32_t connTypeNumber(ConnType t) {
  switch (t) {
    case ConnType::defaultConn: return 0;
    case ConnType::fileTransfer: return 1;
    case ConnType::portForward: return 2;
    case ConnType::rdp: return 3;
    case ConnType::viewCamera: return 4;
    case ConnType::terminal: return 5;
  }
  return 0;
}

FFI::FFI(const SessionEnv& env, std::string sessionId) : env_(env), sessionId_(std::move(sessionId)) {}

FFI::~FFI() = default;

std::shared_ptr<FFI> FFI::create(const SessionEnv& env, std::optional<std::string> sessionId) {
  std::shared_ptr<FFI> f(new FFI(env, sessionId ? *sessionId : newSessionId()));
  f->init();
  return f;
}

void FFI::init() {
  // The session id is set before the models that read it are made.
  const std::weak_ptr<FFI> self = weak_from_this();
  imageModel_ = std::make_unique<ImageModel>(self);
  ffiModel_ = std::make_unique<FfiModel>(self);
  cursorModel_ = std::make_unique<CursorModel>(self);
  canvasModel_ = std::make_unique<CanvasModel>(self);
  qualityMonitorModel_ = std::make_unique<QualityMonitorModel>(self);
  recordingModel_ = std::make_unique<RecordingModel>(self);
  elevationModel_ = std::make_unique<ElevationModel>();
  textureModel_ = std::make_unique<TextureModel>(self);
}

SessionUi& FFI::ui() const { return env_.ui ? *env_.ui : defaultUi(); }

void FFI::start(const std::string& peerId, const StartArgs& a) {
  closed_ = false;
  firstItemServed_ = false;
  tabWindowId_ = a.tabWindowId;
  display_ = a.display;
  if (a.isFileTransfer) {
    connType_ = ConnType::fileTransfer;
  } else if (a.isViewCamera) {
    connType_ = ConnType::viewCamera;
  } else if (a.isPortForward) {
    connType_ = a.isRdp ? ConnType::rdp : ConnType::portForward;
  } else if (a.isTerminal) {
    connType_ = ConnType::terminal;
  } else {
    connType_ = ConnType::defaultConn;
    canvasModel_->id = peerId;
    cursorModel_->peerId = peerId;
  }

  CoreApi& core = *env_.core;
  if (!a.tabWindowId) {
    auto r = core.sessionAddSync(sessionId_, peerId, a.isFileTransfer, a.isViewCamera, a.isPortForward, a.isRdp,
                                 a.isTerminal, a.switchUuid.value_or(""), a.forceRelay.value_or(false),
                                 a.password.value_or(""), a.isSharedPassword.value_or(false), a.connToken,
                                 a.loginMethod.value_or(""));
    coreAnswer("session_add_sync", std::move(r));
  } else if (a.display) {
    if (!a.displays) {
      debugPrint("Unreachable, failed to add existed session to " + peerId +
                 ", the displays is null while display is " + std::to_string(*a.display));
      return;
    }
    auto r = core.sessionAddExistedSync(peerId, sessionId_, *a.displays, a.isViewCamera);
    const std::string failure = r ? *r : r.error();
    if (!failure.empty()) {
      debugPrint("Unreachable, failed to add existed session to " + peerId + ", " + failure);
      return;
    }
    ffiModel_->pi().currentDisplay = *a.display;
  }

  if (connType_ == ConnType::defaultConn || connType_ == ConnType::viewCamera) {
    textureModel_->updateCurrentDisplay(a.display.value_or(0));
  }
  if (input_) input_->updateTrackpadSpeed().detachLogged();

  std::optional<std::vector<std::int32_t>> displays;
  if (a.tabWindowId && a.display && a.displays) displays = a.displays;
  handler_ = ffiModel_->startEventListener(sessionId_, peerId);
  imageModel_->updateUserTextureRender();
  auto gpu = core.mainHasGpuTextureRender();
  gpuTextureRender_ = gpu && *gpu;
  const std::weak_ptr<FFI> weak = weak_from_this();
  stream_ = startSessionStream(core, sessionId_, peerId, displays, [weak](generated_bridge::EventToUI item) {
    if (auto self = weak.lock()) self->onStreamItem(std::move(item));
  });
  id_ = peerId;
}

void FFI::ack(std::int64_t display) {
  coreAnswer("session_next_rgba", env_.core->sessionNextRgba(sessionId_, static_cast<std::uint64_t>(display)));
  ++framesAcked_;
}

void FFI::onStreamItem(generated_bridge::EventToUI item) {
  namespace item_kind = generated_bridge::event_to_ui;
  if (closed_) return;
  if (tabWindowId_ && !firstItemServed_) {
    const std::weak_ptr<FFI> weak = weak_from_this();
    const std::string peerId = id_;
    const std::int64_t windowId = *tabWindowId_;
    const bool closeArg = !display_.has_value();
    env_.sched->schedule(Millis(0), [weak, peerId, windowId, closeArg] {
      if (auto self = weak.lock()) self->restoreCachedData(peerId, windowId, closeArg).detachLogged();
    });
  }
  firstItemServed_ = true;

  if (auto* ev = std::get_if<item_kind::Event>(&item)) {
    if (ev->text == "close") {
      closed_ = true;
      debugPrint("Exit session event loop");
      return;
    }
    Json map;
    try {
      map = Json::parse(ev->text);
      if (!map.is_object()) throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
      debugPrint(std::string("json.decode fail1(): ") + e.what() + ", " + ev->text);
      return;
    }
    // An event can carry tens of MiB (a folder's listing): its text goes
    // once it is read.
    std::string().swap(ev->text);
    if (handler_) handler_(map).detachLogged();
  } else if (auto* rgba = std::get_if<item_kind::Rgba>(&item)) {
    const auto display = static_cast<std::int64_t>(rgba->display);
    auto size = env_.core->sessionGetRgbaSize(sessionId_, rgba->display);
    if (!size || *size == 0) {
      debugPrint("frame of display " + std::to_string(display) + " has no bytes" + (size ? "" : ": " + size.error()));
      ack(display);
      return;
    }
    auto bytes =
        env_.frames ? env_.frames->getRgba(sessionId_, display, static_cast<std::size_t>(*size)) : std::nullopt;
    if (!bytes) {
      debugPrint("frame of display " + std::to_string(display) + " is gone");
      ack(display);
      return;
    }
    onEvent2UIRgba().detachLogged();
    imageModel_->onRgba(display, *bytes).detachLogged();
  } else if (auto* tex = std::get_if<item_kind::Texture>(&item)) {
    const auto display = static_cast<std::int64_t>(tex->display);
    debugPrint("EventToUI_Texture display:" + std::to_string(display) +
               ", gpuTexture:" + (tex->gpu_texture ? "true" : "false"));
    if (!tex->gpu_texture || gpuTextureRender_) {
      textureModel_->setTextureType(display, tex->gpu_texture);
      onEvent2UIRgba().detachLogged();
    } else {
      debugPrint("the gpuTexture is not supported.");
    }
  } else if (auto* cur = std::get_if<item_kind::Cursor>(&item)) {
    ffiModel_->handleCursorData(cur->id, cur->shape.hotx, cur->shape.hoty, cur->shape.width, cur->shape.height,
                                std::move(cur->shape.rgba))
        .detachLogged();
  }
}

Task<void> FFI::onEvent2UIRgba() {
  auto self = shared_from_this();
  FfiModel& m = *ffiModel_;
  if (m.waitForImageDialogShow.get()) {
    m.waitForImageDialogShow.set(false);
    m.waitForImageTimer_.cancel();
    ui().dismissDialog(sessionId_ + "-waiting-for-image");
  }
  std::string failure;
  if (m.waitForFirstImage.get()) {
    m.onFirstImage();
    auto r = co_await canvasModel_->updateViewStyle();
    if (r) r = co_await canvasModel_->updateScrollStyle();
    if (r) r = co_await canvasModel_->initializeEdgeScrollEdgeThickness();
    if (r && !closed_) {
      const std::string peer = id_;
      auto callbacks = imageModel_->callbacksOnFirstImage();
      for (auto& cb : callbacks) {
        try {
          cb(peer);
        } catch (const std::exception& e) {
          r = Err(e.what());
          break;
        }
      }
    }
    if (!r) failure = r.error();
  }
  applyPendingMonitorRestore();
  if (!failure.empty()) throw std::runtime_error(failure);
}

void FFI::applyPendingMonitorRestore() {
  auto display = ffiModel_->takePendingRestore();
  if (!display || closed_) return;
  const auto count = static_cast<std::int64_t>(ffiModel_->pi().displays.get().size());
  if (*display == -1) {
    if (count == 0) return;
  } else if (*display < 0 || *display >= count) {
    return;
  }
  ui().openMonitorInTheSameTab(*display);
}

Task<void> FFI::restoreCachedData(std::string peerId, std::int64_t tabWindowId, bool closeArg) {
  auto self = shared_from_this();
  const Json arg = {{"id", peerId}, {"close", closeArg}};
  auto answer = co_await ui().requestCachedSessionData(tabWindowId, arg.dump());
  if (!answer || !*answer) {
    debugPrint("Unreachable, the cached data is empty.");
    co_return;
  }
  auto data = CachedPeerData::fromString(**answer);
  if (!data) {
    debugPrint("Unreachable, the cached data cannot be decoded.");
    co_return;
  }
  ffiModel_->setPermissions(*data->permissions);
  (void)co_await ffiModel_->handleCachedPeerData(*data, peerId);
  // Copied: the peer info may be replaced while we wait.
  const std::int64_t current = ffiModel_->pi().currentDisplay;
  const std::int64_t count = ffiModel_->pi().displaysCount.get();
  if (current == -1) {
    for (std::int64_t d = 0; d < count; ++d)
      (void)co_await env_.core->sessionRefresh(sessionId_, static_cast<std::uint64_t>(d));
  } else {
    (void)co_await env_.core->sessionRefresh(sessionId_, static_cast<std::uint64_t>(current));
  }
  (void)co_await env_.core->sessionRequestNewDisplayInitMsgs(sessionId_,
                                                       static_cast<std::uint64_t>(current < 0 ? 0 : current));
}

Task<void> FFI::close(bool closeSession) {
  auto self = shared_from_this();
  closed_ = true;
  if (imageModel_->image()) {
    const PeerInfo& pi = ffiModel_->pi();
    CursorModel& c = *cursorModel_;
    (void)co_await canvasModel_->storeCanvas(pi.currentDisplay, c.x() - c.displayOriginX(), c.y() - c.displayOriginY());
  }
  imageModel_->clearCallbacksOnFirstImage();
  imageModel_->disposeImage();
  cursorModel_->clear();
  ffiModel_->clear();
  canvasModel_->clear();
  if (input_) {
    input_->resetModifiers();
    input_->disposeRelativeMouseMode();
    input_->disposeSideButtonTracking();
  }
  stream_.reset();
  if (closeSession) {
    coreAnswer("session_close", co_await env_.core->sessionClose(sessionId_));
  }
  debugPrint("model " + id_ + " closed");
  id_.clear();
}

std::shared_ptr<FFI> initGlobalFFI(const SessionEnv& env) {
  debugPrint("_globalFFI init");
  SessionEnv e = env;
  e.isSessionWindow = false;
  auto f = FFI::create(e);
  debugPrint("_globalFFI init end");
  return f;
}

}  // namespace app::models
