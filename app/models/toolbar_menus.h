// The entries of the toolbar's display, keyboard and chat menus beyond the
// view styles and toggles (toolbar_entries.h): image quality, codec, scroll
// style, cursor options, privacy mode, virtual displays, input sources, view
// mode and "Show my cursor"; and the rules of the toolbar's two session
// dialogs (custom image quality, trackpad speed). Like the other builders,
// a build re-registers the shortcut actions of what it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/core_api.h"
#include "models/common/observable.h"
#include "models/common/task.h"
#include "models/common/shared_state.h"
#include "models/tab_controller.h"
#include "models/toolbar_core.h"
#include "models/toolbar_entries.h"

namespace app::models {

// ---- image quality ----

// "Good image quality" ("best"), "Balanced", "Optimize reaction time"
// ("low") and "Custom"; custom sets the value and then opens its dialog, and
// has no shortcut.
std::vector<TRadioMenu> toolbarImageQuality(const std::string& groupValue,
                                            std::function<void(const std::string&)> onChanged,
                                            std::function<void()> openCustomDialog, ShortcutActions* actions);

// ---- codec ----

struct CodecFlags {
  bool vp8 = false, av1 = false, h264 = false, h265 = false;
};
// The session's alternative codecs ({"vp8": bool, ...}; a missing key is
// false). None, with a log line, for a text that is not such an object.
std::optional<CodecFlags> parseAlternativeCodecs(const std::string& text);
// Empty unless at least one alternative is offered; "Auto" names the codec in
// use (`codecFormat`) while it is chosen. An empty list unregisters all six.
std::vector<TRadioMenu> toolbarCodec(const std::optional<CodecFlags>& flags, const std::string& groupValue,
                                     const std::string& codecFormat,
                                     std::function<void(const std::string&)> onChanged, ShortcutActions* actions);
// Stores `value` as the session's "codec-preference" and, once stored and
// while the bar lives, has the core send it to the peer: the core reads the
// stored option, and its calls may run in any order.
void setCodecPreference(const toolbar_core::Session& s, const std::string& value);

// ---- scroll style ----

struct ScrollStyleSection {
  bool visible = false;  // only for the "original" and "custom" view styles
  std::vector<TRadioMenu> entries;
  bool showThickness = false;  // the edge-thickness slider, for "scrolledge"
  int thickness = 100;
};
ScrollStyleSection scrollStyleSection(const std::string& viewStyle, const std::string& scrollStyle, int thickness,
                                      bool exceedsView, std::function<void(const std::string&)> onChanged);
// The slider's value as stored: rounded half away from zero, inside 20..150.
int edgeThicknessFromSlider(double value);

// ---- cursor ----

struct CursorFacts {
  std::string platform;
  std::string version;
  bool cursorEmbedded = false;  // the current display draws the cursor
  bool waylandPeer = false;
  std::int64_t currentDisplay = 0;  // -1: all displays
  std::size_t displayCount = 1;
  bool multiUiSession = false;  // the session shows in several windows
  bool viewOnly = false;
  std::string viewStyle;
  bool showRemoteCursor = false;  // the session's state
  bool showRemoteCursorLock = false;
  bool zoomCursor = false;
};
// The window's states that follow the session's options.
struct CursorActions {
  std::function<void(bool)> setShowRemoteCursor, setLock, setZoomCursor;
};
// "Show remote cursor", "Follow remote cursor", "Follow remote window
// focus", "Zoom cursor". A followed cursor is always drawn: building turns
// "show-remote-cursor" on while following and holds its entry locked. Each
// entry shows its option as the core has it, flips it in the core, then sets
// the window's state to the option's new value.
std::vector<TToggleMenu> toolbarCursor(const CursorFacts& f, const CursorActions& a, const toolbar_core::Session& core,
                                       ShortcutActions* actions);

// ---- privacy mode ----

inline constexpr const char* kPrivacyImplMag = "privacy_mode_impl_mag";
inline constexpr const char* kPrivacyImplExclude = "privacy_mode_impl_exclude_from_capture";

bool allowDisplaySwitchInPrivacyMode(const std::string& platform, const std::string& version, const std::string& key);

struct PrivacyFacts {
  std::map<std::string, bool> permissions;
  bool viewOnly = false;
  std::string state;  // the active implementation; empty: off
  // The peer's implementations [key, label]; none for peers that predate
  // the list.
  std::optional<std::vector<std::pair<std::string, std::string>>> impls;
  std::string platform, version;
  std::int64_t currentDisplay = 0;
  bool multiUiSession = false;
};
// The window's part; the core's is the session option "privacy-mode" for a
// peer that lists no implementations, sessionTogglePrivacyMode for one
// implementation.
struct PrivacyActions {
  std::function<void()> refused;  // "Please switch to Display 1 first"
  std::function<void()> markToggleTime;
};
// The peer's list in its platform additions ("supported_privacy_mode_impl").
std::optional<std::vector<std::pair<std::string, std::string>>> privacyImplsOf(const Json& platformAdditions);
std::vector<TToggleMenu> toolbarPrivacyMode(const PrivacyFacts& f, const PrivacyActions& a,
                                          const toolbar_core::Session& core);
// Whether the host leaves the permission `key` on (one it does not name is).
bool toolbarMenusAllowed(const std::map<std::string, bool>& perms, const char* key);
// Whether turning on `key` is allowed where the session stands: the peer
// lets its display be switched in that mode, or the first display shows in
// this window alone (elsewhere it would hide the wrong screen).
bool privacyTurnOnAllowed(const PrivacyFacts& f, const std::string& key);

// ---- virtual displays ----

struct VirtualDisplayFacts {
  std::string platform;
  bool installed = false;  // "is_installed" of a Windows peer
  std::string iddImpl;     // "norvalis_idd" or "amyuni_idd"
  std::vector<std::int64_t> plugged;  // with "norvalis_idd"
  std::int64_t amyuniCount = 0;
  bool privacyOn = false;
};
bool showVirtualDisplayMenu(const VirtualDisplayFacts& f);
struct VirtualDisplayEntry {
  enum class Kind { check, minus, count, plus, divider, plugOutAll } kind = Kind::check;
  std::string label;
  bool value = false;
  bool enabled = true;
  std::int32_t index = 0;  // what a plug request names
  bool on = false;         // and whether it plugs in (a check entry: the new value)
};
std::vector<VirtualDisplayEntry> virtualDisplayEntries(const VirtualDisplayFacts& f);

// ---- keyboard menu ----

// The core's input sources (a JSON list of [value, label]); empty for fewer
// than two, or (with a log line) for a text that is not such a list.
std::vector<TRadioMenu> inputSourceEntries(const std::string& json, const std::string& current, bool viewOnly,
                                           std::function<void(const std::string&)> onChanged);
// "View Mode": enabled for peers from 1.2.0 with the keyboard permission.
TToggleMenu viewModeToggle(const std::string& version, bool keyboard, bool viewOnly, std::function<void(bool)> onChanged);
// "Show my cursor", for Windows, Mac OS and Linux peers only.
std::optional<TToggleMenu> showMyCursorToggle(const std::string& platform, bool value,
                                              std::function<void(bool)> onChanged);

// ---- mobile actions ----

// The bar's back key: the right button for Android peers before 1.3.8, the
// back button from then on.
bool mobileBackIsRightButton(const std::string& peerVersion);

// ---- chat ----

enum class VoiceCallStatus { notStarted, waitingForResponse, connected, incoming };
// The status after a session event; none for other events.
std::optional<VoiceCallStatus> voiceCallStatusAfter(const std::string& event);
// Each session's voice-call status, kept from its events (UI thread only).
Observable<VoiceCallStatus>& voiceCallStatus(const std::string& sessionId);
void noteVoiceCallEvent(const std::string& sessionId, const std::string& event);
// A session's text chat with its peer, kept from its events and what the
// user sent (UI thread only).
struct SessionChatMessage {
  bool mine = false;
  std::string text;
};
class SessionChatLog {
 public:
  const std::vector<SessionChatMessage>& messages() const { return messages_; }
  void add(SessionChatMessage m) {
    messages_.push_back(std::move(m));
    revision_.set(revision_.get() + 1);
  }
  const Observable<std::uint64_t>& revision() const { return revision_; }

