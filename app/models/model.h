// The models of one session view and their container.
//
// `FFI` is the container of one UI view of a session: it adds the session to
// the core, opens its event stream and routes each item to its models
// (events to the dispatcher `FfiModel`, frames to `ImageModel`, texture
// announcements to `TextureModel`, cursor images to `CursorModel`), and
// closes them in a fixed order. One more container, made without a session at
// start-up (`initGlobalFFI`), serves the main and connection-manager windows.
//
// All of it runs on the engine's loop. Asynchronous handlers interleave at
// their waits; a handler that continues after a wait keeps its container
// alive for the wait and re-checks what it depends on (the container's peer
// ID, the cursor model's generation).
//
// The models reach the core through CoreApi and the frames it keeps through
// SessionFrames, time through a Scheduler, the window's dialogs and other
// windows through SessionUi, and the local input through InputHooks (the
// remote page's input model); every hook has a harmless default, so a model
// runs headless.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/shared_state.h"
#include "models/common/task.h"
#include "models/model_records.h"
#include "models/session_core.h"
#include "models/http_service.h"

namespace app::models {

class StateGlobal;
class FFI;

// ---- what the views and other windows provide ---------------------------------

// A message box of the dialog manager. The box picks its buttons from the
// type; its OK closes the tab unless the type contains "custom".
struct MsgBox {
  std::string sessionId;
  std::string type;
  std::string title;
  std::string text;
  std::string link;
  // Set when the box offers reconnecting, with its count-down in seconds.
  std::function<void()> reconnect;
  std::int64_t reconnectTimeout = 0;
  // Replaces the box's own OK behaviour when set.
  std::function<void()> onOk;
};

// A tagged dialog with a message body and buttons.
struct DialogButton {
  std::string label;
  std::string style;  // "outlined", "primary", "secondary"
  std::function<void()> onPressed;
};
struct DialogRequest {
  std::string tag;
  std::string type;
  std::string title;
  std::string text;
  double maxWidth = 0;  // 0: the manager's default
  std::vector<DialogButton> buttons;
  std::function<void()> onClose;
};

// Every window that holds a session answers each call itself: a window
// kind that forgets one fails to compile.
class SessionUi {
 public:
  virtual ~SessionUi() = default;
  virtual std::string translate(const std::string& key) = 0;

  // The view's dialog manager.
  virtual void showMsgBox(const MsgBox&) = 0;
  virtual void showDialog(const DialogRequest&) = 0;
  virtual void dismissDialog(const std::string& tag) = 0;
  virtual void dismissAllDialogs() = 0;
  virtual void showLoading(const std::string& text, std::function<void()> onCancel) = 0;
  // The login dialogs: "re-input-password", "input-2fa", "input-password",
  // "terminal-admin-login", "terminal-admin-login-request-approval",
  // "terminal-admin-login-password", "wait-remote-accept-nook", "on-uac",
  // "on-foreground-elevated", "wait-uac", "elevation-error" (by the box's type).
  virtual void showTypedDialog(const MsgBox&) = 0;
  virtual void showWindowsSessionChooser(const std::string& sessionId, const std::string& title,
                                         const std::string& text, const std::string& sessionsJson) = 0;
  // One toast at a time; a click closes it.
  virtual void showToast(const std::string& text, std::int64_t durMs, bool isError) = 0;
  virtual void showLoadingIndicator(std::int64_t durMs) = 0;

  // Closes the session's tab (the shared close-connection function).
  virtual void closeTab(const std::string& peerId) = 0;
  virtual void setClipboardText(const std::string&) = 0;
  // Events for models of the window that are not session models here (chat,
  // files, server, terminal, address book, print jobs, elevation prompt).
  virtual void forwardEvent(const std::string& name, const Json& event) = 0;

  // The session-end note.
  virtual bool allowAskForNoteAtEndOfConnection(bool closing) = 0;
  virtual Task<bool> showConnEndNote(const std::string& type, const std::string& title, const std::string& text) = 0;
  // A save-file dialog; none when cancelled.
  virtual Task<std::optional<std::string>> chooseSaveFile(const std::string& title, const std::string& fileName,
                                                          const std::string& extension) = 0;

