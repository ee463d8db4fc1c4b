#include "models/input_model.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "models/common/debug_print.h"
#include "models/state_model.h"

namespace app::models {

namespace {

constexpr const char* kInputSourceUi = "Input source 2";

const std::unordered_map<std::uint32_t, std::string>& physicalTable() {
  static const auto table = [] {
    std::unordered_map<std::uint32_t, std::string> t;
    for (int i = 0; i < 26; ++i) t[0x70004 + i] = std::string("VK_") + static_cast<char>('A' + i);
    for (int i = 0; i < 9; ++i) t[0x7001E + i] = "VK_" + std::to_string(i + 1);
    t[0x70027] = "VK_0";
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0x70028, "VK_ENTER"},     {0x70029, "VK_ESCAPE"},    {0x7002A, "VK_BACK"},      {0x7002B, "VK_TAB"},
        {0x7002C, "VK_SPACE"},     {0x7002D, "VK_MINUS"},     {0x7002E, "VK_PLUS"},      {0x7002F, "VK_LBRACKET"},
        {0x70030, "VK_RBRACKET"},  {0x70033, "VK_SEMICOLON"}, {0x70034, "VK_QUOTE"},     {0x70036, "VK_COMMA"},
        {0x70038, "VK_SLASH"},     {0x70039, "VK_CAPITAL"},   {0x70049, "VK_INSERT"},    {0x7004A, "VK_HOME"},
        {0x7004B, "VK_PRIOR"},     {0x7004C, "VK_DELETE"},    {0x7004D, "VK_END"},       {0x7004E, "VK_NEXT"},
        {0x7004F, "VK_RIGHT"},     {0x70050, "VK_LEFT"},      {0x70051, "VK_DOWN"},      {0x70052, "VK_UP"},
        {0x70053, "Num Lock"},     {0x70054, "VK_DIVIDE"},    {0x70055, "VK_MULTIPLY"},  {0x70056, "VK_SUBTRACT"},
        {0x70057, "VK_ADD"},       {0x70058, "VK_ENTER"},     {0x70062, "VK_NUMPAD0"},   {0x70063, "VK_DECIMAL"},
        {0x70075, "VK_HELP"},      {0x70077, "VK_SELECT"},    {0x70088, "VK_KANA"},      {0x7008A, "VK_CONVERT"},
        {0x700E0, "VK_CONTROL"},   {0x700E1, "VK_SHIFT"},     {0x700E2, "VK_MENU"},      {0x700E3, "Meta"},
        {0x700E4, "RControl"},     {0x700E5, "RShift"},       {0x700E6, "RAlt"},         {0x700E7, "RWin"},
        {0x10082, "VK_SLEEP"},     {0xC00B1, "VK_PAUSE"},     {0xC00CD, "VK_PAUSE"},     {0xC019E, "LOCK_SCREEN"},
        {0xC0208, "VK_PRINT"},
    };
    for (const auto& [k, v] : rows) t[k] = v;
    for (int i = 0; i < 12; ++i) t[0x7003A + i] = "VK_F" + std::to_string(i + 1);
    for (int i = 0; i < 9; ++i) t[0x70059 + i] = "VK_NUMPAD" + std::to_string(i + 1);
    return t;
  }();
  return table;
}

const std::unordered_map<std::uint64_t, std::string>& logicalTable() {
  static const auto table = [] {
    using namespace logical_key;
    std::unordered_map<std::uint64_t, std::string> t;
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0x20, "VK_SPACE"},
        {0x22, "VK_QUOTE"},
        {0x2C, "VK_COMMA"},
        {0x2D, "VK_MINUS"},
        {0x2F, "VK_SLASH"},
        {0x3B, "VK_SEMICOLON"},
        {0x3D, "VK_PLUS"},
        {0x5B, "VK_LBRACKET"},
        {0x5C, "VK_BACKSLASH"},
        {0x5D, "VK_RBRACKET"},
        {kPlane + 0x08, "VK_BACK"},
        {kPlane + 0x09, "VK_TAB"},
        {kPlane + 0x0D, "VK_ENTER"},
        {kPlane + 0x1B, "VK_ESCAPE"},
        {kPlane + 0x7F, "VK_DELETE"},
        {kPlane + 0x104, "VK_CAPITAL"},
        {kPlane + 0x301, "VK_DOWN"},
        {kPlane + 0x302, "VK_LEFT"},
        {kPlane + 0x303, "VK_RIGHT"},
        {kPlane + 0x304, "VK_UP"},
        {kPlane + 0x305, "VK_END"},
        {kPlane + 0x306, "VK_HOME"},
        {kPlane + 0x307, "VK_NEXT"},
        {kPlane + 0x308, "VK_PRIOR"},
        {kPlane + 0x401, "VK_CLEAR"},
        {kPlane + 0x407, "VK_INSERT"},
        {kPlane + 0x504, "VK_CANCEL"},
        {kPlane + 0x506, "VK_EXECUTE"},
        {kPlane + 0x508, "VK_HELP"},
        {kPlane + 0x509, "VK_PAUSE"},
        {kPlane + 0x50C, "VK_SELECT"},
        {kPlane + 0x608, "VK_PRINT"},
        {kPlane + 0x705, "VK_CONVERT"},
        {kPlane + 0x706, "VK_FINAL"},
        {kPlane + 0x711, "VK_HANGUL"},
        {kPlane + 0x712, "VK_HANJA"},
        {kPlane + 0x713, "VK_JUNJA"},
        {kPlane + 0x718, "VK_KANA"},
        {kPlane + 0x719, "VK_KANJI"},
        {kPlane + 0xD2B, "Apps"},
        {kModPlane + 0x02, "VK_SLEEP"},
        {controlLeft, "VK_CONTROL"},
        {controlRight, "RControl"},
        {shiftLeft, "VK_SHIFT"},
        {shiftRight, "RShift"},
        {altLeft, "VK_MENU"},
        {altRight, "RAlt"},
        {kModPlane + 0x1F0, "VK_CONTROL"},
        {kModPlane + 0x1F2, "VK_SHIFT"},
        {kModPlane + 0x1F4, "VK_MENU"},
        {kModPlane + 0x1F6, "Meta"},
        {kModPlane + 0x22A, "VK_MULTIPLY"},
        {kModPlane + 0x22B, "VK_ADD"},
        {kModPlane + 0x22D, "VK_SUBTRACT"},
        {kModPlane + 0x22E, "VK_DECIMAL"},
        {kModPlane + 0x22F, "VK_DIVIDE"},
    };
    for (const auto& [k, v] : rows) t[k] = v;
    for (int i = 0; i < 10; ++i) t[0x30 + i] = "VK_" + std::to_string(i);
    for (int i = 0; i < 26; ++i) t[0x61 + i] = std::string("VK_") + static_cast<char>('A' + i);
    for (int i = 0; i < 12; ++i) t[kPlane + 0x801 + i] = "VK_F" + std::to_string(i + 1);
    for (int i = 0; i < 10; ++i) t[kModPlane + 0x230 + i] = "VK_NUMPAD" + std::to_string(i);
    return t;
  }();
  return table;
}

