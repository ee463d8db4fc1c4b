#include "pages/remote_page.h"
#include "pages/remote_input_controllers.h"
#include "widgets/gdk_key_event.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gdkmm/cursor.h>
#include <gtkmm/cssprovider.h>
#include <gdkmm/window.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "models/common/debug_print.h"
#include "widgets/dialog.h"
#include "widgets/opaque_cover.h"
#include "widgets/remote_toolbar_dialogs.h"
#include "host/pixel_texture.h"
#include "host/pixels.h"
#include "host/services.h"
#include "models/bridge_call.h"
#include "models/wayland_keyboard_prompt.h"

namespace app::desktop {

using models::KeyEvent;
namespace lk = models::logical_key;

// ---- the session as the input model reads it ----------------------------------------------

class RemotePage::Session final : public models::InputSession {
 public:
  Session(std::weak_ptr<models::FFI> ffi, RemotePageEnv env) : ffi_(std::move(ffi)), env_(env) {}

  bool alive() const override { return !ffi_.expired(); }
  bool closed() const override {
    auto f = ffi_.lock();
    return !f || f->closed();
  }
  std::string peerId() const override {
    auto f = ffi_.lock();
    return f ? f->id() : "";
  }
  bool isCamera() const override {
    auto f = ffi_.lock();
    return f && f->connType() == models::ConnType::viewCamera;
  }
  bool keyboardPerm() const override {
    auto f = ffi_.lock();
    return f && f->ffiModel().keyboard();
  }
  bool isViewOnly() const override {
    auto f = ffi_.lock();
    return f && f->ffiModel().viewOnly();
  }
  bool showMyCursor() const override {
    auto f = ffi_.lock();
    return f && f->ffiModel().showMyCursor();
  }
  std::string peerPlatform() const override {
    auto f = ffi_.lock();
    return f ? f->ffiModel().pi().platform : "";
  }
  std::optional<models::Rect> displayRect() const override {
    auto f = ffi_.lock();
    if (!f) return std::nullopt;
    return f->ffiModel().rect();
  }
  models::CanvasCoords canvas() const override {
    models::CanvasCoords c;
    auto f = ffi_.lock();
    if (!f) return c;
    auto& m = f->canvasModel();
    c.x = m.x();
    c.y = m.y();
    c.scale = m.scale();
    c.scrollX = m.scrollX();
    c.scrollY = m.scrollY();
    c.scrollStyle = m.scrollStyle();
    c.size = {m.viewWidth(), m.viewHeight()};
    return c;
  }
  models::WindowFrameState frameState() const override {
    if (!env_.stateGlobal) return {};
    return {env_.stateGlobal->fullscreen().get(), env_.stateGlobal->isMaximized().get()};
  }
  // Scroll-auto movement: the point under the pointer sits at the same
  // fraction of the image as the pointer sits in the view.
  void moveDesktopMouse(double x, double y) override {
    auto f = ffi_.lock();
    if (!f) return;
    auto& m = f->canvasModel();
    const double vw = m.viewWidth(), vh = m.viewHeight();
    if (vw <= 0 || vh <= 0) return;
    const double sw = m.getDisplayWidth() * m.scale(), sh = m.getDisplayHeight() * m.scale();
    const double dx = sw > vw ? std::trunc(x - sw * (x / vw) - m.x()) : 0;
    const double dy = sh > vh ? std::trunc(y - sh * (y / vh) - m.y()) : 0;
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
      // The offsets stay; the line says what made the step fail.
      const auto n = [](double v) { return std::to_string(v); };
      debugPrint("(x,y) (" + n(x) + "," + n(y) + "), (_x,_y) (" + n(m.x()) + "," + n(m.y()) + "), _scale " +
                 n(m.scale()) + ", display size (" + n(m.getDisplayWidth()) + "," + n(m.getDisplayHeight()) +
                 "), size Size(" + n(vw) + ", " + n(vh) + "), , the offset is not a finite number");
      return;
    }
    if (dx == 0 && dy == 0) return;
    if (m.scrollStyle() == models::ScrollStyle::scrollauto) {
      m.update(m.x() + dx, m.y() + dy, m.scale());
    } else {
      // Without scroll bars of its own the view follows the pointer here
      // too, through the scroll position that the pointer mapping reads.
      m.performEdgeScroll(-dx, -dy);
    }
  }
  void edgeScrollMouse(double x, double y) override {
    if (auto f = ffi_.lock()) f->canvasModel().edgeScrollMouse(x, y).detachLogged();
  }
  void updateLocalCursor() override {
    auto f = ffi_.lock();
    if (!f || f->ffiModel().viewOnly() || !f->ffiModel().keyboard()) return;
    f->canvasModel().activateLocalCursor();
  }
  models::LockState lockState() const override {
    GdkKeymap* km = gdk_keymap_get_for_display(gdk_display_get_default());
    if (!km) return {};
    return {gdk_keymap_get_caps_lock_state(km) != FALSE, gdk_keymap_get_num_lock_state(km) != FALSE,
            gdk_keymap_get_scroll_lock_state(km) != FALSE};
  }
  std::optional<std::int64_t> peerCursorMovedAtMs() const override {
    auto f = ffi_.lock();
    if (f && f->cursorModel().isPeerControlProtected()) return env_.sched->monotonic_ms();
    return std::nullopt;
  }
  bool localHasControl() const override {
    auto f = ffi_.lock();
    return !f || f->cursorModel().gotMouseControl();
  }
  void setLocalHasControl(bool v) override {
    if (auto f = ffi_.lock()) f->cursorModel().setGotMouseControl(v);
  }