  // Windows.
  virtual Task<std::optional<std::string>> requestCachedSessionData(std::int64_t windowId,
                                                                   const std::string& argJson) = 0;
  virtual void openMonitorInTheSameTab(std::int64_t display) = 0;
  virtual std::vector<Rect> localScreens() = 0;
  virtual Task<void> moveToScreenAndSetFullscreen(const Rect&) = 0;
  virtual void openMonitorInNewTabOrWindow(std::int64_t display, const std::string& peerId, const Rect& screen) = 0;
  virtual bool handleUriLink(const std::string& url) = 0;
  virtual std::string uriPrefix() = 0;
  virtual void bringMainToFront() = 0;
  virtual void closeAllWindowsThenMain() = 0;
  // Moves the desktop's pointer by (dx, dy); answers whether it moved (it
  // cannot under Wayland, nor without a main window to ask).
  virtual Task<bool> bumpMouse(double dx, double dy) = 0;
};

// A window without a remote-desktop view (a file, terminal or tunnel tab):
// it has no end-of-session note, no screenshot to save, no displays to open
// or place, no other windows of its peer, no pointer to bump, and the main
// window's own handler takes the desktop's links. Everything else it
// answers itself.
class SessionUiWithoutDesktopView : public SessionUi {
 public:
  bool allowAskForNoteAtEndOfConnection(bool) override { return false; }
  Task<bool> showConnEndNote(const std::string&, const std::string&, const std::string&) override {
    return Task<bool>::ready(false);
  }
  Task<std::optional<std::string>> chooseSaveFile(const std::string&, const std::string&,
                                                  const std::string&) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
  Task<std::optional<std::string>> requestCachedSessionData(std::int64_t, const std::string&) override {
    return Task<std::optional<std::string>>::ready(std::optional<std::string>());
  }
  void openMonitorInTheSameTab(std::int64_t) override {}
  Task<void> moveToScreenAndSetFullscreen(const Rect&) override { return Task<void>::ready({}); }
  void openMonitorInNewTabOrWindow(std::int64_t, const std::string&, const Rect&) override {}
  bool handleUriLink(const std::string&) override { return false; }
  std::string uriPrefix() override { return ""; }
  void bringMainToFront() override {}
  void closeAllWindowsThenMain() override {}
  Task<bool> bumpMouse(double, double) override { return Task<bool>::ready(false); }
};

// A session with no window around it (a model made before its view, or
// after it): nothing is shown, every question gets "no".
class NoSessionUi : public SessionUiWithoutDesktopView {
 public:
  std::string translate(const std::string& key) override { return key; }
  void showMsgBox(const MsgBox&) override {}
  void showDialog(const DialogRequest&) override {}
  void dismissDialog(const std::string&) override {}
  void dismissAllDialogs() override {}
  void showLoading(const std::string&, std::function<void()>) override {}
  void showTypedDialog(const MsgBox&) override {}
  void showWindowsSessionChooser(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {}
  void showToast(const std::string&, std::int64_t, bool) override {}
  void showLoadingIndicator(std::int64_t) override {}
  void closeTab(const std::string&) override {}
  void setClipboardText(const std::string&) override {}
  void forwardEvent(const std::string&, const Json&) override {}
  std::vector<Rect> localScreens() override { return {}; }
};

// The remote page's input model, as the session models use it.
class InputHooks {
 public:
  virtual ~InputHooks() = default;
  virtual bool relativeMouseMode() const { return false; }
  virtual void setRelativeMouseMode(bool) {}
  virtual void exitRelativeMouseModeWithKeyRelease() {}
  virtual Task<void> updatePointerLockCenter() { return Task<void>::ready({}); }
  virtual void resetModifiers() {}
  virtual void disposeRelativeMouseMode() {}
  virtual void disposeSideButtonTracking() {}
  virtual Task<void> moveMouse(double /*x*/, double /*y*/) { return Task<void>::ready({}); }
  // The picture was scaled or moved under a resting pointer: the peer's
  // pointer goes to the point now under it.
  virtual void refreshMousePos() {}
  virtual Task<void> updateKeyboardMode() { return Task<void>::ready({}); }
  virtual Task<void> updateTrackpadSpeed() { return Task<void>::ready({}); }
  virtual bool isInputSourceUi() const { return false; }
};

// What a container needs of its window. The pointers outlive the container.
struct SessionEnv {
  CoreApi* core = nullptr;
  // The frames in place; none: every frame counts as gone.
  SessionFrames* frames = nullptr;
  // Keeps `core` and `frames` alive with the models: closing a session
  // finishes after the page that started it is gone. Empty where the caller
  // outlives them.
  std::shared_ptr<void> coreOwner;
  // The same for `sched`: the models' timers cancel with it when they go.
  std::shared_ptr<Scheduler> schedOwner;
  Scheduler* sched = nullptr;
  SharedStates* states = nullptr;
  ConnectionTypeStates* connTypes = nullptr;  // may be null
  SessionUi* ui = nullptr;                    // may be null: no dialogs
  StateGlobal* stateGlobal = nullptr;         // may be null
  // The window's requests to the API server (the audit GUID of a
  // connection); shared, as a session may close after its page.
  std::shared_ptr<http::HttpService> http;
  bool isMainWindow = false;                  // the window kind is the main window
  bool isSessionWindow = true;                // a remote-desktop or camera window
};

enum class ConnType { defaultConn, fileTransfer, portForward, rdp, viewCamera, terminal };
// The core's numbering: remote desktop 0, file transfer 1, port forward 2,
// RDP 3, camera view 4, terminal 5.
std::int32_t connTypeNumber(ConnType t);

// ---- frames --------------------------------------------------------------------

// The frame a view shows: its size. The pixels live in the display's
// texture (TextureBackend::storeFrame), the one place frames are converted
// and painted from, whichever way they came from the core.
struct FrameImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
using FrameImagePtr = std::shared_ptr<const FrameImage>;

class ImageModel : public ChangeNotifier {
 public:
  explicit ImageModel(std::weak_ptr<FFI> parent);
  const FrameImagePtr& image() const { return image_; }
  bool useTextureRender() const { return useTextureRender_; }
  const std::string& sessionId() const { return sessionId_; }

  // Runs when the first frame of a connection arrives, with the peer ID.
  void addCallbackOnFirstImage(std::function<void(const std::string&)> cb) { callbacksOnFirstImage_.push_back(std::move(cb)); }
  void clearCallbacksOnFirstImage() { callbacksOnFirstImage_.clear(); }
  const std::vector<std::function<void(const std::string&)>>& callbacksOnFirstImage() const { return callbacksOnFirstImage_; }