std::string upperUtf8(const std::string& s) {
  // ASCII letters are enough for the fallback's use (labels of character
  // keys); other characters are kept as they are.
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The process's side-button state: the model under the pointer and the
// model that received each side button's press.
InputModel*& underPointerRef() {
  static InputModel* m = nullptr;
  return m;
}
std::map<MouseButtons, InputModel*>& sideButtonDownModels() {
  static std::map<MouseButtons, InputModel*> m;
  return m;
}

}  // namespace

std::int32_t buildLockModes(const LockState& s) {
  return (s.caps ? 2 : 0) | (s.num ? 4 : 0) | (s.scroll ? 8 : 0);
}

std::optional<std::string> physicalKeyName(std::uint32_t usage) {
  const auto& t = physicalTable();
  auto it = t.find(usage);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> logicalKeyName(std::uint64_t logical) {
  const auto& t = logicalTable();
  auto it = t.find(logical);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::string keyName(const KeyEvent& e) {
  if (auto n = physicalKeyName(e.physical)) return *n;
  if (auto n = logicalKeyName(e.logical)) return *n;
  if (!e.label.empty()) return e.logical < logical_key::kPlane ? upperUtf8(e.label) : e.label;
  return "";
}

std::string mouseButtonName(MouseButtons b) {
  switch (b) {
    case MouseButtons::left:
      return "left";
    case MouseButtons::right:
      return "right";
    case MouseButtons::wheel:
      return "wheel";
    case MouseButtons::back:
      return "back";
    case MouseButtons::forward:
      return "forward";
  }
  return "";
}

std::string buttonsName(int mask) {
  switch (mask) {
    case 1:
      return "left";
    case 2:
      return "right";
    case 4:
      return "wheel";
    case 8:
      return "back";
    case 16:
      return "forward";
    default:
      return "";
  }
}

void firedInput(const char* what, const Status& r) { coreAnswer({"InputModel", what}, r); }

void firedInput(const char* what, const Task<void>& call) {
  if (const Status* r = call.result()) firedInput(what, *r);
}

InputModel::InputModel(std::string sessionId, InputSession& session, CoreApi& core, StateGlobal& state,
                       Scheduler& sched)
    : sessionId_(std::move(sessionId)), session_(session), core_(core), state_(state), sched_(sched) {
  relativeModeWorker_ = relativeMouseMode_.listen([this](const bool& on) {
    const std::string peer = session_.peerId();
    if (peer.empty()) return;
    auto modes = state_.relativeMouseModeState().get();
    modes[peer] = on;
    relativeModePeer_ = peer;
    state_.relativeMouseModeState().set(std::move(modes));
  });
}

void InputModel::disposeRelativeMouseMode() {
  relativeModeWorker_.cancel();
  if (relative_) relative_->dispose();
  if (relativeModePeer_.empty()) return;
  auto modes = state_.relativeMouseModeState().get();
  if (modes.erase(relativeModePeer_)) state_.relativeMouseModeState().set(std::move(modes));
  relativeModePeer_.clear();
}

InputModel::~InputModel() {
  relativeModeWorker_.cancel();
  *alive_ = false;
  if (underPointerRef() == this) underPointerRef() = nullptr;
  auto& down = sideButtonDownModels();
  for (auto it = down.begin(); it != down.end();) it = it->second == this ? down.erase(it) : std::next(it);
}

// ---- keys ---------------------------------------------------------------------------------

Task<void> InputModel::updateKeyboardMode() {
  std::weak_ptr<bool> alive = alive_;
  auto mode = co_await core_.sessionGetKeyboardMode(sessionId_);
  if (alive.expired()) co_return;
  if (!mode) {
    debugPrint("Failed to get the keyboard mode: " + mode.error());
    co_return;
  }
  keyboardMode_ = mode->value_or("legacy");
}

bool InputModel::isInputSourceUi() { return state_.getInputSource() == kInputSourceUi; }

bool InputModel::coreGrabHasKeys() {
  // Only once the core was asked for the keyboard: a view whose pointer came
  // in before the picture showed (the window opened under it) has not asked,
  // and a key dropped here would reach nobody.
  return !isInputSourceUi() && grabAsked_ && pointerInsideImage_ && (!grabGate_ || grabGate_());
}

void InputModel::tellEnterOrLeave(bool enter) {
  grabAsked_ = enter;
  firedInput("sessionEnterOrLeave", core_.sessionEnterOrLeave(sessionId_, enter));
}

int InputModel::modifierSlot(std::uint64_t logical) {
  using namespace logical_key;
  switch (logical) {
    case shiftLeft:
      return 0;
    case shiftRight:
      return 1;
    case controlLeft:
      return 2;
    case controlRight:
      return 3;
    case altLeft:
      return 4;
    case altRight:
      return 5;
    case metaLeft:
      return 6;
    case metaRight:
      return 7;
    case superKey:
      return 8;
    default:
      return -1;
  }
}

// Each modifier key has its own slot: a key pressed while a modifier of
// another kind is held is remembered too, so leaving the view releases it.
void InputModel::updateRawReleaseDown(const KeyEvent& e) {
  const int slot = modifierSlot(e.logical);
  if (slot >= 0) rawSlots_.slots[slot] = e;
}

void InputModel::updateRawReleaseUp(const KeyEvent& e) {
  const int slot = modifierSlot(e.logical);
  if (slot >= 0) rawSlots_.slots[slot].reset();
}

void InputModel::releaseRawSlots() {
  for (auto& slot : rawSlots_.slots) {
    if (!slot) continue;
    KeyEvent up = *slot;
    up.kind = KeyEvent::Kind::up;
    // The key's own modifier is no longer held once it is released.
    using namespace logical_key;
    if (up.logical == altLeft || up.logical == altRight) up.alt = false;
    if (up.logical == controlLeft || up.logical == controlRight) up.control = false;
    if (up.logical == shiftLeft || up.logical == shiftRight) up.shift = false;
    if (up.logical == metaLeft || up.logical == metaRight || up.logical == superKey) up.meta = false;
    handleRawKeyEvent(up);
    // A key-up that did not reach the key path (view-only, another input
    // source) leaves nothing to release later either.
    slot.reset();
  }
}

void InputModel::releaseKeySlots() {
  for (auto& slot : keySlots_.slots) {
    if (!slot) continue;
    KeyEvent up = *slot;
    handleKeyEvent(up);
    slot.reset();
  }
}

bool InputModel::handleRawKeyEvent(const KeyEvent& e) {
  if (!session_.alive()) return true;
  if (e.kind == KeyEvent::Kind::up)
    rawPressed_.erase(e.physical);
  else
    rawPressed_.insert(e.physical);
  if (session_.isViewOnly()) {
    tryDispatchRawUiShortcut(e, false);
    return true;
  }
  if (session_.isCamera()) return true;
  if (coreGrabHasKeys()) return true;

  using namespace logical_key;
  if (relative_) {
    // The exit chord of relative mouse mode (Ctrl with Alt) is not passed on.
    const bool isControl = e.logical == controlLeft || e.logical == controlRight;
    const bool isAlt = e.logical == altLeft || e.logical == altRight;
    if (relative_->handleKeyEvent(e.kind == KeyEvent::Kind::down, e.kind == KeyEvent::Kind::up, isControl, isAlt, alt_,
                                  ctrl_)) {
      if (e.kind == KeyEvent::Kind::up) {
        if (isAlt) alt_ = false;
        if (isControl) ctrl_ = false;
        updateRawReleaseUp(e);
      }
      return true;
    }
  }
  if (e.kind == KeyEvent::Kind::down) {
    if (e.alt && !alt_) {
      alt_ = true;
    } else if (e.control && !ctrl_) {
      ctrl_ = true;
    } else if (e.shift && !shift_) {
      shift_ = true;
    } else if (e.meta && !command_) {
      command_ = true;
    }
  }
  if (e.isDown()) {
    updateRawReleaseDown(e);
  } else {
    if (e.logical == altLeft || e.logical == altRight) alt_ = false;
    if (e.logical == controlLeft || e.logical == controlRight) ctrl_ = false;
    if (e.logical == shiftLeft || e.logical == shiftRight) shift_ = false;
    if (e.logical == metaLeft || e.logical == metaRight || e.logical == superKey) command_ = false;
    updateRawReleaseUp(e);
  }

  if (shortcutHooks_.match) syncUiShortcutModifiersAfterViewOnly(e.physical);
  // Translate mode goes the raw way too: the core sends what the key typed
  // on the local layout, which a key name cannot carry.
  if (keyboardMode_ == "map" || keyboardMode_ == "translate") {
    // Modifiers still held from a shortcut fired while view-only go down at
    // the peer before the next ordinary key.
    if (shortcutHooks_.match)
      for (PhysicalKeyId k : localUiShortcuts().takeModifiersToRestore(e.physical, e.isDown(), rawPressed_))
        firedInput("sessionHandleUiKeyEvent",
                   core_.sessionHandleUiKeyEvent(sessionId_, "", static_cast<std::int32_t>(k & 0xFFFF),
                                                 buildLockModes(session_.lockState()), true));
    mapKeyboardModeRaw(e);
  } else {
    // Keys forwarded by name: the UI matches the session's shortcuts.
    if (tryDispatchRawUiShortcut(e, true)) return true;
    trackUiShortcutKey(e);
    legacyKeyboardModeRaw(e);
  }
  return true;
}

// ---- shortcuts matched by the UI ------------------------------------------------------------

LocalShortcutDispatcher& InputModel::localUiShortcuts() {
  if (!localUiShortcuts_) {
    std::weak_ptr<bool> alive = alive_;
    localUiShortcuts_ = LocalShortcutDispatcher::create([this, alive](const std::string& action) {
      if (alive.expired() || !session_.alive() || session_.closed()) return;
      if (shortcutHooks_.trigger) shortcutHooks_.trigger(action);
    });
  }
  return *localUiShortcuts_;
}

bool InputModel::tryDispatchRawUiShortcut(const KeyEvent& e, bool releaseModifiers) {
  if (!shortcutHooks_.match) return false;
  auto& d = localUiShortcuts();
  const auto phase = e.kind == KeyEvent::Kind::down     ? LocalShortcutDispatcher::Phase::down
                     : e.kind == KeyEvent::Kind::repeat ? LocalShortcutDispatcher::Phase::repeat
                                                        : LocalShortcutDispatcher::Phase::up;
  auto match = [this, e]() -> std::optional<std::string> {
    if (session_.isCamera()) return std::nullopt;
    return shortcutHooks_.match(e.physical, e.alt, e.control, e.shift);
  };
  LocalShortcutDispatcher::Release release;
  if (releaseModifiers) release = [this] { return releaseUiShortcutModifiers(); };
  return d.tryDispatchRaw(e.physical, phase, match, release, session_.isViewOnly());
}

void InputModel::syncUiShortcutModifiersAfterViewOnly(PhysicalKeyId key) {
  if (!localUiShortcuts().resumeModifiersAfterViewOnly(key, rawPressed_)) return;
  auto down = [&](PhysicalKeyId a, PhysicalKeyId b) { return rawPressed_.count(a) > 0 || rawPressed_.count(b) > 0; };
  ctrl_ = down(usage::controlLeft, usage::controlRight);
  alt_ = down(usage::altLeft, usage::altRight);
  shift_ = down(usage::shiftLeft, usage::shiftRight);
  command_ = down(usage::metaLeft, usage::metaRight);
}

std::set<PhysicalKeyId> InputModel::pressedModifierKeys() const {
  std::set<PhysicalKeyId> out;
  for (const auto& slot : rawSlots_.slots)
    if (slot && isModifierUsage(slot->physical)) out.insert(slot->physical);
  return out;
}

Task<void> InputModel::releaseUiShortcutModifiers() {
  const auto pressed = pressedModifierKeys();
  const bool windows = session_.peerPlatform() == "Windows";
  // A toggle the core cannot read counts as off.
  const auto swapToggle = windows ? core_.sessionGetToggleOptionSync(sessionId_, "allow_swap_key") : Result<bool>(false);
  const bool swap = swapToggle.ok() && swapToggle.value();
  const bool guard = needsShortcutMenuGuard(session_.peerPlatform(), pressed, swap);
  auto any = [&](PhysicalKeyId a, PhysicalKeyId b) { return pressed.count(a) || pressed.count(b); };
  const std::string guardKey = swap ? "Meta" : "VK_CONTROL";
  if (guard)
    firedInput("sessionInputKey",
               core_.sessionInputKey(sessionId_, guardKey, true, false, any(usage::altLeft, usage::altRight),
                                     any(usage::controlLeft, usage::controlRight), false,
                                     any(usage::metaLeft, usage::metaRight)));
  static const std::pair<PhysicalKeyId, const char*> kOrder[] = {
      {usage::controlLeft, "VK_CONTROL"}, {usage::controlRight, "RControl"}, {usage::altLeft, "VK_MENU"},
      {usage::altRight, "RAlt"},          {usage::shiftLeft, "VK_SHIFT"},    {usage::shiftRight, "RShift"},
      {usage::metaLeft, "Meta"},          {usage::metaRight, "RWin"}};
  for (const auto& [key, name] : kOrder)
    if (pressed.count(key))
      firedInput("sessionInputKey", core_.sessionInputKey(sessionId_, name, false, false, false, false, false, false));
  if (guard)
    firedInput("sessionInputKey",
               core_.sessionInputKey(sessionId_, guardKey, false, false, false, false, false, false));
  return Task<void>::ready({});
}

void InputModel::trackUiShortcutKey(const KeyEvent& e) {
  if (e.kind == KeyEvent::Kind::repeat) return;
  const bool down = e.kind == KeyEvent::Kind::down;
  if (down && !session_.keyboardPerm()) return;
  std::weak_ptr<bool> alive = alive_;
  const std::string name = keyName(e);
  localUiShortcuts().recordForwardedKey(e.physical, down, [this, alive, name]() -> Task<void> {
    if (!alive.expired())
      firedInput("sessionInputKey", core_.sessionInputKey(sessionId_, name, false, false, false, false, false, false));
    return Task<void>::ready({});
  });
}

void InputModel::legacyKeyboardModeRaw(const KeyEvent& e) {
  switch (e.kind) {
    case KeyEvent::Kind::down:
      sendRawKey(e, true, false);
      break;
    case KeyEvent::Kind::repeat:
      sendRawKey(e, false, true);
      break;
    case KeyEvent::Kind::up:
      sendRawKey(e, false, false);
      break;
  }
}

void InputModel::sendRawKey(const KeyEvent& e, bool down, bool press) { inputKey(keyName(e), down, press); }

void InputModel::inputKey(const std::string& name, bool down, bool press) {
  if (!session_.alive() || !session_.keyboardPerm() || session_.isCamera()) return;
  firedInput("sessionInputKey", core_.sessionInputKey(sessionId_, name, down, press, alt_, ctrl_, shift_, command_));
}

void InputModel::mapKeyboardModeRaw(const KeyEvent& e) {
  firedInput("sessionHandleUiRawKeyEvent",
             core_.sessionHandleUiRawKeyEvent(sessionId_, e.character, e.platformCode, e.positionCode,
                                              buildLockModes(session_.lockState()), e.isDown()));
}

bool InputModel::handleKeyEvent(const KeyEvent& e) {
  if (!session_.alive() || session_.isViewOnly() || session_.isCamera()) return true;
  if (coreGrabHasKeys()) return true;
  if (e.physical == 0x700E3 || e.physical == 0x700E7) return true;
  const int slot = modifierSlot(e.logical);
  if (e.kind == KeyEvent::Kind::up) {
    if (slot >= 0) {
      if (slot <= 1) shift_ = false;
      else if (slot <= 3) ctrl_ = false;
      else if (slot <= 5) alt_ = false;
      else command_ = false;
      keySlots_.slots[slot].reset();
    }
  } else if (e.kind == KeyEvent::Kind::down && slot >= 0) {
    if (slot <= 1) shift_ = true;
    else if (slot <= 3) ctrl_ = true;
    else if (slot <= 5) alt_ = true;
    else command_ = true;
    KeyEvent up;
    up.kind = KeyEvent::Kind::up;
    up.physical = e.physical;
    up.logical = e.logical;
    keySlots_.slots[slot] = up;
  }
  newKeyboardMode(e.character, static_cast<std::int32_t>(e.physical & 0xFFFF), e.isDown());
  return true;
}

void InputModel::newKeyboardMode(const std::string& character, std::int32_t usage, bool down) {
  firedInput("sessionHandleUiKeyEvent",
             core_.sessionHandleUiKeyEvent(sessionId_, character, usage, buildLockModes(session_.lockState()), down));
}

void InputModel::tapHidKey(std::int32_t usage) {
  newKeyboardMode("ui_key", usage, true);
  std::weak_ptr<bool> alive = alive_;
  sched_.schedule(Millis(100), [this, alive, usage] {
    if (!alive.expired()) newKeyboardMode("ui_key", usage, false);
  });
}

void InputModel::resetModifiers() {
  shift_ = ctrl_ = alt_ = command_ = false;
  // During the session's close: what the UI's shortcuts still wait for is dropped.
  if (localUiShortcuts_ && session_.closed()) localUiShortcuts_->clear();
}

void InputModel::enterOrLeave(bool enter) {
  releaseKeySlots();
  releaseRawSlots();
  pointerMovedAfterEnter_ = false;
  pointerInsideImage_ = enter;
  lastWheelMicros_ = 0;
  if (enter) {
    underPointerRef() = this;
  } else if (underPointerRef() == this) {
    underPointerRef() = nullptr;
  }
  if (!enter) resetModifiers();
  if (relative_) relative_->onEnterOrLeaveImage(enter);
  if (!isInputSourceUi() && (!enter || !grabGate_ || grabGate_())) tellEnterOrLeave(enter);
  if (enter) firedInput("setCurSessionId", core_.setCurSessionId(sessionId_));
}

void InputModel::grabAllowedNow() {
  if (!pointerInsideImage_ || isInputSourceUi() || (grabGate_ && !grabGate_())) return;
  tellEnterOrLeave(true);
}

void InputModel::viewLostKeyboard() {
  releaseKeySlots();
  releaseRawSlots();
  // Also with the pointer elsewhere: the core, and the UI where it matches
  // the shortcuts itself, forget the shortcut keys held, whose release goes
  // to the control that took the keyboard.
  LocalShortcutDispatcher::forgetFiredPresses();
  if (!isInputSourceUi()) tellEnterOrLeave(false);
}

// ---- pointer ------------------------------------------------------------------------------

bool InputModel::blockedByViewOnly() const { return session_.isViewOnly() && !session_.showMyCursor(); }

void InputModel::modify(nlohmann::ordered_json& m) const {
  if (ctrl_) m["ctrl"] = "true";
  if (shift_) m["shift"] = "true";
  if (alt_) m["alt"] = "true";
  if (command_) m["command"] = "true";
}

void InputModel::appendModifiers(std::string& text) const {
  text.pop_back();  // the closing brace
  if (ctrl_) text += R"(,"ctrl":"true")";
  if (shift_) text += R"(,"shift":"true")";
  if (alt_) text += R"(,"alt":"true")";
  if (command_) text += R"(,"command":"true")";
  text += '}';
}

void InputModel::send(const nlohmann::ordered_json& m) {
  firedInput("sessionSendMouse", core_.sessionSendMouse(sessionId_, m.dump()));
}

void InputModel::moveMouse(double x, double y) {
  if (!session_.alive() || !session_.keyboardPerm() || session_.isCamera()) return;
  nlohmann::ordered_json m;
  m["x"] = std::to_string(static_cast<long long>(std::trunc(x)));
  m["y"] = std::to_string(static_cast<long long>(std::trunc(y)));
  modify(m);
  send(m);
}

void InputModel::sendMouse(const std::string& type, MouseButtons button) {
  if (!session_.alive() || !session_.keyboardPerm() || session_.isCamera()) return;
  sendMouseUnchecked(type, button);
}

std::string InputModel::buttonMessage(const std::string& type, MouseButtons button) {
  nlohmann::ordered_json m;
  m["type"] = type;
  m["buttons"] = mouseButtonName(button);
  modify(m);
  return m.dump();
}

void InputModel::sendMouseUnchecked(const std::string& type, MouseButtons button) {
  firedInput("sessionSendMouse", core_.sessionSendMouse(sessionId_, buttonMessage(type, button)));
}

// A side button's failure names the button: a press that never reached the
// peer, or a release that never lifted it, is what the user notices. The
// line needs nothing of the model, which may be gone by a late answer.
void InputModel::sendSideButton(const std::string& type, MouseButtons button, bool release) {
  const std::string name = mouseButtonName(button);
  std::string line = release ? "[InputModel] failed to release side button " + name + ": "
                             : "[InputModel] failed to send side button " + type + " for " + name + ": ";
  core_.sessionSendMouse(sessionId_, buttonMessage(type, button)).then([line = std::move(line)](const Status& r) {
    if (!r) debugPrint(line + r.error());
  });
}

void InputModel::sendMouseMessage(nlohmann::ordered_json m) {
  modify(m);
  send(m);
}

void InputModel::tap(MouseButtons button) {
  sendMouse("down", button);
  sendMouse("up", button);
}

void InputModel::mobileApps() {
  sendMouse("down", MouseButtons::wheel);
  std::weak_ptr<bool> alive = alive_;
  sched_.schedule(Millis(500), [this, alive] {
    if (!alive.expired()) sendMouse("up", MouseButtons::wheel);
  });
}

std::pair<std::string, int> InputModel::getMouseEvent(const PointerEvent& e, const std::string& type) {
  const int b = e.buttons, l = lastButtons_;
  const bool upSame = type == "mouseup" && b == l;
  std::string outType = type;
  int buttons = 0;
  if (type == "mousemove") {
    if (b != l) {
      const int d = b - l;
      if (d < 1) {
        outType = "mouseup";
        buttons = -d;
      } else {
        outType = "mousedown";
        buttons = d;
      }
    } else {
      buttons = l;
    }
  } else {
    buttons = b != 0 ? b : l;
  }
  lastButtons_ = upSame ? 0 : b;
  return {outType, buttons};
}

void InputModel::onPointHoverImage(const PointerEvent& e) {
  stopFling_ = true;
  if (!session_.alive() || blockedByViewOnly() || e.kind != "mouse") return;
  // A pointer that came in while the session's dialogs showed (the window
  // opened under it) chooses the session by moving over its picture.
  if (!grabAsked_) grabAllowedNow();
  if (relative_ && relativeMouseMode_.get()) {
    relative_->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
    if (relative_->handleRelativeMouseMove(e.localPosition)) return;
  }
  isPhysicalMouse_.set(true);
  const auto [type, buttons] = getMouseEvent(e, "mousemove");
  handleMouse(type, buttons, e.position, session_.canvas().scrollStyle == ScrollStyle::scrolledge);
}

void InputModel::attachOtherWindows(touch::SessionWindows* windows) {
  otherWindows_ = windows ? std::make_unique<OtherWindowsSnapshot>(sched_, windows) : nullptr;
}

void InputModel::onPointDownImage(const PointerEvent& e) {
  debugPrint("onPointDownImage " + e.kind);
  stopFling_ = true;
  queryOtherWindowCoords_ = true;
  if (otherWindows_) otherWindows_->clear();
  if (!session_.alive() || blockedByViewOnly() || session_.isCamera()) return;
  isPhysicalMouse_.set(e.kind == "mouse");
  if (!isPhysicalMouse_.get()) return;
  if (relative_ && relativeMouseMode_.get()) {
    relative_->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
    const auto [type, buttons] = getMouseEvent(e, "mousedown");
    relative_->sendRelativeMouseButton(type, buttons).detachLogged();
    return;
  }
  const auto [type, buttons] = getMouseEvent(e, "mousedown");
  handleMouse(type, buttons, e.position);
}

void InputModel::onPointUpImage(const PointerEvent& e) {
  queryOtherWindowCoords_ = false;
  if (!session_.alive() || blockedByViewOnly() || session_.isCamera()) return;
  if (e.kind != "mouse" || !isPhysicalMouse_.get()) return;
  if (relative_ && relativeMouseMode_.get()) {
    const auto [type, buttons] = getMouseEvent(e, "mouseup");
    relative_->sendRelativeMouseButton(type, buttons).detachLogged();
    return;
  }
  const auto [type, buttons] = getMouseEvent(e, "mouseup");
  handleMouse(type, buttons, e.position);
}

void InputModel::onPointMoveImage(const PointerEvent& e) {
  if (!session_.alive() || blockedByViewOnly() || session_.isCamera() || e.kind != "mouse") return;
  if (queryOtherWindowCoords_) {
    queryOtherWindowCoords_ = false;
    if (otherWindows_) otherWindows_->fetch();
  }
  if (!isPhysicalMouse_.get()) return;
  if (relative_ && relativeMouseMode_.get()) {
    relative_->updatePointerRegionTopLeftGlobal(e.position, e.localPosition);
    const auto [type, buttons] = getMouseEvent(e, "mousemove");
    if (type != "mousemove") relative_->sendRelativeMouseButton(type, buttons).detachLogged();
    if (relative_->handleRelativeMouseMove(e.localPosition)) return;
  }
  const auto [type, buttons] = getMouseEvent(e, "mousemove");
  handleMouse(type, buttons, e.position, session_.canvas().scrollStyle == ScrollStyle::scrolledge);
}

// ---- relative mouse mode --------------------------------------------------------------------

void InputModel::attachRelativeMouse(RelativeMouseModel::Deps d) {
  d.keyboardPerm = [this] { return session_.alive() && session_.keyboardPerm(); };
  d.isCamera = [this] { return session_.isCamera(); };
  d.peerPlatform = [this] { return session_.peerPlatform(); };
  d.modify = [this](nlohmann::ordered_json& m) { modify(m); };
  d.pointerInside = [this] { return pointerInsideImage_; };
  d.setPointerInside = [this](bool v) { pointerInsideImage_ = v; };
  relative_ = std::make_unique<RelativeMouseModel>(std::move(d), core_, sessionId_, relativeMouseMode_, sched_);
}

void InputModel::setRelativeMouseMode(bool on) {
  if (relative_) {
    // A refused enable leaves the mode as it was.
    relative_->setRelativeMouseMode(on);
    return;
  }
  relativeMouseMode_.set(on);
}

void InputModel::exitRelativeMouseModeWithKeyRelease() {
  if (!relativeMouseMode_.get()) return;
  // By the keys the model saw go down: those are the names the core knows.
  releaseRawSlots();
  releaseKeySlots();
  resetModifiers();
  setRelativeMouseMode(false);
}

void InputModel::tryMoveEdgeOnExit(Point pos) {
  handleMouse("mousemove", 0, pos, false, true, true);
}

void InputModel::refreshMousePos() {
  if (!session_.alive()) return;
  handleMouse("mousemove", 0, lastMousePos_, session_.canvas().scrollStyle == ScrollStyle::scrolledge);
}

std::optional<std::string> InputModel::handleMouse(const std::string& type, int buttons, Point pos, bool edgeScroll,
                                                   bool moveCanvas, bool onExit) {
  auto m = processEventToPeer(type, buttons, pos, moveCanvas, onExit, edgeScroll);
  if (!m) return std::nullopt;
  appendModifiers(*m);
  firedInput("sessionSendMouse", core_.sessionSendMouse(sessionId_, *m));
  return m;
}

std::optional<std::string> InputModel::processEventToPeer(const std::string& type, int b, Point pos, bool moveCanvas,
                                                          bool onExit, bool edgeScroll) {
  if (!session_.alive() || session_.isCamera()) return std::nullopt;
  const bool trackedRelease = type == "mouseup" && !buttonsName(b).empty() && (b & sentDownButtons_) != 0;

  const double x = pos.x;
  const double y = std::max(0.0, pos.y);
  if (checkPeerControlProtected(x, y) && !trackedRelease) return std::nullopt;

  std::string mapped;
  if (type == "mousedown") {
    mapped = "down";
  } else if (type == "mouseup") {
    mapped = "up";
  } else if (type == "mousemove") {
    mapped = "";
    pointerMovedAfterEnter_ = true;
  } else {
    return std::nullopt;
  }

  if (mapped == "down" && !pointerMovedAfterEnter_) {
    lastMousePos_ = {x, y};
    refreshMousePos();
  }

  auto point = handlePointerDevicePos("mouse", mapped.empty(), mapped, x, y, b, edgeScroll, moveCanvas, onExit);
  if (!point) return std::nullopt;
  if (trackedRelease) sentDownButtons_ &= ~b;

  const std::string name = buttonsName(b);
  if (mapped == "down" && !name.empty()) sentDownButtons_ |= b;
  // The message's texts are names and decimal numbers: written as they are,
  // in the keys' fixed order, they are the JSON object the core reads.
  std::string m = R"({"buttons":")" + name + R"(","type":")" + mapped + R"(","x":")";
  if (mapped.empty()) {
    m += std::to_string(static_cast<long long>(std::trunc(point->x)));
    m += R"(","y":")";
    m += std::to_string(static_cast<long long>(std::trunc(point->y)));
  } else {
    m += R"(0","y":"0)";
  }
  m += R"("})";
  return m;
}