 private:
  std::weak_ptr<models::FFI> ffi_;
  RemotePageEnv env_;
};

// ---- the input model as the session models use it -------------------------------------------

class RemotePage::Hooks final : public models::InputHooks {
 public:
  Hooks(std::shared_ptr<models::InputModel> input, std::shared_ptr<Session> session, models::StateGlobal* state)
      : input_(std::move(input)), session_(std::move(session)), state_(state) {}
  bool relativeMouseMode() const override { return input_->relativeMouseMode().get(); }
  void setRelativeMouseMode(bool v) override { input_->setRelativeMouseMode(v); }
  void exitRelativeMouseModeWithKeyRelease() override { input_->exitRelativeMouseModeWithKeyRelease(); }
  void resetModifiers() override { input_->resetModifiers(); }
  void disposeSideButtonTracking() override { input_->disposeSideButtonTracking(); }
  Task<void> moveMouse(double x, double y) override {
    input_->moveMouse(x, y);
    return Task<void>::ready({});
  }
  Task<void> updateKeyboardMode() override { return input_->updateKeyboardMode(); }
  // Only a pointer over the picture has a point under it to follow.
  void refreshMousePos() override {
    if (input_->pointerInsideImage()) input_->refreshMousePos();
  }
  bool isInputSourceUi() const override {
    return state_ && state_->getInputSource() == "Input source 2";
  }

 private:
  std::shared_ptr<models::InputModel> input_;
  std::shared_ptr<Session> session_;  // the input model reads it
  models::StateGlobal* state_;
};

// ---- textures and cursors ---------------------------------------------------------------------

class RemotePage::Textures final : public models::TextureBackend, public models::CursorManager {
 public:
  Textures(std::shared_ptr<models::BridgeSessionCalls> calls, std::string sessionId)
      : calls_(std::move(calls)), sessionId_(std::move(sessionId)) {}
  ~Textures() override {
    for (auto& [display, key] : keys_) host::PixelTexture::close(key);
  }

  std::int64_t createPixelbufferTexture(std::int64_t display) override {
    const std::int32_t key = coreAnswer("getNextTextureKey", calls_->getNextTextureKey(), -1);
    if (key < 0) return -1;
    auto t = host::PixelTexture::create(key);
    keys_[display] = key;
    registerPixelbuffer(display, t->native_pointer());
    debugPrint("create pixelbuffer texture: display:" + std::to_string(display) + ", textureId:" +
               std::to_string(key) + ", texturePtr:" + std::to_string(t->native_pointer()));
    return key;
  }

  Task<void> destroyPixelbufferTexture(std::int64_t display, std::int64_t textureId, bool tellCore) override {
    if (tellCore) registerPixelbuffer(display, 0);
    // Frames in flight for the old pointer are dropped by the texture layer
    // itself, so the texture is closed at once.
    host::PixelTexture::close(textureId);
    auto it = keys_.find(display);
    if (it != keys_.end() && it->second == textureId) keys_.erase(it);
    debugPrint("destroy pixelbuffer texture: display:" + std::to_string(display) +
               ", textureId:" + std::to_string(textureId));
    return Task<void>::ready({});
  }

  bool storeFrame(std::int64_t display, std::span<const std::uint8_t> rgba, std::int32_t w,
                  std::int32_t h) override {
    // Each display's frames go to its own texture (all displays shown
    // together come as frames of each).
    auto t = texture(display);
    return t && t->on_rgba(rgba.data(), static_cast<std::int32_t>(rgba.size()), w, h, 0);
  }

  std::shared_ptr<host::PixelTexture> texture(std::int64_t display) const {
    auto it = keys_.find(display);
    return it == keys_.end() ? nullptr : host::PixelTexture::find(it->second);
  }

  // The peer's cursor images, converted once each: the one image is both
  // the platform cursor's picture and the one painted over the frame.
  void registerCursor(const std::string& key, const models::CursorImage& img) override {
    Shape shape;
    shape.image = host::image_from_rgba(img.rgba.data(), img.rgba.size(), img.width, img.height, kMaxCursorSide);
    if (!shape.image) return;
    shape.cursor = host::cursor_from_image(shape.image, static_cast<int>(img.hotx), static_cast<int>(img.hoty));
    shape.hotx = img.hotx;
    shape.hoty = img.hoty;
    shape.id = img.id;
    cursors_[key] = std::move(shape);
  }
  void deleteCursor(const std::string& key) override { cursors_.erase(key); }
  // The cursor under `key` drawn `scale` times its size: made once per size
  // from the image kept, within the size limits.
  Glib::RefPtr<Gdk::Cursor> cursor(const std::string& key, double scale) {
    auto it = cursors_.find(key);
    if (it == cursors_.end()) return {};
    return sized(it->second, scale);
  }
  // The built-in cursors at `scale`: the peer's pointer before the peer has
  // sent a shape, and the one shown while the peer takes no input.
  Glib::RefPtr<Gdk::Cursor> defaultPeerCursor(double scale) {
    if (!defaultShape_.image) defaultShape_ = predefined("-1", defaultPeerCursorImage(), 16, 16);
    return sized(defaultShape_, scale);
  }
  Glib::RefPtr<Gdk::Cursor> forbiddenCursor(double scale) {
    if (!forbiddenShape_.image) forbiddenShape_ = predefined("-2", forbiddenCursorImage(), 0, 0);
    return sized(forbiddenShape_, scale);
  }
  Cairo::RefPtr<Cairo::ImageSurface> cursorImage(const std::string& key) const {
    auto it = cursors_.find(key);
    return it == cursors_.end() ? Cairo::RefPtr<Cairo::ImageSurface>() : it->second.image;
  }
  // The hotspot the cursor under `key` was registered with (0, 0 when none).
  std::pair<double, double> cursorHotspot(const std::string& key) const {
    auto it = cursors_.find(key);
    return it == cursors_.end() ? std::pair{0.0, 0.0} : std::pair{it->second.hotx, it->second.hoty};
  }