  // Stores the frame read in place from the core's RGBA slot (software
  // rendering) into the display's texture, then acknowledges it exactly
  // once (also on errors).
  Task<void> onRgba(std::int64_t display, std::span<const std::uint8_t> rgba);
  Task<void> decodeAndUpdate(std::int64_t display, std::span<const std::uint8_t> rgba);
  Task<void> update(FrameImagePtr image);
  // Releases the frame; listeners are not told.
  void disposeImage() { image_.reset(); }
  void setUseTextureRender(bool v);
  void updateUserTextureRender();

 private:
  std::weak_ptr<FFI> parent_;
  std::string sessionId_;
  FrameImagePtr image_;
  bool useTextureRender_ = false;
  std::vector<std::function<void(const std::string&)>> callbacksOnFirstImage_;
};

// What each display shows in texture mode.
struct TextureControl {
  Observable<std::int64_t> textureID{-1};
  std::int64_t rgbaTextureId = -1;
  std::int64_t gpuTextureId = -1;
  bool isGpuTexture = false;
};

// The renderer textures of a view (the remote page's pixel-buffer textures).
class TextureBackend {
 public:
  virtual ~TextureBackend() = default;
  // Creates the display's pixel-buffer texture, registers it with the core
  // and answers its id (-1 when none could be made).
  virtual std::int64_t createPixelbufferTexture(std::int64_t display) = 0;
  // Unregisters (pointer 0 first when `tellCore`) and closes it.
  virtual Task<void> destroyPixelbufferTexture(std::int64_t display, std::int64_t textureId, bool tellCore) = 0;
  // Converts a `w` x `h` frame of R G B A bytes (rows unpadded, the size
  // checked against the bytes) into the display's texture, as the core's
  // frame entry does in texture mode; false when the display has none.
  virtual bool storeFrame(std::int64_t display, std::span<const std::uint8_t> rgba, std::int32_t w,
                          std::int32_t h) = 0;
};

class TextureModel {
 public:
  explicit TextureModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {}
  void setBackend(TextureBackend* b) { backend_ = b; }
  TextureBackend* backend() const { return backend_; }

  TextureControl& ensureControl(std::int64_t display);
  TextureControl* control(std::int64_t display);
  const std::map<std::int64_t, std::unique_ptr<TextureControl>>& controls() const { return control_; }
  void setTextureType(std::int64_t display, bool isGpu);
  // -1: textures for every display of the peer; else for that one only.
  void updateCurrentDisplay(std::int64_t display);
  Task<void> onRemotePageDispose(bool closeSession);
  Task<void> onViewCameraPageDispose(bool closeSession) { return onRemotePageDispose(closeSession); }

 private:
  std::weak_ptr<FFI> parent_;
  TextureBackend* backend_ = nullptr;
  std::map<std::int64_t, std::unique_ptr<TextureControl>> control_;
  std::map<std::int64_t, std::int64_t> pixelbufferTextures_;  // display -> texture id
  std::set<std::int64_t> destroyed_;                          // texture ids already destroyed
};

// ---- canvas ----------------------------------------------------------------------

enum class ScrollStyle { scrollauto, scrollbar, scrolledge };
// Throws std::invalid_argument("Unknown ScrollStyle string value: '<text>'").
ScrollStyle scrollStyleFromString(const std::string& text);
const char* scrollStyleName(ScrollStyle s);
enum class EdgeScrollState { inactive, armed, active };

struct ViewStyle {
  std::string style;  // "original", "adaptive", "custom" or ""
  double width = 1080.0;
  double height = 720.0;
  std::int64_t displayWidth = 1080;
  std::int64_t displayHeight = 720;

  // "adaptive" with non-zero sizes: the smaller ratio; otherwise 1.0.
  double scale() const;
  // Sizes compare in hundredths of a pixel.
  bool operator==(const ViewStyle& o) const;
};

// What a session window says while its peer is silent.
inline constexpr const char* kPeerSilentText =
    "Nothing has come from the peer for a few seconds, waiting for the peer...";

inline constexpr const char* kViewStyleOriginal = "original";
inline constexpr const char* kViewStyleAdaptive = "adaptive";
inline constexpr const char* kViewStyleCustom = "custom";

class CanvasModel : public ChangeNotifier {
 public:
  explicit CanvasModel(std::weak_ptr<FFI> parent);

  double x() const { return x_; }
  double y() const { return y_; }
  double scale() const { return scale_; }
  double devicePixelRatio() const { return devicePixelRatio_; }
  double viewWidth() const { return viewWidth_; }
  double viewHeight() const { return viewHeight_; }
  double scrollX() const { return scrollX_; }
  double scrollY() const { return scrollY_; }
  ScrollStyle scrollStyle() const { return scrollStyle_; }
  std::int64_t edgeScrollEdgeThickness() const { return edgeScrollEdgeThickness_; }
  EdgeScrollState edgeScrollState() const { return edgeScrollState_; }
  const ViewStyle& lastViewStyle() const { return lastViewStyle_; }
  const Observable<bool>& imageOverflow() const { return imageOverflow_; }
  bool bumpMouseWorks() const { return bumpMouseWorks_; }
  void setBumpMouseWorks(bool v) { bumpMouseWorks_ = v; }