std::optional<Point> InputModel::handlePointerDevicePos(const std::string& kind, bool isMove,
                                                        const std::string& type, double x, double y, int buttons,
                                                        bool edgeScroll, bool moveCanvas, bool onExit) {
  std::optional<Rect> rect = session_.displayRect();
  // A drag that left this window for another session window of the peer
  // lands where that window shows the peer's screen: its canvas and displays,
  // at its offset from here; it moves no canvas of this window.
  std::optional<CanvasCoords> otherCanvas;
  if (isMove && otherWindows_) {
    if (const RemoteWindowCoords* w = otherWindows_->windowUnder({x, y})) {
      rect = w->remoteRect;
      otherCanvas = w->canvas;
      x -= w->relativeOffset.x;
      y -= w->relativeOffset.y;
      isMove = false;
    }
  }
  const WindowFrameState fs = session_.frameState();
  x -= leftToEdge(fs);
  y -= topToEdge(fs);
  if (isMove) {
    if (edgeScroll) {
      session_.edgeScrollMouse(x, y);
    } else if (moveCanvas) {
      session_.moveDesktopMouse(x, y);
    }
    session_.updateLocalCursor();
  }
  // The canvas as this move left it: the picture is drawn at the new offset,
  // so the point under the pointer is found there too (read before the move,
  // a jump of the pointer would land the peer's pointer as far off as the
  // picture moved).
  const CanvasCoords c = otherCanvas ? *otherCanvas : session_.canvas();
  if (!rect) return std::nullopt;
  if (!(c.scale > 0) || !std::isfinite(c.scale)) return std::nullopt;

  double px, py;
  if (c.scrollStyle == ScrollStyle::scrollauto) {
    px = x - c.x;
    py = y - c.y;
  } else {
    const double sw = rect->width() * c.scale;
    const double sh = rect->height() * c.scale;
    px = x + sw * c.scrollX - (c.size.w > sw ? (c.size.w - sw) / 2 : 0);
    py = y + sh * c.scrollY - (c.size.h > sh ? (c.size.h - sh) / 2 : 0);
  }
  px /= c.scale;
  py /= c.scale;
  if (c.scale < 1) {
    if (c.size.w - x < 3) px += 1 / c.scale - 1;
    if (c.size.h - y < 3) py += 1 / c.scale - 1;
  }
  px += rect->left;
  py += rect->top;
  if (onExit) {
    const Point p = setNearestEdge(*rect, px, py);
    px = p.x;
    py = p.y;
  }
  return getPointInRemoteRect(session_.peerPlatform(), kind, type, *rect, buttons, px, py);
}

