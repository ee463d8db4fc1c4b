// The small functions and constants every window of the UI uses: the platform
// flags of this build, option texts as booleans, the blocking of local
// settings while a remote peer drives this machine's pointer, the periodic
// timer that also fires at once, the refresh of a session's video, the label
// of a session tab, the ID field's formatter and the keep-awake bookkeeping.
// They keep no state except the keep-awake key set, and reach the core only
// through CoreApi, which must outlive the tasks they start.
//
// Coroutines here take their texts by value: a reference would dangle once
// the caller's text is gone at the first wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "models/core_api.h"
#include "models/common/debug_print.h"
#include "models/common/observable.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app {

class CoreApi;

// Platform flags of this build (code for other platforms is not part of it).
inline constexpr bool isDesktop = true;
inline constexpr bool isLinux = true;
inline constexpr bool isWindows = false;
inline constexpr bool isMacOS = false;

// Border of a window that is neither maximized nor full screen.
inline constexpr double kWindowBorderWidth = 1.0;
// Cascade step of restored window positions.
inline constexpr double kNewWindowOffset = 50.0;

// ---- option texts and booleans ---------------------------------------------------

// An option text read as a boolean, by the key's default: "enable-" keys are
// on unless "N" (empty reads as on); "allow-" keys and "stop-service",
// "direct-server", "force-always-relay" only for "Y"; any other key unless
// "N". Case-sensitive.
bool option2bool(std::string_view key, std::string_view value);

// The text to store for a boolean so that option2bool reads it back: the
// built-in default is stored as the empty text (which removes the option)
// except in a custom client, which stores "Y"/"N" explicitly. The three
// punch/WebRTC "enable-" keys always store "Y"/"N" (their default depends on
// the server in use).
std::string bool2option(std::string_view key, bool value, bool customClient);

// A missing option or a failed read counts as the empty text.
bool mainGetBoolOptionSync(CoreApi& core, const std::string& key);
bool mainGetLocalBoolOptionSync(CoreApi& core, const std::string& key);
bool mainGetPeerBoolOptionSync(CoreApi& core, const std::string& peerId, const std::string& key);
// Stores the boolean option (as bool2option gives it); finishes when stored.
// Over the shared calls or the whole interface to the core: both have the
// two operations it needs.
template <class Core>
Task<void> mainSetBoolOption(Core& core, std::string key, bool value) {
  const Result<bool> custom = core.isCustomClient();
  const auto stored = co_await core.mainSetOption(key, bool2option(key, value, custom && *custom));
  if (!stored) debugPrint("Failed to set option " + key + ": " + stored.error());
}

// ---- translation -------------------------------------------------------------------

// The core's lookup of a text: (name, locale) -> the text in the current
// language, or the name itself when there is no translation.
using TranslationLookup = std::function<std::string(const std::string& name, const std::string& locale)>;
// The display text of `text`: the lookup with this system's locale name. A
// "Failed to <action>: <reason>" message is looked up piece by piece (split
// at every ": ") and joined again, so the reason, often the core's own
// error text, is translated on its own.
std::string translate(const TranslationLookup& lookup, const std::string& text);
// The system's locale name, read once: the first of the platform's language
// names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as the platform reads them), in
// the form the core's language choice takes ("en_US", "eo", "pt-BR").
const std::string& localeName();
// A platform locale name ("eo.UTF-8", "de_DE.UTF-8", "sr_RS@latin") without
// its codeset and modifier: the language choice cuts at "-" and "_" only, so
// "eo.UTF-8" would otherwise name no language at all.
std::string localeWithoutCodeset(std::string_view name);

// ---- blocking local settings against remote input ---------------------------------

// Whether local settings may be blocked while a remote user is connected.
Task<bool> canBeBlocked(CoreApi& core);

// The time a remote pointer movement keeps settings blocked.
inline constexpr Millis kRemoteMouseBlockWindow{120};