  std::string id;  // peer ID (remote-desktop views)

  // The view reports its size (logical pixels) and device pixel ratio.
  void setViewSize(double width, double height, double devicePixelRatio = 1.0);
  // The scroll bars report how much of the scaled image lies before the
  // view, as a share of the image (the pointer is mapped by it).
  void setScrollPercent(double x, double y);
  // The scroll position and its largest value per axis, in view pixels (0 on
  // an axis where the image fits).
  struct ScrollInfo {
    double posX = 0, posY = 0, maxX = 0, maxY = 0;
  };
  ScrollInfo scrollInfo() const;
  // Scrolls by (dx, dy) view pixels, kept within the image.
  void performEdgeScroll(double dx, double dy);
  // Edge scrolling ("scrolledge") is armed when the pointer enters the view
  // and off when it leaves.
  void setEdgeScrollArmed(bool entered);
  // The pointer at (x, y) of the view: inside the band along an edge the
  // image scrolls toward that edge, by pushing the local pointer back while
  // the main window can, else by a frame timer.
  Task<void> edgeScrollMouse(double x, double y);

  void update(double x, double y, double scale);
  void clear();
  // Reads the session's view style and recomputes scale, offset and overflow.
  Task<void> updateViewStyle(bool refreshMousePos = true);
  Task<void> updateScrollStyle();
  // After `delayMs`, updateScrollStyle.
  void tryUpdateScrollStyle(std::int64_t delayMs);
  void resetOffset();
  void activateLocalCursor();
  Task<void> initializeEdgeScrollEdgeThickness();
  Task<void> storeCanvas(std::int64_t currentDisplay, double xCursor, double yCursor);

  // The current display rectangle's size; 1080 x 720 without one.
  double getDisplayWidth() const;
  double getDisplayHeight() const;

  // Pointer geometry: a point of the view to remote coordinates (none
  // outside the image), and back.
  std::optional<std::pair<double, double>> viewToRemote(double vx, double vy) const;
  std::pair<double, double> remoteToView(double rx, double ry) const;
  // A view point clamped into the image, in remote coordinates.
  std::pair<double, double> viewToRemoteClamped(double vx, double vy) const;

 private:
  void resetCanvasOffset(double displayWidth, double displayHeight);
  Rect displayRect() const;
  // Out of scrollauto, the offset of an overflowing axis is the scroll's.
  void applyScrollToOffset();
  void startEdgeScrollTimer(double vx, double vy);
  void stopEdgeScrollTimer() {
    edgeScrollTimer_ = Timer();
    edgeScrollTimerOn_ = false;
  }

  std::weak_ptr<FFI> parent_;
  std::string sessionId_;
  double x_ = 0.0, y_ = 0.0, scale_ = 1.0, devicePixelRatio_ = 1.0;
  double viewWidth_ = 0.0, viewHeight_ = 0.0;  // the view as reported
  double scrollX_ = 0.0, scrollY_ = 0.0;
  ScrollStyle scrollStyle_ = ScrollStyle::scrollauto;
  std::int64_t edgeScrollEdgeThickness_ = 100;
  EdgeScrollState edgeScrollState_ = EdgeScrollState::inactive;
  bool bumpMouseWorks_ = true;
  ViewStyle lastViewStyle_;
  Observable<bool> imageOverflow_{false};
  Timer scrollStyleTimer_;
  // The timer's scroll vector, and when it last scrolled (none: the first
  // tick only starts the clock).
  Timer edgeScrollTimer_;
  bool edgeScrollTimerOn_ = false;
  double edgeScrollVx_ = 0, edgeScrollVy_ = 0;
  std::optional<std::int64_t> edgeScrollLastMs_;
};

// ---- cursor ----------------------------------------------------------------------

// A checked cursor shape: `width` x `height` R G B A bytes as the core sent
// them, with its hotspot. The view converts it once, when it registers it.
struct CursorImage {
  std::string id;  // the peer's cursor id
  std::int32_t width = 0;
  std::int32_t height = 0;
  double hotx = 0, hoty = 0;
  std::vector<std::uint8_t> rgba;
};
using CursorImagePtr = std::shared_ptr<const CursorImage>;

// The shape data of one cursor as the core sent it. Its pixels go when no
// one needs them (a system cursor holds them, or the cursor was left long
// ago) and are fetched from the core again when they are needed.
struct CursorData {
  std::string peerId;
  std::string id;
  double hotx = 0, hoty = 0;
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool hasPixels() const { return !rgba.empty(); }
  void releasePixels() { std::vector<std::uint8_t>().swap(rgba); }
};
using CursorDataPtr = std::shared_ptr<CursorData>;

// The platform's custom-cursor service (the host layer's cursors).
class CursorManager {
 public:
  virtual ~CursorManager() = default;
  // Registers the cursor image under `key`.
  virtual void registerCursor(const std::string& key, const CursorImage&) = 0;
  virtual void deleteCursor(const std::string& key) = 0;
};

class CursorModel : public ChangeNotifier {
 public:
  // Decoded images kept while the remote cursor is drawn over the frame
  // (one otherwise), and left cursors that keep their pixels.
  static constexpr std::size_t kMaxImages = 64;
  static constexpr std::size_t kMaxSwitchedAway = 64;
  // The peer chooses the ids: beyond this many the least recently stored
  // cursor is forgotten wholly, its system cursor included, so what a peer
  // makes this model keep stays bounded.
  static constexpr std::size_t kMaxKnownCursors = 256;
  // Nor more than this many bytes of their pixels: the platform keeps a
  // picture of each, and a peer may send sides of up to 1024.
  static constexpr std::size_t kMaxKnownCursorBytes = 64u << 20;

