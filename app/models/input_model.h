// The input of one session: local keys and pointer events become the core's
// input calls. Keys travel by the session's keyboard mode: "legacy" (and
// "translate") as key names with the modifier flags, "map" as the platform
// key value and hardware code; pointer events become the JSON mouse message,
// mapped from the view onto the peer's display.
//
// The model holds no widgets. It reaches the core through CoreApi and its
// session (canvas, display, permissions, peer) through InputSession; the
// session window implements both over its session models and the bridge.
// Everything runs on the window's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"
#include "models/input_geometry.h"
#include "models/local_shortcut_dispatcher.h"
#include "models/other_windows.h"
#include "models/relative_mouse_model.h"
#include "models/trackpad_input.h"

namespace app::models {

class StateGlobal;

// ---- key events ------------------------------------------------------------------------

// Logical key identifiers of the named and modifier keys (a character key's
// logical key is its code point).
namespace logical_key {
inline constexpr std::uint64_t kPlane = 0x100000000ULL;   // named keys
inline constexpr std::uint64_t kModPlane = 0x200000000ULL;  // modifiers, keypad, sleep
inline constexpr std::uint64_t controlLeft = kModPlane + 0x100, controlRight = kModPlane + 0x101;
inline constexpr std::uint64_t shiftLeft = kModPlane + 0x102, shiftRight = kModPlane + 0x103;
inline constexpr std::uint64_t altLeft = kModPlane + 0x104, altRight = kModPlane + 0x105;
inline constexpr std::uint64_t metaLeft = kModPlane + 0x106, metaRight = kModPlane + 0x107;
inline constexpr std::uint64_t superKey = kModPlane + 0x108;  // X11's Super, apart from the meta keys
}  // namespace logical_key

struct KeyEvent {
  enum class Kind { down, repeat, up };
  Kind kind = Kind::down;
  std::uint32_t physical = 0;  // USB HID usage: page << 16 | id
  std::uint64_t logical = 0;
  std::string character;       // what the key types; empty for none
  std::string label;           // the key's display label, the last name fallback
  // Modifiers held, the key's own change included (a Ctrl press reports ctrl).
  bool alt = false, control = false, shift = false, meta = false;
  // Platform data: the GDK key value and the hardware key code; -1 unknown.
  std::int32_t platformCode = -1;
  std::int32_t positionCode = -1;
  bool isDown() const { return kind != Kind::up; }
};

struct LockState {
  bool caps = false, num = false, scroll = false;
};
// 2 caps, 4 num, 8 scroll lock.
std::int32_t buildLockModes(const LockState& s);

// The name a key travels under in "legacy" mode: by physical key, else by
// logical key, else the display label (upper-cased for a character), else "".
std::string keyName(const KeyEvent& e);
std::optional<std::string> physicalKeyName(std::uint32_t usage);
std::optional<std::string> logicalKeyName(std::uint64_t logical);

// ---- pointer events --------------------------------------------------------------------

struct PointerEvent {
  std::string kind = "mouse";  // "mouse", "touch", "stylus", "trackpad"
  Point position;              // in the window, logical pixels
  Point localPosition;         // in the image view
  int buttons = 0;             // 1 left, 2 right, 4 wheel, 8 back, 16 forward
};

enum class MouseButtons { left, right, wheel, back, forward };
std::string mouseButtonName(MouseButtons b);
// 1 "left", 2 "right", 4 "wheel", 8 "back", 16 "forward"; "" otherwise.
std::string buttonsName(int mask);

// ---- what the model needs ---------------------------------------------------------------

// What the model reads of its session and the canvas calls it makes.
class InputSession {
 public:
  virtual ~InputSession() = default;
  // The session is gone or closed: nothing that needs it is done.
  virtual bool alive() const = 0;
  virtual bool closed() const = 0;
  virtual std::string peerId() const = 0;
  virtual bool isCamera() const = 0;
  // The "keyboard" permission (granted unless present and false).
  virtual bool keyboardPerm() const = 0;
  virtual bool isViewOnly() const = 0;
  virtual bool showMyCursor() const = 0;
  virtual std::string peerPlatform() const = 0;
  // The current display's rectangle in remote coordinates.
  virtual std::optional<Rect> displayRect() const = 0;
  virtual CanvasCoords canvas() const = 0;
  virtual WindowFrameState frameState() const = 0;
  virtual void moveDesktopMouse(double x, double y) = 0;
  virtual void edgeScrollMouse(double x, double y) = 0;
  virtual void updateLocalCursor() = 0;
  virtual LockState lockState() const = 0;
  // The peer's cursor: when it last moved on the peer's side (none: not
  // recently), and whether the local user has taken control since.
  virtual std::optional<std::int64_t> peerCursorMovedAtMs() const = 0;
  virtual bool localHasControl() const = 0;
  virtual void setLocalHasControl(bool v) = 0;
};

// What the UI's own shortcut matching needs of the window's shortcut model:
// the action bound to a key with these modifiers (none: no shortcut) and
// where a fired action goes. The session's "allow_swap_key" toggle is the
// core's.
struct ShortcutHooks {
  std::function<std::optional<std::string>(PhysicalKeyId key, bool alt, bool ctrl, bool shift)> match;
  std::function<void(const std::string& action)> trigger;
};

// The core's input sends are fired: a key or a mouse move waits for no
// reply. A failure known at once (no binding, a session id that is not a
// UUID) is logged as "[InputModel] <what> failed: <reason>".
void firedInput(const char* what, const Status& r);
void firedInput(const char* what, const Task<void>& call);

// ---- the model --------------------------------------------------------------------------

class InputModel {
 public:
  InputModel(std::string sessionId, InputSession& session, CoreApi& core, StateGlobal& state, Scheduler& sched);
  ~InputModel();
  InputModel(const InputModel&) = delete;
  InputModel& operator=(const InputModel&) = delete;