// The checks of one guarded area, of which only the latest may set its
// flag: on a loaded machine a check answers long after its entry, and an
// older answer must neither undo a later one nor block the area again after
// the pointer has left it.
class LatestCheck {
 public:
  // The token of a check starting now: true until another check starts or
  // end() is called.
  std::function<bool()> start();
  // The checks started so far set nothing more.
  void end() { ++*latest_; }

 private:
  std::shared_ptr<std::uint64_t> latest_ = std::make_shared<std::uint64_t>(0);
};

// Sets `flag` by the 120 ms rule: with a `check` that does not answer true the
// flag is cleared; otherwise the flag is set when the last pointer movement
// caused by a remote peer (asked from the core 120 ms after the call) is less
// than 120 ms older than the wall-clock time at the call, and cleared when it
// is older, not a number, or cannot be read. The time is read before the
// check's own calls, which take their time. With `current` (a LatestCheck's
// token), the flag is left alone once it answers false.
using BlockCheck = std::function<Task<bool>()>;
Task<void> shouldBeBlocked(CoreApi& core, Scheduler& sched, std::shared_ptr<Observable<bool>> flag,
                           BlockCheck check = {}, std::function<bool()> current = {});

// ---- timers and sessions ------------------------------------------------------------

// Runs `callback` after the current event and then every `period`; answers
// the periodic timer. Cancelling it stops the ticks and a first run that has
// not happened yet. Runs do not wait for each other.
Timer periodic_immediate(Scheduler& sched, Millis period, std::function<Task<void>()> callback);

// Asks the peer to resend full video: every display (0 .. displayCount - 1, one
// after the other) when all are shown in one view (currentDisplay -1), else
// the current display.
Task<void> sessionRefreshVideo(CoreApi& core, std::string sessionId, int currentDisplay, int displayCount);

// The label of a session tab: the alias (or the ID when it is empty),
// followed by "@" and the peer's stored host name unless the label already
// contains it (ignoring case). Never fails: a bad record is logged.
std::string getDesktopTabLabel(CoreApi& core, const std::string& peerId, const std::string& alias);

// ---- the ID field -----------------------------------------------------------------------

// An ID in display form: white space removed, the digits grouped by three
// from the end ("1 234 567"), a trailing relay marker ("\r" or "/r") kept.
// Text that is not a number is answered unchanged.
std::string formatID(std::string_view id);

// A text field's state. Offsets count characters (code points); -1 is unset.
struct TextSelection {
  int base = -1;
  int extent = -1;
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};
struct TextRange {
  int start = -1;
  int end = -1;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};
struct TextEditingValue {
  std::string text;
  TextSelection selection;
  TextRange composing;
  friend bool operator==(const TextEditingValue&, const TextEditingValue&) = default;
};

struct IDTextInputFormatter {
  // Formats the ID while it is typed, keeping the caret after the same digit.
  static TextEditingValue formatEditUpdate(const TextEditingValue& oldValue, const TextEditingValue& newValue);
};

// ---- keep-awake -----------------------------------------------------------------------------

// Keeps the display awake while any session page of this window holds a key
// (and the local option "keep-awake-during-outgoing-sessions" was on when it
// took it). One per engine. Keys are compared by identity.
class WakelockManager {
 public:
  // `keepAwake(true)` asks the platform to keep the display on, false
  // releases it.
  WakelockManager(CoreApi& core, std::function<void(bool)> keepAwake)
      : core_(core), keepAwake_(std::move(keepAwake)) {}

  void enable(const void* key);
  void disable(const void* key);

  bool keepAwakeActive() const { return keepAwakeActive_; }
  std::size_t keyCount() const { return enabledKeys_.size(); }

 private:
  CoreApi& core_;
  std::function<void(bool)> keepAwake_;
  std::set<const void*> enabledKeys_;
  bool keepAwakeActive_ = false;
};

}  // namespace app