  explicit CursorModel(std::weak_ptr<FFI> parent);
  void setCursorManager(CursorManager* m) { manager_ = m; }

  double x() const { return x_; }
  double y() const { return y_; }
  double hotx() const { return hotx_; }
  double hoty() const { return hoty_; }
  double displayOriginX() const { return displayOriginX_; }
  double displayOriginY() const { return displayOriginY_; }
  // The current cursor's decoded image. When only its shape data is cached
  // the image is fetched from the core again (it arrives later); this
  // answers what is held now.
  const CursorImagePtr& image();
  const std::string& id() const { return id_; }
  bool gotMouseControl() const { return gotMouseControl_; }
  void setGotMouseControl(bool v) { gotMouseControl_ = v; }
  std::int64_t generation() const { return generation_; }
  std::int64_t instanceNumber() const { return instanceNumber_; }
  const std::optional<std::string>& unavailableId() const { return unavailableId_; }
  const std::set<std::string>& cachedKeys() const { return cachedKeys_; }
  std::size_t cachedShapes() const { return cacheMap_.size(); }
  std::size_t cachedImages() const { return images_.size(); }
  // The ids of the decoded images, least recently used first.
  std::vector<std::string> imageIds() const;
  // Left cursors that still hold their pixels, oldest first.
  const std::vector<std::string>& switchedAwayIds() const { return switchedAwayIds_; }
  const std::set<std::string>& fetchingIds() const { return fetchingIds_; }
  std::shared_ptr<const CursorData> currentData() const { return cache_; }
  std::shared_ptr<const CursorData> cursorData(const std::string& cursorId) const;
  const std::optional<std::string>& lastShownKey() const { return lastShownKey_; }
  // Whether the peer's cursor is drawn over the frame (the session's
  // "show remote cursor" holder; false without one).
  bool showsRemoteCursor() const;
  // True within 1000 ms after the peer last moved its pointer.
  bool isPeerControlProtected() const;

  std::string peerId;

  // A new ID that differs clears the unavailable mark.
  void setId(const std::string& id);
  Task<void> updateCursorPosition(const Json& event, const std::string& peerId);
  bool isConnIn2Secs();
  // Shows the cursor `id` from the caches or fetches its shape.
  void updateCursorId();
  // Stores a cursor image (from the session stream or fetched again) and
  // makes it current when its id is.
  Task<void> updateCursorData(CursorData data);
  // Fetches the current cursor's shape from the core again (once at a time).
  Task<void> restorePixels(std::string cursorId);
  void updateDisplayOrigin(double x, double y, bool updateCursorPos = true);
  // Puts the cursor at the remote point shown at the view's top-left corner
  // (what a window reports of itself to another window).
  void moveLocal();
  void clear();
  void disposeImages();
  // The platform cursor key of a cursor of this model.
  std::string keyOf(const std::string& cursorId) const;

 private:
  bool updateCurData();
  void evictImages();
  void switchedAway(const CursorDataPtr& data);
  void markUnavailable(std::int64_t generation, const std::string& cursorId);
  void storeData(CursorDataPtr data);
  void forget(const std::string& cursorId);
  void showKey(CursorDataPtr data);