  const std::string& sessionId() const { return sessionId_; }

  // ---- keys ----
  const std::string& keyboardMode() const { return keyboardMode_; }
  // Reads the session's mode from the core ("legacy" when it has none).
  Task<void> updateKeyboardMode();
  // The mode the core keeps for the session, once it was stored there.
  void setKeyboardMode(std::string mode) { keyboardMode_ = std::move(mode); }

  // Both always count the event as handled.
  bool handleRawKeyEvent(const KeyEvent& e);
  bool handleKeyEvent(const KeyEvent& e);

  // Session shortcuts matched by the UI (keys forwarded by name, and every
  // key of a view-only session).
  void setShortcutHooks(ShortcutHooks hooks) { shortcutHooks_ = std::move(hooks); }
  LocalShortcutDispatcher& localUiShortcuts();

  bool shift() const { return shift_; }
  bool ctrl() const { return ctrl_; }
  bool alt() const { return alt_; }
  bool command() const { return command_; }
  void resetModifiers();

  // The pointer entered (true) or left the remote view: every modifier held
  // on the peer is released; the core is told when it captures the keyboard.
  void enterOrLeave(bool enter);
  // Whether the core may take the local keyboard for this view now ("Input
  // source 1"); unset: always. `grabAllowedNow` asks again for a pointer
  // that is already over the view.
  void setGrabGate(std::function<bool()> gate) { grabGate_ = std::move(gate); }
  void grabAllowedNow();
  // The keyboard focus left the view for another control of its window (the
  // toolbar, the chat) with the pointer maybe still over the picture: the
  // keys held down in the view are let go at the peer and the core gives its
  // keyboard grab back, so the next keys reach that control, and forgets the
  // shortcut keys held. (The focus coming back asks for the grab again:
  // `grabAllowedNow`.)
  void viewLostKeyboard();