 private:
  void registerPixelbuffer(std::int64_t display, std::uint64_t ptr) {
    coreAnswer({"InputModel", "registerPixelbufferTexture"},
               calls_->sessionRegisterPixelbufferTexture(sessionId_, static_cast<std::uint64_t>(display), ptr));
  }

  std::shared_ptr<models::BridgeSessionCalls> calls_;
  std::string sessionId_;
  std::map<std::int64_t, std::int32_t> keys_;  // display -> texture key
  // A cursor is the peer's to size: larger ones are refused.
  static constexpr int kMaxCursorSide = 1024;
  static constexpr std::size_t kMaxSizesPerCursor = 8;
  struct Shape {
    std::string id;                            // the cursor's id, as the log names it
    Cairo::RefPtr<Cairo::ImageSurface> image;  // ARGB32
    Glib::RefPtr<Gdk::Cursor> cursor;          // none where the display has no image cursors
    double hotx = 0, hoty = 0;
    std::map<std::pair<int, int>, Glib::RefPtr<Gdk::Cursor>> sized;  // by raster size
    double scale = 1;            // the last usable scale: a request that is none keeps it
    bool scaleRejected = false;  // the last size asked for was refused: told once a run
  };
  static Shape predefined(std::string id, Cairo::RefPtr<Cairo::ImageSurface> image, double hotx, double hoty) {
    Shape sh;
    sh.id = std::move(id);
    sh.image = std::move(image);
    sh.cursor = host::cursor_from_image(sh.image, static_cast<int>(hotx), static_cast<int>(hoty));
    sh.hotx = hotx;
    sh.hoty = hoty;
    return sh;
  }
  // A cursor shrunk averages its pixels weighted by their alpha (the
  // premultiplied box resize), so clear pixels do not darken its rim; GDK
  // takes a cursor of any width and height, so none is padded to a square.
  Glib::RefPtr<Gdk::Cursor> sized(Shape& sh, double scale) {
    const int w = sh.image->get_width(), h = sh.image->get_height();
    const auto lim = models::limitCursorScale(w, h, scale, sh.scale);
    if (lim.rejected && !sh.scaleRejected) {
      debugPrint("Cursor " + sh.id + ": rejected scale " + std::to_string(scale) + " for " + std::to_string(w) + "x" +
                 std::to_string(h) + "; using " + std::to_string(lim.scale) + " (maximum raster side 512).");
    }
    sh.scaleRejected = lim.rejected;
    sh.scale = lim.scale;
    if (lim.width == w && lim.height == h) return sh.cursor;
    const std::pair size{lim.width, lim.height};
    if (auto s = sh.sized.find(size); s != sh.sized.end()) return s->second;
    // Zooming asks for ever new sizes: only the last few are kept.
    if (sh.sized.size() >= kMaxSizesPerCursor) sh.sized.clear();
    sh.image->flush();
    const auto px = models::boxResizePremultiplied(sh.image->get_data(), w, h, sh.image->get_stride(), lim.width,
                                                   lim.height);
    if (px.empty()) return sh.cursor;
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, lim.width, lim.height);
    for (int y = 0; y < lim.height; ++y) {
      std::copy_n(px.data() + static_cast<std::size_t>(y) * lim.width * 4, static_cast<std::size_t>(lim.width) * 4,
                  surface->get_data() + static_cast<std::size_t>(y) * surface->get_stride());
    }
    surface->mark_dirty();
    auto c = host::cursor_from_image(surface, static_cast<int>(std::lround(sh.hotx * lim.width / w)),
                                     static_cast<int>(std::lround(sh.hoty * lim.height / h)));
    sh.sized[size] = c;
    return c;
  }
  std::map<std::string, Shape> cursors_;
  Shape defaultShape_, forbiddenShape_;  // made when first shown
};

// ---- the page --------------------------------------------------------------------------------

RemotePage::RemotePage(RemotePageArgs args, RemotePageEnv env) : args_(std::move(args)), env_(env) {
  set_name(args_.camera ? "view-camera-page" : "remote-page");
  keepAwake_ = std::make_unique<KeepAwakeKey>(env_.wakelock, *this, /*followWindow=*/true);
  paintBackground();
  createSession();
  createTouchRegion();
  createTextures();
  connectViewEvents();
  stackLayers();
  followTheSession();
  askForDisplaysOnceKnown();
  startSession();
  show_all();
}

void RemotePage::paintBackground() {
  // Under the frame: black for a desktop, a near-black grey for a camera,
  // painted by the page itself (an overlay draws no CSS background).
  signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        if (args_.camera) {
          cr->set_source_rgb(14 / 255.0, 14 / 255.0, 16 / 255.0);
        } else {
          cr->set_source_rgb(0, 0, 0);
        }
        paintBesideOpaque(cr, *this);
        return false;
      },
      false);
}