  std::weak_ptr<FFI> parent_;
  CursorImagePtr image_;
  // Decoded images, least recently used first.
  std::vector<std::pair<std::string, CursorImagePtr>> images_;
  CursorDataPtr cache_;  // the current cursor's data
  std::map<std::string, CursorDataPtr> cacheMap_;
  std::vector<std::string> cacheOrder_;  // ids of cacheMap_, least recently stored first
  std::set<std::string> cachedKeys_;
  double x_ = -10000.0, y_ = -10000.0;
  std::string id_ = "-1";
  double hotx_ = 0.0, hoty_ = 0.0;
  double displayOriginX_ = 0.0, displayOriginY_ = 0.0;
  std::optional<std::int64_t> firstUpdateMouseTime_;
  bool gotMouseControl_ = true;
  std::int64_t lastPeerMouse_;
  std::int64_t instanceNumber_;
  std::set<std::string> fetchingIds_;
  std::set<std::string> registeredIds_;
  std::vector<std::string> switchedAwayIds_;  // oldest first
  std::optional<std::string> lastShownKey_;
  std::optional<std::string> unavailableId_;
  std::int64_t generation_ = 0;
  CursorManager* manager_ = nullptr;
};

// Checks a core cursor shape and keeps it as a cursor image; none with a log
// line when the bytes do not match the size.
CursorImagePtr decodeCursorImage(const CursorData& d);

// What decides the size of the local pointer drawn as the peer's cursor.
struct DesktopCursorScaleInput {
  bool zoomCursor = false;
  std::string platform;   // the peer's
  std::string viewStyle;  // "original", "adaptive", "custom"
  double canvasScale = 1.0;
  std::int64_t currentDisplay = 0;          // -1: all displays together
  std::optional<double> firstShownScale;  // scale of the first shown display
  double pointerDisplayScale = 1.0;         // of the display under the pointer
  double devicePixelRatio = 1.0;
};
// The factor from the peer's cursor pixels to the pointer's logical size:
// with "zoom cursor" the pointer follows the picture's scale, otherwise one
// cursor pixel per screen pixel, corrected by the peer display's scale.
double desktopCursorScale(const DesktopCursorScaleInput& in);

// A cursor size asked for and the one given: at most 512 pixels a side, and
// a rescaled cursor keeps its longer side at 12 pixels at least.
struct CursorScaling {
  double scale = 1.0;
  std::int32_t width = 0, height = 0;
  bool rejected = false;  // the request was not a usable scale, or was lowered
};
CursorScaling limitCursorScale(std::int32_t width, std::int32_t height, double requested, double current = 1.0);

// Resizes premultiplied 4-channel pixels (`stride` bytes a row) by averaging
// each target pixel's block of source pixels; averaged premultiplied, the
// colours are weighted by their alpha, so clear pixels do not darken the
// edges. Growing repeats pixels.
std::vector<std::uint8_t> boxResizePremultiplied(const std::uint8_t* src, std::int32_t width, std::int32_t height,
                                                 std::int32_t stride, std::int32_t toWidth, std::int32_t toHeight);

// ---- small models ----------------------------------------------------------------

struct QualityMonitorData {
  std::optional<std::string> speed, fps, delay, targetBitrate, codecFormat, chroma;
};

class QualityMonitorModel : public ChangeNotifier {
 public:
  explicit QualityMonitorModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {}
  bool show() const { return show_; }
  const QualityMonitorData& data() const { return data_; }
  Task<void> checkShowQualityMonitor(const std::string& sessionId);
  void updateQualityStatus(const Json& event);

 private:
  std::weak_ptr<FFI> parent_;
  bool show_ = false;
  QualityMonitorData data_;
};

class RecordingModel : public ChangeNotifier {
 public:
  explicit RecordingModel(std::weak_ptr<FFI> parent) : parent_(std::move(parent)) {}
  bool start() const { return start_; }
  void updateStatus(bool v) {
    start_ = v;
    notifyListeners();
  }
  Task<void> toggle();

 private:
  std::weak_ptr<FFI> parent_;
  bool start_ = false;
};

class ElevationModel : public ChangeNotifier {
 public:
  bool canElevate = false;
  bool running = false;
  void onPeerInfo(const PeerInfo& pi) {
    canElevate = pi.platform == "Windows" && !pi.sasEnabled;
    running = false;
  }
};

// ---- the event dispatcher --------------------------------------------------------

using EventMap = Json;
using SessionEventHandler = std::function<Task<void>(const EventMap&)>;

class FfiModel : public ChangeNotifier {
 public:
  explicit FfiModel(std::weak_ptr<FFI> parent);
  ~FfiModel() override;

  const std::string& sessionId() const { return sessionId_; }
  CachedPeerData cachedPeerData;
  std::shared_ptr<PeerInfo> peerInfo() const { return pi_; }
  PeerInfo& pi() { return *pi_; }
  std::map<std::string, bool>& permissions() { return *permissions_; }
  const std::map<std::string, bool>& permissions() const { return *permissions_; }
  // True unless the peer withheld the keyboard.
  bool keyboard() const;
  bool isPeerAndroid() const { return pi_->platform == "Android"; }

  std::optional<std::int64_t> lastSelectedDisplay;
  std::optional<std::int64_t> pendingRestoreDisplay() const { return pendingRestoreDisplay_; }
  const std::optional<Rect>& rect() const { return rect_; }
  std::optional<bool> secure() const { return secure_; }
  std::optional<bool> direct() const { return direct_; }
  bool touchMode() const { return touchMode_; }
  bool viewOnly() const { return viewOnly_; }
  bool showMyCursor() const { return showMyCursor_; }
  VirtualMouseMode virtualMouseMode;
  std::int64_t reconnectTimeout() const { return reconnectTimeout_; }
  std::optional<std::int64_t> offlineRetryStart() const { return offlineRetryStart_; }
  bool retryTimerActive() const { return retryTimerOn_; }
  bool restartReconnectTimerActive() const { return restartReconnectOn_; }
  bool pendingRestoreTimerActive() const { return pendingRestoreOn_; }
  Observable<bool> waitForImageDialogShow{true};
  Observable<bool> waitForFirstImage{true};
  bool textureRenderChanged() const { return textureRenderChanged_; }
  // From a reconnect to the new link's first picture: the old picture is
  // still shown (so `waitForFirstImage` is not set yet), but the login
  // dialogs over it need the keys.
  bool reconnecting() const { return reconnecting_; }
  bool screenshotTimerActive() const { return screenshotOn_; }
  // The toolbar's screenshot guard (30 s), cleared by "screenshot".
  void startScreenshotTimer();

  void clear();
  SessionEventHandler startEventListener(const std::string& sessionId, const std::string& peerId);
  // Installs the dispatcher as the window's callback for global events that
  // no named handler takes.
  void updateEventListener(const std::string& sessionId, const std::string& peerId,
                           const std::function<void(std::function<void(const EventMap&)>)>& setEventCallback);