  // A named key with the current modifier flags, when the keyboard may be used.
  void inputKey(const std::string& name, bool down = false, bool press = true);
  // A HID key down, 100 ms, up (the mobile hardware keys).
  void tapHidKey(std::int32_t usage);

  // ---- pointer ----
  void onPointHoverImage(const PointerEvent& e);
  void onPointDownImage(const PointerEvent& e);
  void onPointUpImage(const PointerEvent& e);
  void onPointMoveImage(const PointerEvent& e);
  // The pointer left the view at `pos`: the remote pointer goes to the edge.
  void tryMoveEdgeOnExit(Point pos);
  void refreshMousePos();

  void moveMouse(double x, double y);
  void sendMouse(const std::string& type, MouseButtons button);
  void tap(MouseButtons button);
  // An Android peer's navigation: back (the right button for peers that
  // predate the back button), home (the wheel button) and recent apps (the
  // wheel button held for half a second).
  void mobileBack(bool rightButton) { tap(rightButton ? MouseButtons::right : MouseButtons::back); }
  void mobileHome() { tap(MouseButtons::wheel); }
  void mobileApps();
  // A mouse message of its own kind ("wheel", "move_relative") with the held
  // modifiers added; the caller has made the session's checks.
  void sendMouseMessage(nlohmann::ordered_json m);

  // One pointer event of `type` ("mousedown", "mouseup", "mousemove") with
  // the button mask `buttons`: the mouse message text it sends, or none.
  std::optional<std::string> handleMouse(const std::string& type, int buttons, Point pos, bool edgeScroll = false,
                                         bool moveCanvas = true, bool onExit = false);
  std::optional<Point> handlePointerDevicePos(const std::string& kind, bool isMove, const std::string& type,
                                              double x, double y, int buttons = 1, bool edgeScroll = false,
                                              bool moveCanvas = true, bool onExit = false);
  // Trackpad pans to a touch peer go the way the pointer does: their start
  // and end (window positions, logical pixels) become peer positions through
  // the remote-rectangle filter, and every pan waits while the peer's user
  // holds the pointer.
  void bindTouchPans(TrackpadInput::Session& s);
  // The peer's other session windows, for a mouse drag that leaves this
  // window: the press asks for them, the first move of the drag fetches
  // them, and a move over one of them lands on the peer's screen as that
  // window shows it. None (the default, and a camera view): drags stay here.
  void attachOtherWindows(touch::SessionWindows* windows);
  const OtherWindowsSnapshot* otherWindows() const { return otherWindows_.get(); }

  // The side buttons that the runner reports. A release reaches the model
  // that received the press, wherever the pointer is now.
  static void onSideMouseButton(const std::string& button, const std::string& type);
  void disposeSideButtonTracking();
  // When the session's view goes: relative mouse mode ends for good, and the
  // window's per-peer relative-mode map forgets the peer.
  void disposeRelativeMouseMode();
  static InputModel* underPointer();

  // Relative mouse mode: made with what the window supplies (its frame, its
  // view, moving the cursor, toasts); the model fills in the session's part.
  void attachRelativeMouse(RelativeMouseModel::Deps windowDeps);
  RelativeMouseModel* relativeMouse() { return relative_.get(); }
  // Through the relative mouse model once attached (its enable may be
  // refused or complete later).
  void setRelativeMouseMode(bool on);
  // The core's keyboard grab saw the exit chord: the held modifiers are
  // released at the peer first.
  void exitRelativeMouseModeWithKeyRelease();

  Observable<bool>& isPhysicalMouse() { return isPhysicalMouse_; }
  Observable<bool>& relativeMouseMode() { return relativeMouseMode_; }
  Point lastMousePos() const { return lastMousePos_; }
  bool pointerInsideImage() const { return pointerInsideImage_; }
  int sentDownButtons() const { return sentDownButtons_; }