void RemotePage::createSession() {
  models::SessionEnv se;
  se.core = env_.calls.get();
  se.frames = env_.calls.get();
  se.coreOwner = env_.calls;
  se.sched = env_.sched;
  se.schedOwner = env_.schedOwner;
  se.states = env_.states;
  se.connTypes = env_.connTypes;
  se.ui = env_.ui;
  se.stateGlobal = env_.stateGlobal;
  se.http = env_.http;
  se.isSessionWindow = true;
  ffi_ = models::FFI::create(se, args_.sessionId);
  if (env_.states) shared_state::initSharedStates(*env_.states, args_.id);

  auto session = std::make_shared<Session>(ffi_, env_);
  auto input = std::make_shared<models::InputModel>(ffi_->sessionId(), *session, *env_.calls, *env_.stateGlobal,
                                                    *env_.sched);
  ffi_->setInputModel(std::make_shared<Hooks>(input, session, env_.stateGlobal));
  inputShared_ = input;
  inputSession_ = session;
}

// Fingers and pens on the picture: the touch region's gestures.
void RemotePage::createTouchRegion() {
  std::weak_ptr<models::BridgeSessionCalls> calls = env_.calls;
  const std::string sid = ffi_->sessionId();
  touchSession_ = std::make_unique<models::touch::InputTouchSession>(
      *inputShared_, *inputSession_, [calls, sid](const std::string& msg) {
        auto c = calls.lock();
        if (!c) return;
        try {
          c->platform().ffiBind().sessionSendPointer(models::bridge_call::sessionId(sid), msg);
        } catch (const std::exception& e) {
          debugPrint(std::string("sessionSendPointer failed: ") + e.what());
        }
      },
      *env_.sched, args_.camera ? nullptr : env_.windows.get());
  touch_ = std::make_unique<models::touch::TouchRegion>(*touchSession_, *env_.sched, args_.camera);
}

void RemotePage::createTextures() {
  textures_ = std::make_shared<Textures>(env_.calls, ffi_->sessionId());
  ffi_->textureModel().setBackend(textures_.get());
  ffi_->cursorModel().setCursorManager(textures_.get());
  // Frames of the RGBA store (software rendering) go into the display's
  // texture too (Textures::storeFrame): one conversion, and every display
  // is painted the same way.
}

void RemotePage::connectViewEvents() {
  image_.add_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK |
                     Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK |
                     Gdk::KEY_RELEASE_MASK | Gdk::SCROLL_MASK | Gdk::TOUCH_MASK);
  image_.set_can_focus(true);
  // The view takes the keyboard for the peer: a screen reader names it as
  // the peer's screen (or camera), not as an unnamed drawing.
  const auto name = [this] { image_.get_accessible()->set_name(tr(args_.camera ? "Camera" : "Remote Computer")); };
  name();
  // Said anew in the language the user switches to.
  if (env_.stateGlobal) subs_.push_back(env_.stateGlobal->textsRevision().listen([name](const std::uint64_t&) { name(); }));
  // The remote screen is a picture, never mirrored in a window laid out
  // right to left.
  image_.set_direction(Gtk::TEXT_DIR_LTR);
  image_.signal_motion_notify_event().connect(sigc::mem_fun(*this, &RemotePage::onMotion), false);
  image_.signal_button_press_event().connect(sigc::mem_fun(*this, &RemotePage::onButton), false);
  image_.signal_button_release_event().connect(sigc::mem_fun(*this, &RemotePage::onButton), false);
  image_.signal_enter_notify_event().connect(sigc::mem_fun(*this, &RemotePage::onCrossing), false);
  image_.signal_leave_notify_event().connect(sigc::mem_fun(*this, &RemotePage::onCrossing), false);
  image_.signal_touch_event().connect([this](GdkEventTouch* e) { return onTouchPointer(reinterpret_cast<GdkEvent*>(e)); },
                                     false);
  image_.signal_key_press_event().connect(sigc::mem_fun(*this, &RemotePage::onKey), false);
  image_.signal_key_release_event().connect(sigc::mem_fun(*this, &RemotePage::onKey), false);
  // Keys let go while the keyboard is elsewhere never come back here: the
  // next press of one is no repeat.
  image_.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        heldKeys_.clear();
        return false;
      },
      false);
  image_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (!ffi_) return;
    auto& c = ffi_->canvasModel();
    const bool same = c.viewWidth() == a.get_width() && c.viewHeight() == a.get_height();
    if (args_.camera) {
      // A camera page fits its picture again after every layout, changed or
      // not, once the layout is over.
      if (!same) c.setViewSize(a.get_width(), a.get_height(), get_scale_factor());
      std::weak_ptr<models::FFI> weak = ffi_;
      env_.sched->schedule(Millis(0), [weak] {
        if (auto f = weak.lock(); f && !f->closed()) f->canvasModel().updateViewStyle().detachLogged();
      });
      return;
    }
    if (same) return;
    c.setViewSize(a.get_width(), a.get_height(), get_scale_factor());
    c.updateViewStyle().detachLogged();
  });
}