void InputModel::bindTouchPans(TrackpadInput::Session& s) {
  std::weak_ptr<bool> alive = alive_;
  s.touchPosition = [this, alive](const std::string& kind, Point pos) -> std::optional<Point> {
    if (alive.expired()) return std::nullopt;
    return handlePointerDevicePos("touch", true, kind, pos.x, pos.y);
  };
  s.controlProtected = [this, alive](Point pos) { return !alive.expired() && checkPeerControlProtected(pos.x, pos.y); };
}

bool InputModel::checkPeerControlProtected(double x, double y) {
  if (session_.isViewOnly() && session_.showMyCursor()) {
    lastMousePos_ = {x, y};
    return false;
  }
  const auto moved = session_.peerCursorMovedAtMs();
  if (moved && sched_.monotonic_ms() - *moved < 1000) {
    lastMousePos_ = {x, y};
    return true;
  }
  if (!session_.localHasControl()) {
    if (std::abs(x - lastMousePos_.x) <= 12 && std::abs(y - lastMousePos_.y) <= 12) {
      lastMousePos_ = {x, y};
      return true;
    }
    session_.setLocalHasControl(true);
  }
  lastMousePos_ = {x, y};
  return false;
}

// ---- side buttons -------------------------------------------------------------------------

InputModel* InputModel::underPointer() { return underPointerRef(); }

void InputModel::onSideMouseButton(const std::string& button, const std::string& type) {
  const MouseButtons b = button == "back" ? MouseButtons::back : MouseButtons::forward;
  auto& down = sideButtonDownModels();
  if (type == "down") {
    InputModel* m = underPointerRef();
    if (!m || !m->session_.alive() || m->blockedByViewOnly()) return;
    if (m->session_.keyboardPerm() && !m->session_.isCamera()) {
      down[b] = m;
      m->sendSideButton("down", b, false);
    }
    return;
  }
  auto it = down.find(b);
  if (it == down.end()) return;
  InputModel* m = it->second;
  down.erase(it);
  m->sendSideButton(type, b, false);
}

void InputModel::disposeSideButtonTracking() {
  if (underPointerRef() == this) underPointerRef() = nullptr;
  auto& down = sideButtonDownModels();
  for (auto it = down.begin(); it != down.end();) {
    if (it->second != this) {
      ++it;
      continue;
    }
    const MouseButtons b = it->first;
    it = down.erase(it);
    sendSideButton("up", b, true);
  }
}

}  // namespace app::models