 private:
  // Keys
  struct ReleaseSlots {
    // left shift, right shift, left control, right control, left alt, right
    // alt, left meta, right meta, super
    std::optional<KeyEvent> slots[9];
  };
  static int modifierSlot(std::uint64_t logical);
  bool isInputSourceUi();
  // Whether the core's keyboard grab takes the keys now: its input source,
  // the pointer over the picture, the grab allowed and asked for. Otherwise
  // a key the focused view gets goes the UI's way, so typing does not depend
  // on where the pointer rests.
  bool coreGrabHasKeys();
  // Tells the core the pointer entered (it takes the keyboard) or left.
  void tellEnterOrLeave(bool enter);
  void updateRawReleaseDown(const KeyEvent& e);
  void updateRawReleaseUp(const KeyEvent& e);
  void releaseRawSlots();
  void releaseKeySlots();
  void legacyKeyboardModeRaw(const KeyEvent& e);
  void mapKeyboardModeRaw(const KeyEvent& e);
  void sendRawKey(const KeyEvent& e, bool down, bool press);
  void newKeyboardMode(const std::string& character, std::int32_t usage, bool down);

  // UI shortcuts
  bool tryDispatchRawUiShortcut(const KeyEvent& e, bool releaseModifiers);
  Task<void> releaseUiShortcutModifiers();
  void trackUiShortcutKey(const KeyEvent& e);
  std::set<PhysicalKeyId> pressedModifierKeys() const;
  void syncUiShortcutModifiersAfterViewOnly(PhysicalKeyId key);

  // Pointer
  bool blockedByViewOnly() const;
  // The event's type and button mask after the last buttons seen (a move
  // whose buttons changed is a press or a release).
  std::pair<std::string, int> getMouseEvent(const PointerEvent& e, const std::string& type);
  std::optional<std::string> processEventToPeer(const std::string& type, int buttons, Point pos, bool moveCanvas,
                                                bool onExit, bool edgeScroll);
  bool checkPeerControlProtected(double x, double y);
  void modify(nlohmann::ordered_json& m) const;
  // The held modifiers as the message's last keys, written into its text
  // before the closing brace.
  void appendModifiers(std::string& text) const;
  void sendMouseUnchecked(const std::string& type, MouseButtons button);
  std::string buttonMessage(const std::string& type, MouseButtons button);
  void sendSideButton(const std::string& type, MouseButtons button, bool release);
  void send(const nlohmann::ordered_json& m);

  std::string sessionId_;
  InputSession& session_;
  CoreApi& core_;
  StateGlobal& state_;
  Scheduler& sched_;

  std::string keyboardMode_;
  bool shift_ = false, ctrl_ = false, alt_ = false, command_ = false;
  ReleaseSlots rawSlots_;
  ReleaseSlots keySlots_;

  bool pointerMovedAfterEnter_ = false;
  bool pointerInsideImage_ = false;
  // The core was last told the pointer entered (it takes the keyboard).
  bool grabAsked_ = false;
  Observable<bool> isPhysicalMouse_{false};
  Observable<bool> relativeMouseMode_{false};
  // Mirrors the mode into the window's per-peer map (the tab bar's hint
  // reads it) under the peer it was last written for.
  Subscription relativeModeWorker_;
  std::string relativeModePeer_;
  int lastButtons_ = 0;
  int sentDownButtons_ = 0;
  Point lastMousePos_;
  std::int64_t lastWheelMicros_ = 0;
  bool stopFling_ = true;
  bool queryOtherWindowCoords_ = false;
  std::unique_ptr<OtherWindowsSnapshot> otherWindows_;

  ShortcutHooks shortcutHooks_;
  std::function<bool()> grabGate_;
  // Physical keys down as the raw key events tell (view-only included).
  std::set<PhysicalKeyId> rawPressed_;
  std::unique_ptr<RelativeMouseModel> relative_;
  std::shared_ptr<LocalShortcutDispatcher> localUiShortcuts_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::models