void RemotePage::stackLayers() {
  add(image_);
  add_overlay(cursor_);
  set_overlay_pass_through(cursor_, true);
  add_overlay(quality_);
  set_overlay_pass_through(quality_, true);
  hbar_.set_valign(Gtk::ALIGN_END);
  vbar_.set_halign(Gtk::ALIGN_END);
  for (Gtk::Scrollbar* bar : {&hbar_, &vbar_}) {
    bar->set_no_show_all(true);
    bar->set_visible(false);
    add_overlay(*bar);
    bar->get_adjustment()->signal_value_changed().connect([this] { onScrollbar(); });
  }
  // Topmost: hidden (presses pass) unless a floating view blocks the page.
  add_overlay(blocker_);
  overlayState_ = std::make_shared<models::BlockableOverlayState>();
  overlayState_->applyFfi(*ffi_);
  blocker_.bind(overlayState_);
}

void RemotePage::followTheSession() {
  subs_.push_back(ffi_->ffiModel().waitForFirstImage.listen([this](const bool&) { onPhase(); }));
  subs_.push_back(ffi_->ffiModel().pi().isSet.listen([this](const bool&) { onPhase(); }));
  if (!args_.camera) {
    // Each peer information (a reconnect's too) may show a Wayland peer.
    subs_.push_back(ffi_->ffiModel().pi().isSet.listen([this](const bool& set) {
      if (set) ffi_->ffiModel().normalizeWaylandKeyboardModeIfNeeded().detachLogged();
    }));
    if (ffi_->ffiModel().pi().isSet.get()) ffi_->ffiModel().normalizeWaylandKeyboardModeIfNeeded().detachLogged();
  }

  subs_.push_back(ffi_->canvasModel().addListener([this] { relayout(); }));
  subs_.push_back(ffi_->imageModel().addListener([this] { relayout(); }));
  subs_.push_back(ffi_->ffiModel().addListener([this] { relayout(); }));
  subs_.push_back(ffi_->cursorModel().addListener([this] { updateCursor(); }));
  // The cursors over the frame follow the session's flags they read (input
  // allowed, the peer's cursor shown or moved, the cursor zoomed).
  if (env_.states) {
    for (const auto* h : {&shared_state::KeyboardEnabledState, &shared_state::ShowRemoteCursorState,
                          &shared_state::RemoteCursorMovedState, &shared_state::ZoomCursorOption}) {
      if (auto* o = h->tryFind(*env_.states, args_.id)) subs_.push_back(o->listen([this](const bool&) { updateCursor(); }));
    }
  }
  subs_.push_back(ffi_->qualityMonitorModel().addListener([this] {
    const auto& q = ffi_->qualityMonitorModel();
    if (!q.show()) {
      quality_.setRows(std::nullopt);
      return;
    }
    const auto& d = q.data();
    quality_.setRows(qualityRows(d.speed, d.fps, d.delay, d.targetBitrate, d.codecFormat, d.chroma));
  }));
  ffi_->qualityMonitorModel().checkShowQualityMonitor(ffi_->sessionId()).detachLogged();
}

void RemotePage::askForDisplays() {
  const auto& pi = ffi_->ffiModel().pi();
  std::vector<std::int32_t> shown;
  if (pi.currentDisplay == -1) {
    for (std::size_t i = 0; i < pi.displays.get().size(); ++i) shown.push_back(static_cast<std::int32_t>(i));
  } else {
    shown.push_back(static_cast<std::int32_t>(pi.currentDisplay));
  }
  env_.calls->sessionSwitchDisplay(true, ffi_->sessionId(), shown).detachLogged();
}

void RemotePage::askForDisplaysOnceKnown() {
  // The host streams only the displays a viewer asks for: once the peer's
  // displays are known, ask for the ones this page shows (not once the whole
  // peer information is in: the host starts its video only on this request).
  subs_.push_back(ffi_->ffiModel().pi().displaysKnown.listen([this](const bool& known) {
    if (!known || !ffi_) return;
    askForDisplays();
  }));
  // A reconnected session (the peer information known
  // already) waits for its first picture again, from a host that has not
  // been asked for any display on this link yet.
  subs_.push_back(ffi_->ffiModel().waitForFirstImage.listen([this](const bool& waiting) {
    if (!waiting || !ffi_ || !ffi_->ffiModel().pi().displaysKnown.get()) return;
    askForDisplays();
  }));
}

void RemotePage::startSession() {
  models::StartArgs sa;
  sa.isViewCamera = args_.camera;
  sa.connToken = args_.connToken;
  sa.password = args_.password;
  sa.loginMethod = args_.loginMethod;
  sa.forceRelay = args_.forceRelay;
  sa.isSharedPassword = args_.isSharedPassword;
  sa.switchUuid = args_.switchUuid;
  sa.tabWindowId = args_.tabWindowId;
  sa.display = args_.display;
  sa.displays = args_.displays;
  wireRemoteInputControllers(*this, env_);
  ffi_->start(args_.id, sa);
  // Until the peer answers, the user sees what is going on and can give up:
  // shown once the window's view (which hosts the session's dialogs) is
  // built, unless the peer answered first.
  connecting_ = Timer(*env_.sched, env_.sched->schedule(Millis(0), [this] {
    if (ffi_) ffi_->ffiModel().showConnectingUnlessAnswered();
  }));
}

std::map<std::string, bool>& cameraCloseSessionOnDispose() {
  static auto* marks = new std::map<std::string, bool>();
  return *marks;
}