 private:
  std::vector<SessionChatMessage> messages_;
  Observable<std::uint64_t> revision_{0};
};
SessionChatLog& sessionChat(const std::string& sessionId);
// The session events the toolbar keeps: the voice-call states and the
// peer's chat messages ("chat_client_mode" {"text"}).
void noteToolbarSessionEvent(const std::string& sessionId, const std::string& name, const Json& event);
// A chat message from the peer of a session whose window holds `tabs`:
// the chat window is shown first (`showChat`); a window that is minimised
// comes to the front (`bringToFront`) with the session's tab selected, and
// otherwise a message for a tab that is not the selected one counts as
// unread on that tab (the peer's "unread_chat_count_" state).
struct ChatArrival {
  std::string peerId;
  DesktopTabController* tabs = nullptr;  // none: the window has no tabs
  SharedStates* states = nullptr;
  bool minimized = false;
  std::function<void()> showChat;
  std::function<void()> bringToFront;
};
void receiveSessionChat(const ChatArrival& a);
// The trackpad speed a session's dialog saved, for the session's input to
// take at once (UI thread only).
Observable<int>& savedTrackpadSpeed(const std::string& sessionId);
// Forgets both when the session's toolbar goes.
void forgetToolbarSession(const std::string& sessionId);

// ---- clipboard keystrokes ----

// "Send clipboard keystrokes": the clipboard's text typed into the peer. For
// a Linux peer on Wayland the consent is asked first (unless remembered for
// the peer or given on this connection), and the text goes only after OK.
// The consent remembered for the peer is its option "allow-wayland-keyboard";
// the text goes to the session through `core`, which the step keeps.
struct ClipboardKeystrokes {
  std::string connectionId;  // the session id
  std::string peerId;
  bool linuxWaylandPeer = false;
  std::function<Task<std::optional<std::string>>()> readClipboard;  // plain text; none when empty
  // Shows the consent dialog; its OK runs `step`.
  std::function<void(std::function<Task<void>()> step)> askConsent;
};
void sendClipboardKeystrokes(std::shared_ptr<CoreApi> core, const ClipboardKeystrokes& k);

// The control menu's reset of that consent: the peer option written off
// (bool2option(false) of a custom client or not), this connection asked
// again; "Successful" or "Failed" as a toast.
struct WaylandChoiceReset {
  std::string connectionId;
  std::string peerId;
  std::string offValue;  // the option's text for off
  std::function<void(const std::string&)> toast;
};
Task<void> resetWaylandKeyboardChoice(std::shared_ptr<CoreApi> core, WaylandChoiceReset r);

// ---- custom image quality dialog ----

struct CustomImageQualityFacts {
  std::optional<std::vector<std::int32_t>> stored;  // the session's custom quality
  std::optional<std::string> customFps;              // the session option "custom-fps"
  std::string version;                               // the peer's
  bool publicServer = false;
  bool direct = false;  // a direct (not relayed) connection
};
struct CustomImageQualitySetup {
  int quality = 50, fps = 30;
  bool hideFps = false, hideMoreQuality = false;
  int maxQuality() const { return hideMoreQuality ? 100 : 2000; }
};
CustomImageQualitySetup customImageQualitySetup(const CustomImageQualityFacts& f);

// The dialog's sends to the session for one opening: the first report of
// either slider also sends the other value once, Close sends both when
// nothing went yet.
class CustomImageQualitySender {
 public:
  CustomImageQualitySender(CustomImageQualitySetup setup, std::shared_ptr<CoreApi> core, std::string sessionId)
      : setup_(setup), core_(std::move(core)), sessionId_(std::move(sessionId)) {}
  Task<void> setCustomValues(std::optional<double> quality, std::optional<double> fps);
  const CustomImageQualitySetup& setup() const { return setup_; }