  // Peer info, displays and resolutions.
  Task<void> handlePeerInfo(EventMap evt, std::string peerId, bool isCache);
  Task<void> handleSyncPeerInfo(EventMap evt, std::string peerId);
  void handlePlatformAdditions(const EventMap& evt);
  Task<void> handleSwitchDisplay(EventMap evt, std::string peerId);
  void handleFollowCurrentDisplay(const EventMap& evt, const std::string& peerId);
  static Display evtToDisplay(const Json& d);
  void handleResolutions(const Json& value);
  Task<void> updateCurDisplay(bool updateCursorPos = false);
  Task<void> switchToNewDisplay(std::int64_t display, std::string peerId, bool updateCursorPos = false);
  Task<void> tryUseAllMyDisplaysForTheRemoteSession(std::string peerId);
  Task<void> checkDesktopKeyboardMode();
  // A Linux peer on Wayland takes only its own keymap's keys: its session is
  // switched to "map" once, when the core supports that mode. A failure is
  // logged and a later call tries again; overlapping calls run once.
  Task<void> normalizeWaylandKeyboardModeIfNeeded();
  // Asks the audit server for the GUID of this connection's audit record (up
  // to 6 tries), which the note at the session's end is written to.
  Task<void> queryAuditGuid(std::string peerId);
  Task<void> handleCachedPeerData(CachedPeerData data, std::string peerId);
  // The rectangle bounding the displays shown now (none for a display index
  // out of range), in the peer's coordinates: a Linux peer's displays at
  // their scaled size. The view's canvas, painting and pointer follow it.
  std::optional<Rect> displaysRect() const;
  bool isOriginalResolution() const;
  bool isOriginalResolutionSet() const;
  bool isVirtualDisplayResolution() const;
  void cancelPendingRestore();
  // Takes the pending restore display (and cancels its timer).
  std::optional<std::int64_t> takePendingRestore();

  // Message boxes, errors and reconnection.
  void handleMsgBox(const EventMap& evt);
  void showMsgBox(const std::string& type, const std::string& title, const std::string& text,
                  const std::string& link, bool hasRetry);
  // A peer that cannot be reached for now, after the session had been
  // established: one offline at the rendezvous server is retried for 30
  // seconds from the first such box, one the network cannot reach for as
  // long as that lasts.
  bool shouldAutoRetryOnOffline(const std::string& type, const std::string& title, const std::string& text);
  void showRelayHintDialog(const std::string& type, const std::string& title, const std::string& text);
  void showConnectedWaitingForImage(const std::string& type, const std::string& title, const std::string& text);
  void handleToast(const EventMap& evt);
  // The core's word that the peer has said nothing for a while (`silent`),
  // or has spoken again: a box says the session waits for it.
  void handlePeerSilent(bool silent);
  void resetRestartReconnectState();
  // Reconnects the session; cancels the automatic retry timer first.
  void reconnect(bool forceRelay);
  void onFirstImage();
  // "Connecting..." with a Cancel that closes the tab, unless the peer
  // already answered (its information or any message box came first): the
  // box must not cover a question. It goes with the first message box, the
  // peer's information or the first frame.
  void showConnectingUnlessAnswered();
  // The peer has said something: a message box came.
  bool msgBoxSeen() const { return msgBoxSeen_; }

 private:
  void showConnectingBox();

 public:

  // Permissions, connection type and flags.
  void updatePermission(const EventMap& evt, const std::string& peerId);
  void setPermissions(const std::map<std::string, bool>& p);
  void clearPermissions() { permissions_->clear(); }
  void setConnectionType(const std::string& peerId, bool secure, bool direct, const std::string& streamType);
  void updateBlockInputState(const EventMap& evt, const std::string& peerId);
  Task<void> updatePrivacyMode(std::string peerId);
  void setViewOnly(const std::string& peerId, bool value);
  void setShowMyCursor(bool value);
  void updateLastCursorId(const EventMap& evt);
  void handleCursorId(const EventMap& evt);
  Task<void> handleCursorData(std::string id, std::int32_t hotx, std::int32_t hoty, std::int32_t width,
                              std::int32_t height, std::vector<std::uint8_t> rgba);

 private:
  friend class FFI;
  Task<void> dispatch(EventMap evt, std::string sessionId, std::string peerId);
  Task<void> updateSessionWidthHeight();
  Task<void> handleScreenshot(EventMap evt);
  void handleUseTextureRender(const EventMap& evt);
  void onRestartMessage();
  SessionUi& ui() const;
  CoreApi& core() const;
  Scheduler& sched() const;
  SharedStates* states() const;