RemotePage::~RemotePage() {
  subs_.clear();
  stopSystemKeyPropagate(true);
  image_.setLayers({});
  // Closing finishes after the page: it keeps what it needs alive.
  auto ffi = ffi_;
  auto tex = textures_;
  auto input = inputShared_;
  bool closeSession = closeSessionOnDispose_;
  if (args_.camera) {
    // The camera pages keep their own marks of sessions moved to another
    // window; a camera keeps no keyboard prompt.
    auto& marks = cameraCloseSessionOnDispose();
    if (auto it = marks.find(args_.id); it != marks.end()) {
      closeSession = closeSession && it->second;
      marks.erase(it);
    }
    if (ffi) debugPrint("VIEW CAMERA PAGE dispose session " + ffi->sessionId() + " " + args_.id);
  } else if (ffi) {
    debugPrint("REMOTE PAGE dispose session " + ffi->sessionId() + " " + args_.id);
    if (closeSession) models::clearWaylandKeyboardPromptSuppressedForConnection(ffi->sessionId());
  }
  // The keys still held are let go, unless another window goes on with the
  // session.
  if (closeSession && input) input->enterOrLeave(false);
  // Relative mouse mode ends with the view, while what it reads still stands
  // (the session's close finishes later).
  if (input) input->disposeRelativeMouseMode();
  [](std::shared_ptr<models::FFI> f, std::shared_ptr<Textures> t, std::shared_ptr<models::InputModel> in,
     bool close, bool camera) -> Task<void> {
    if (camera) {
      co_await f->textureModel().onViewCameraPageDispose(close);
      f->imageModel().disposeImage();
      f->cursorModel().disposeImages();
    } else {
      co_await f->textureModel().onRemotePageDispose(close);
    }
    co_await f->close(close);
    f->textureModel().setBackend(nullptr);
    f->cursorModel().setCursorManager(nullptr);
    (void)t;
    (void)in;
  }(ffi, tex, input, closeSession, args_.camera)
      .detachLogged();
  if (env_.states) shared_state::removeSharedStates(*env_.states, args_.id);
}

const std::string& RemotePage::sessionId() const { return ffi_->sessionId(); }

models::ShortcutModel* RemotePage::shortcuts() { return shortcutModelOf(*this); }

void RemotePage::onPhase() {
  if (!ffi_) return;
  auto& fm = ffi_->ffiModel();
  const bool shown = fm.pi().isSet.get() && !fm.waitForFirstImage.get();
  // The first frame (again, after a texture-mode change): the dialogs of
  // the connecting phase go and a fresh overlay state takes over, unless a
  // privacy-mode toggle just now keeps them.
  const bool firstFrame = shown && !firstFrameShown_;
  if (firstFrame && models::renewOverlayOnFirstFrame(overlayState_, *ffi_, *env_.sched)) {
    blocker_.bind(overlayState_);
  }
  firstFrameShown_ = shown;
  // The connecting phase's dialogs went with the first picture and left the
  // keyboard on nothing: the remote view takes it, so that a keyboard user
  // types into the remote computer at once, wherever the pointer rests.
  if (firstFrame) {
    firstFocus_ = Timer(*env_.sched, env_.sched->schedule(Millis(0), [this] {
      auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
      if (top && !top->get_focus() && image_.get_mapped()) image_.grab_focus();
    }));
  }
  // A Mac peer needs the local keyboard's layout type: asked once the
  // peer's screen shows, unless one is stored.
  if (firstFrame && env_.dialogs) {
    ToolbarDialogEnv d;
    d.dialogs = env_.dialogs();
    d.sched = env_.sched;
    d.ffi = ffi_;
    d.toastAnchor = this;
    showKBLayoutTypeChooserIfNeeded(d, fm.pi().platform);
  }
}

void RemotePage::relayout() {
  if (!ffi_ || !textures_) return;
  auto& fm = ffi_->ffiModel();
  auto& pi = fm.pi();
  auto& c = ffi_->canvasModel();
  // The textures follow the displays shown: made for a display when it
  // comes into view, dropped when a single other display is chosen.
  if (pi.isSet.get()) ffi_->textureModel().updateCurrentDisplay(pi.currentDisplay);
  const auto rect = fm.displaysRect();
  std::vector<ImagePaint::Layer> layers;
  if (rect) {
    const auto shown = pi.getCurDisplays();
    std::vector<ShownDisplay> ds;
    for (const auto& d : shown) {
      ds.push_back({d.x, d.y, static_cast<double>(d.width), static_cast<double>(d.height), d.scale});
    }
    const auto places = textureLayer(ds, rect->left, rect->top, c.scale(), std::trunc(c.x()), std::trunc(c.y()),
                                     pi.platform == "Linux");
    const bool original = c.lastViewStyle().style == models::kViewStyleOriginal;
    trackedDisplays_.clear();
    if (pi.platform == "Linux" && pi.currentDisplay == -1) {
      for (std::size_t i = 0; i < places.size() && i < ds.size(); ++i) trackedDisplays_.emplace_back(places[i], ds[i].scale);
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
      const std::int64_t idx = pi.currentDisplay == -1 ? static_cast<std::int64_t>(i) : pi.currentDisplay;
      ffi_->textureModel().ensureControl(idx);
      layers.push_back({textures_->texture(idx), places[i], original});
    }
  }
  if (!rect) trackedDisplays_.clear();
  if (trackedDisplays_.empty()) pointerDisplayScale_ = 1.0;
  image_.setLayers(std::move(layers));
  updateScrollbars();
  updateCursor();
}