 private:
  Task<void> sendQuality(std::int32_t quality);
  Task<void> sendFps(std::int32_t fps);

  CustomImageQualitySetup setup_;
  std::shared_ptr<CoreApi> core_;
  std::string sessionId_;
  bool qualitySent_ = false, fpsSent_ = false;
};

// ---- trackpad speed dialog ----

inline constexpr int kMinTrackpadSpeed = 10, kMaxTrackpadSpeed = 1000;
// A whole number from 10 to 1000, else none.
std::optional<int> validateTrackpadSpeed(const std::string& text);

// The dialog's submit: an invalid text shows the invalid-format toast; a
// valid one saves (only when it changed: the core stores it for the session
// and the session's input takes it, savedTrackpadSpeed) and closes, or on
// failure shows "Failed" and lets the user try again.
class TrackpadSpeedDialogModel {
 public:
  // The dialog's own ways out.
  struct Hooks {
    // A translation key and a detail shown after it (after ": " when not empty).
    std::function<void(const std::string& key, const std::string& detail)> toastError;
    std::function<void()> close;
    std::function<void(bool)> savingChanged;
  };
  // `core` is the session's (not null).
  TrackpadSpeedDialogModel(int initial, std::shared_ptr<CoreApi> core, std::string sessionId, Hooks hooks)
      : initial_(initial), text_(std::to_string(initial)), core_(std::move(core)), sessionId_(std::move(sessionId)),
        hooks_(std::move(hooks)) {}
  void textChanged(std::string text) { text_ = std::move(text); }
  Task<void> submit(std::optional<std::string> text = std::nullopt);
  bool saving() const { return saving_; }
  const std::string& text() const { return text_; }

 private:
  int initial_;
  std::string text_;
  std::shared_ptr<CoreApi> core_;
  std::string sessionId_;
  Hooks hooks_;
  bool saving_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- keyboard layout type ----

// The local keyboard's physical layout type that a Mac peer needs: "ISO" or
// "Not ISO"; any other text (the empty one at start) means none is chosen.
// One for the process, read from the core again each time it is asked for.
Observable<std::string>& KBLayoutType();
inline constexpr const char* kKBLayoutTypes[] = {"ISO", "Not ISO"};
bool isKBLayoutTypeChosen(const std::string& value);
// "Linux" for a "Mac OS" peer, else empty: no layout type is needed.
std::string getLocalPlatformForKBLayoutType(const std::string& peerPlatform);
// Whether to show the chooser for a session with this peer: the local
// platform to title it with, once KBLayoutType holds the stored value; none
// when the peer needs no layout type or one is stored.
std::optional<std::string> kbLayoutTypeChooserNeeded(CoreApi& core, const std::string& peerPlatform);
// A pick in the chooser (none is ignored): stores it and reads the stored
// value back into KBLayoutType; answers whether the pick took.
Task<bool> pickKBLayoutType(CoreApi& core, std::optional<std::string> value);

}  // namespace app::models