  std::weak_ptr<FFI> parent_;
  std::string sessionId_;
  std::shared_ptr<PeerInfo> pi_ = std::make_shared<PeerInfo>();
  std::shared_ptr<std::map<std::string, bool>> permissions_;
  std::optional<std::int64_t> pendingRestoreDisplay_;
  Timer pendingRestoreTimer_;
  bool pendingRestoreOn_ = false;
  std::optional<Rect> rect_;
  std::optional<bool> secure_, direct_;
  bool touchMode_ = false;
  Timer retryTimer_;
  bool retryTimerOn_ = false;
  Timer restartReconnectTimer_;
  bool restartReconnectOn_ = false;
  std::int64_t reconnectTimeout_ = 1;
  std::optional<std::int64_t> offlineRetryStart_;  // monotonic ms
  bool viewOnly_ = false;
  bool showMyCursor_ = false;
  Timer waitForImageTimer_;
  bool textureRenderChanged_ = false;
  bool reconnecting_ = false;
  bool msgBoxSeen_ = false;        // the peer has said something
  bool connectingShown_ = false;   // the "Connecting..." box is up
  Timer screenshotTimer_;
  bool screenshotOn_ = false;
  bool waylandKeyboardNormalized_ = false, waylandKeyboardNormalizing_ = false;
  Timer privacyRetryTimer_;
};

// ---- the container ---------------------------------------------------------------

struct StartArgs {
  bool isFileTransfer = false;
  bool isViewCamera = false;
  bool isPortForward = false;
  bool isRdp = false;
  bool isTerminal = false;
  std::optional<std::string> switchUuid;
  std::optional<std::string> password;
  std::optional<bool> isSharedPassword;
  std::optional<std::string> loginMethod;
  std::optional<std::string> connToken;
  std::optional<bool> forceRelay;
  std::optional<std::int64_t> tabWindowId;
  std::optional<std::int64_t> display;
  std::optional<std::vector<std::int32_t>> displays;
};

class FFI : public std::enable_shared_from_this<FFI> {
 public:
  // A container over the window's environment; `sessionId` none: a new
  // random one.
  static std::shared_ptr<FFI> create(const SessionEnv& env, std::optional<std::string> sessionId = std::nullopt);
  ~FFI();
  FFI(const FFI&) = delete;
  FFI& operator=(const FFI&) = delete;

  const std::string& id() const { return id_; }
  ConnType connType() const { return connType_; }
  bool closed() const { return closed_; }
  const std::string& sessionId() const { return sessionId_; }
  const SessionEnv& env() const { return env_; }
  SessionUi& ui() const;
  // The window's views come after the container (the main window's
  // container is made at start): they attach here.
  void setUi(SessionUi* ui) { env_.ui = ui; }
  void setStateGlobal(StateGlobal* s) { env_.stateGlobal = s; }

  ImageModel& imageModel() { return *imageModel_; }
  FfiModel& ffiModel() { return *ffiModel_; }
  CursorModel& cursorModel() { return *cursorModel_; }
  CanvasModel& canvasModel() { return *canvasModel_; }
  QualityMonitorModel& qualityMonitorModel() { return *qualityMonitorModel_; }
  RecordingModel& recordingModel() { return *recordingModel_; }
  ElevationModel& elevationModel() { return *elevationModel_; }
  TextureModel& textureModel() { return *textureModel_; }
  // The remote page's input model (none until the page sets it).
  InputHooks* inputModel() const { return input_.get(); }
  void setInputModel(std::shared_ptr<InputHooks> m) { input_ = std::move(m); }

  void start(const std::string& peerId, const StartArgs& args = {});
  Task<void> close(bool closeSession = true);
  // The first-frame work, run for every served frame item.
  Task<void> onEvent2UIRgba();
  void applyPendingMonitorRestore();
  // Serves one stream item (what the stream's listener calls).
  void onStreamItem(generated_bridge::EventToUI item);

  // Frames served and acknowledged (for tests and statistics).
  std::uint64_t framesAcknowledged() const { return framesAcked_; }
  bool hasGpuTextureRender() const { return gpuTextureRender_; }

 private:
  FFI(const SessionEnv& env, std::string sessionId);
  void init();
  void ack(std::int64_t display);
  Task<void> restoreCachedData(std::string peerId, std::int64_t tabWindowId, bool closeArg);
  friend class ImageModel;

  SessionEnv env_;
  std::string id_;
  ConnType connType_ = ConnType::defaultConn;
  bool closed_ = false;
  std::string sessionId_;
  std::optional<std::int64_t> tabWindowId_;
  std::optional<std::int64_t> display_;
  bool firstItemServed_ = false;
  bool gpuTextureRender_ = false;
  std::uint64_t framesAcked_ = 0;
  std::unique_ptr<ImageModel> imageModel_;
  std::unique_ptr<FfiModel> ffiModel_;
  std::unique_ptr<CursorModel> cursorModel_;
  std::unique_ptr<CanvasModel> canvasModel_;
  std::unique_ptr<QualityMonitorModel> qualityMonitorModel_;
  std::unique_ptr<RecordingModel> recordingModel_;
  std::unique_ptr<ElevationModel> elevationModel_;
  std::unique_ptr<TextureModel> textureModel_;
  std::shared_ptr<InputHooks> input_;
  SessionEventHandler handler_;
  std::optional<CoreSubscription> stream_;
};

// The process's container without a session (main and connection-manager
// windows): made by initGlobalFFI in the window's start and kept by it.
std::shared_ptr<FFI> initGlobalFFI(const SessionEnv& env);

// Shows `display` of the peer in the session's own tab (-1: all displays as
// one picture): the display menu's and the monitor restore's way. With
// `recordSelection` the choice is remembered as the user's and a pending
// restore is dropped; the core is asked to stream the displays shown.
Task<void> openMonitorInTheSameTab(std::int64_t display, FFI& ffi, bool recordSelection = true,
                                   bool updateCursorPos = true);

}  // namespace app::models