void RemotePage::updateScrollbars() {
  auto& c = ffi_->canvasModel();
  const bool bars = c.scrollStyle() != models::ScrollStyle::scrollauto;
  movingBars_ = true;
  const auto place = [bars](Gtk::Scrollbar& bar, double paint, double view, double offset) {
    const bool show = bars && view > 0 && paint > view;
    if (show) bar.get_adjustment()->configure(std::clamp(-offset, 0.0, paint - view), 0, paint, view / 10, view, view);
    bar.set_visible(show);
  };
  place(hbar_, c.getDisplayWidth() * c.scale(), c.viewWidth(), c.x());
  place(vbar_, c.getDisplayHeight() * c.scale(), c.viewHeight(), c.y());
  movingBars_ = false;
}

void RemotePage::onScrollbar() {
  if (movingBars_ || !ffi_) return;
  auto& c = ffi_->canvasModel();
  const double pw = c.getDisplayWidth() * c.scale(), ph = c.getDisplayHeight() * c.scale();
  const auto share = [](const Gtk::Scrollbar& bar, double paint, double current) {
    return bar.get_visible() && paint > 0 ? bar.get_adjustment()->get_value() / paint : current;
  };
  c.setScrollPercent(share(hbar_, pw, c.scrollX()), share(vbar_, ph, c.scrollY()));
}

void RemotePage::updateCursor() {
  if (!ffi_ || !textures_) return;
  auto& cm = ffi_->cursorModel();
  const std::string& peer = args_.id;
  bool showRemote = false, moved = false, keyboard = true, zoom = false;
  if (env_.states) {
    if (auto* o = shared_state::ShowRemoteCursorState.tryFind(*env_.states, peer)) showRemote = o->get();
    if (auto* o = shared_state::RemoteCursorMovedState.tryFind(*env_.states, peer)) moved = o->get();
    if (auto* o = shared_state::KeyboardEnabledState.tryFind(*env_.states, peer)) keyboard = o->get();
    if (auto* o = shared_state::ZoomCursorOption.tryFind(*env_.states, peer)) zoom = o->get();
  }
  // The peer's cursor painted over the frame while the peer moves it (a
  // camera has none).
  Cairo::RefPtr<Cairo::ImageSurface> img;
  std::optional<CursorPlacement> place;
  std::pair<double, double> hot{0, 0};
  // Not over a display whose video already shows the peer's cursor.
  if (!args_.camera && !ffi_->ffiModel().pi().cursorEmbedded() && showRemote && moved) {
    // The picture is the last shown system cursor's: its own hotspot, also
    // while the model still fetches the current cursor's image.
    if (cm.image() && cm.lastShownKey()) {
      img = textures_->cursorImage(*cm.lastShownKey());
      hot = textures_->cursorHotspot(*cm.lastShownKey());
    }
    // Before the peer's first shape: the built-in arrow, centred on the point.
    if (!img) {
      if (!defaultCursor_) defaultCursor_ = defaultCursorImage();
      img = defaultCursor_;
      hot = {img->get_width() / 2.0, img->get_height() / 2.0};
    }
  }
  if (img) {
    auto& c = ffi_->canvasModel();
    CursorPaintInput in;
    in.cursorX = cm.x();
    in.cursorY = cm.y();
    in.displayOriginX = cm.displayOriginX();
    in.displayOriginY = cm.displayOriginY();
    std::tie(in.hotx, in.hoty) = hot;
    in.canvasX = c.x();
    in.canvasY = c.y();
    in.scale = c.scale();
    in.scrollX = c.scrollX();
    in.scrollY = c.scrollY();
    in.viewStyle = c.lastViewStyle().style;
    in.scrollbar = c.scrollStyle() != models::ScrollStyle::scrollauto;
    in.zoomCursor = zoom;
    if (auto r = ffi_->ffiModel().displaysRect()) {
      in.displaysRectWidth = r->width();
      in.displaysRectHeight = r->height();
    }
    place = cursorPlacement(in);
  }
  cursor_.setCursor(img, place);

  // The local pointer's look over the frame.
  if (!pointerInside_) return;
  const auto& pi = ffi_->ffiModel().pi();
  const auto& c = ffi_->canvasModel();
  models::DesktopCursorScaleInput ds;
  ds.zoomCursor = zoom;
  ds.platform = pi.platform;
  ds.viewStyle = c.lastViewStyle().style;
  ds.canvasScale = c.scale();
  ds.currentDisplay = pi.currentDisplay;
  if (const auto shown = pi.getCurDisplays(); !shown.empty()) ds.firstShownScale = shown.front().scale;
  ds.pointerDisplayScale = pointerDisplayScale_;
  ds.devicePixelRatio = image_.get_scale_factor();
  const double scale = models::desktopCursorScale(ds);
  Glib::RefPtr<Gdk::Cursor> local;
  // The video of the display shown (the first, while all are) draws the
  // peer's cursor itself, as the cursor layer above reads it too.
  if (pi.cursorEmbedded() || inputShared_->relativeMouseMode().get() || (moved && keyboard)) {
    local = host::named_cursor("none");
  } else if (!keyboard) {
    local = textures_->forbiddenCursor(scale);
  } else if (cm.lastShownKey()) {
    local = textures_->cursor(*cm.lastShownKey(), scale);
  } else {
    local = textures_->defaultPeerCursor(scale);
  }
  host::set_cursor(image_, local);
}

models::PointerEvent RemotePage::pointerAt(double x, double y, int buttons) const {
  // The input model maps window positions: the canvas's distance from the
  // window's edges is added back here, so the mapping is exact whatever
  // the window's decoration.
  models::WindowFrameState fs;
  if (env_.stateGlobal) fs = {env_.stateGlobal->fullscreen().get(), env_.stateGlobal->isMaximized().get()};
  models::PointerEvent p;
  p.kind = "mouse";
  p.localPosition = {x, y};
  p.position = {x + models::leftToEdge(fs), y + models::topToEdge(fs)};
  p.buttons = buttons;
  return p;
}

namespace {
int maskOfState(guint state) {
  int m = 0;
  if (state & GDK_BUTTON1_MASK) m |= 1;
  if (state & GDK_BUTTON3_MASK) m |= 2;
  if (state & GDK_BUTTON2_MASK) m |= 4;
  return m;
}
int maskOfButton(guint button) {
  switch (button) {
    case 1:
      return 1;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return 0;
  }
}
}  // namespace

bool RemotePage::onTouchPointer(GdkEvent* e) {
  GdkDevice* dev = gdk_event_get_source_device(e);
  const GdkInputSource source = dev ? gdk_device_get_source(dev) : GDK_SOURCE_MOUSE;
  // The pointer events GDK makes from a finger are the touch's already.
  if (source == GDK_SOURCE_TOUCHSCREEN && gdk_event_get_pointer_emulated(e)) return true;
  auto t = touchEventFromGdk(e, source, touchSequences_);
  if (!t) return false;
  touch_->dispatch(*t);
  return true;
}

bool RemotePage::onMotion(GdkEventMotion* e) {
  if (onTouchPointer(reinterpret_cast<GdkEvent*>(e))) return true;
  const int buttons = args_.camera ? 0 : maskOfState(e->state);  // a camera hears hovering only
  auto p = pointerAt(e->x, e->y, buttons);
  if (buttons != 0) {
    inputShared_->onPointMoveImage(p);
  } else {
    inputShared_->onPointHoverImage(p);
  }
  for (const auto& [at, scale] : trackedDisplays_) {
    if (e->x < at.left || e->y < at.top || e->x >= at.left + at.width || e->y >= at.top + at.height) continue;
    if (const double d = std::max(scale, 1.0); d != pointerDisplayScale_) {
      pointerDisplayScale_ = d;
      updateCursor();
    }
    break;
  }
  return true;
}

bool RemotePage::onButton(GdkEventButton* e) {
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return true;  // double clicks are synthetic
  if (onTouchPointer(reinterpret_cast<GdkEvent*>(e))) return true;
  if (args_.camera) {
    // A camera is watched only: a press just takes the keyboard focus.
    if (e->type == GDK_BUTTON_PRESS && !image_.has_focus()) image_.grab_focus();
    return true;
  }
  const bool down = e->type == GDK_BUTTON_PRESS;
  if (e->button == 8 || e->button == 9) {
    models::InputModel::onSideMouseButton(e->button == 8 ? "back" : "forward", down ? "down" : "up");
    return true;
  }
  const int bit = maskOfButton(e->button);
  int mask = maskOfState(e->state);
  mask = down ? (mask | bit) : (mask & ~bit);
  if (down && !image_.has_focus()) image_.grab_focus();
  auto p = pointerAt(e->x, e->y, mask);
  if (down) {
    inputShared_->onPointDownImage(p);
  } else {
    inputShared_->onPointUpImage(p);
  }
  return true;
}

bool RemotePage::onCrossing(GdkEventCrossing* e) {
  if (e->detail == GDK_NOTIFY_INFERIOR) return false;
  const bool enter = e->type == GDK_ENTER_NOTIFY;
  if (enter == pointerInside_) return false;
  pointerInside_ = enter;
  // The desktop's own system keys (those it would take before any window)
  // go to the peer while the pointer is over its screen.
  stopSystemKeyPropagate(!enter);
  // A grab coming or going (a toolbar button pressed from the keyboard
  // holds one, a menu's closes) is no move of the pointer: the keyboard
  // stays where the user put it.
  const bool grabOnly = e->mode == GDK_CROSSING_GTK_GRAB || e->mode == GDK_CROSSING_GTK_UNGRAB ||
                        e->mode == GDK_CROSSING_GRAB || e->mode == GDK_CROSSING_UNGRAB;
  if (enter) {
    if (!grabOnly && !image_.has_focus()) image_.grab_focus();
  } else if (auto f = ffi_; f && f->ffiModel().keyboard()) {
    inputShared_->tryMoveEdgeOnExit(pointerAt(e->x, e->y, 0).position);
  }
  // Edge scrolling waits for the pointer's first stay in the inner part.
  if (ffi_ && !args_.camera) ffi_->canvasModel().setEdgeScrollArmed(enter);
  inputShared_->enterOrLeave(enter);
  updateCursor();
  return false;
}

void RemotePage::stopSystemKeyPropagate(bool stopped) {
  try {
    env_.calls->platform().ffiBind().hostStopSystemKeyPropagate(stopped);
  } catch (const std::exception& e) {
    debugPrint(std::string("hostStopSystemKeyPropagate failed: ") + e.what());
  }
}

bool RemotePage::onKey(GdkEventKey* e) {
  if (args_.camera) return false;  // keys of a camera view are not the peer's
  const bool press = e->type == GDK_KEY_PRESS;
  bool repeat = false;
  if (press) {
    repeat = !heldKeys_.insert(e->hardware_keycode).second;
  } else {
    heldKeys_.erase(e->hardware_keycode);
  }
  inputShared_->handleRawKeyEvent(keyEventFromGdk(e, repeat));
  return true;  // every key belongs to the peer while the page has focus
}

}  // namespace app::desktop
