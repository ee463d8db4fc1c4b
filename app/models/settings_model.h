// The settings window's decisions, without widgets: which tabs a build
// shows and how they are labelled, the switch rows bound to one boolean
// option (`OptionCheckBoxModel`), and the relay-delay field's rules. The
// window reaches the core through the UI's one interface to it (CoreApi).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/core_api.h"
#include "models/common/scheduler.h"
#include "models/common/task.h"

namespace app::models {

// Every settings tab there is; `printer` keeps its place but is never shown
// on this platform.
enum class SettingsTabKey { general, safety, network, display, account, printer, about };

// The build's flags the tab list depends on (synchronous core calls, read
// once per window).
struct MainBuildFlags {
  bool incomingOnly = false;
  bool outgoingOnly = false;
  bool disableSettings = false;
  bool disableAccount = false;
};

// The settings tabs this build shows, in order (`about` always). The
// built-in options that hide a tab ("hide-general-settings" ..., set only
// when "Y") are read from `core`; without one none is set.
std::vector<SettingsTabKey> computeSettingsTabKeys(const MainBuildFlags& flags, CoreApi* core);

// A navigation entry: the label key (translated when shown) and the Material
// glyphs of the entry when it is not selected and when it is.
struct SettingsTabInfo {
  SettingsTabKey key;
  const char* label;
  const char* icon;
  const char* selectedIcon;
};
const SettingsTabInfo& settingsTabInfo(SettingsTabKey key);

// The position of `key` among `keys`, or 0 when it is not there (the first
// tab stands in for a hidden one).
std::size_t settingsTabIndex(const std::vector<SettingsTabKey>& keys, SettingsTabKey key);

// The settings window's reads whose failure counts as false, empty or the
// core's own limit, over the UI's one interface to the core (the failure
// is logged), and the unlock PIN's setter: empty on success, else the
// core's reason.
bool settingsFlag(const char* what, Result<bool> flag);
// Whether the administrator fixed the option (it is shown, not changed).
bool optionFixed(CoreApi& core, const std::string& key);
std::string settingsBuildinOption(CoreApi& core, const std::string& key);
// The longest password the core encrypts.
std::size_t maxEncryptLen(CoreApi& core);
// The unlock PIN the service keeps (empty: none).
std::string unlockPin(CoreApi& core);
std::string setUnlockPin(CoreApi& core, const std::string& pin);

// The language card's entries: the default entry first (key empty, "default"
// in a custom client, shown as `defaultName`), then the core's list in its
// order (a repeated code keeps its first place and takes the last name); an
// error when the text is not a list of pairs of texts.
struct LangEntry {
  std::string key, name;
  friend bool operator==(const LangEntry&, const LangEntry&) = default;
};
Result<std::vector<LangEntry>> langEntries(const std::string& json, bool customClient, const std::string& defaultName);
// The selected key: the stored "lang" when it is listed, else the default.
std::string currentLangKey(const std::vector<LangEntry>& entries, const std::string& stored);

// Stores the local option as bool2option gives it; finishes when stored.
Task<void> mainSetLocalBoolOption(CoreApi& calls, std::string key, bool value);

// A switch row bound to one boolean option. The row shows `shown()`; a
// change stores the new value through the setter, then reads the option
// again, so a setter that refuses leaves the switch as stored.
struct OptionCheckBoxSpec {
  std::string key;
  bool enabled = true;
  // Shown as it is (not reversed) and never changeable.
  std::optional<bool> fakeValue;
  // A device option (true) or a local option of this user's UI.
  bool isServer = true;
  std::function<bool()> optGetter;
  std::function<Task<void>(std::string key, bool value)> optSetter;
  // The option stores the opposite of what the switch shows.
  bool reverse = false;
  // Receives the value read back after a change (before reversing).
  std::function<void(bool)> update;
};

class OptionCheckBoxModel {
 public:
  // The calls must outlive the model and its changes.
  OptionCheckBoxModel(CoreApi& calls, OptionCheckBoxSpec spec);

  bool shown() const { return shown_; }
  bool interactive() const { return interactive_; }
  const std::string& key() const { return spec_.key; }
  // Stores `value` as the switch shows it, reads it back and answers the
  // shown value after that; `onShown` hears of it too. A model that is gone
  // by then is not reached.
  Task<bool> change(bool value);
  std::function<void(bool)> onShown;

 private:
  bool read() const;

  CoreApi& calls_;
  OptionCheckBoxSpec spec_;
  bool shown_ = false;
  bool interactive_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- the Display tab -----------------------------------------------------------------

// The codecs offered as the default: "auto", "vp8", "vp9", "av1", then "h264"
// and "h265" where hardware decoding supports them (none when the answer
// cannot be read).
std::vector<std::string> codecChoices(const std::string& hwdecodings);
// The Display tab's privacy-mode radios: (implementation key, label key)
// pairs of the core's JSON list, in its order. Empty, so no card, when the
// list cannot be read or offers fewer than two implementations.
std::vector<std::pair<std::string, std::string>> privacyModeChoices(const std::string& impls);

// The check boxes of "Other Default Options" as (label key, option key).
struct DefaultSetting {
  const char* label;
  const char* key;
};
const std::vector<DefaultSetting>& otherDefaultSettings();
// The text stored for a check box: "Y" when checked; unchecked, "N" for
// "enable-file-copy-paste", else empty ("N" in a custom client).
std::string otherDefaultSettingText(const std::string& key, bool checked, bool customClient);

// A stored number, or `fallback` when the text is not one.
double numberOr(const std::string& text, double fallback);
// A number as the custom quality stores it: a whole value keeps ".0".
std::string qualityText(double value);

// The custom quality and frame rate block: clamped starting values, the
// "More" flag, and a report one second after the last change of each.
class CustomQualityModel {
 public:
  CustomQualityModel(Scheduler& sched, double quality, double fps, bool allowMore,
                     std::function<void(double)> onQuality, std::function<void(double)> onFps);
  double quality() const { return quality_; }
  double fps() const { return fps_; }
  bool more() const { return more_; }
  double maxQuality() const { return more_ ? 2000 : 100; }
  void setQuality(double v);
  void setFps(double v);
  // Turning it off above 100 brings the quality down to 100; either way the
  // quality is reported a second later.
  void setMore(bool on);

 private:
  Scheduler& sched_;
  double quality_, fps_;
  bool more_;
  std::function<void(double)> onQuality_, onFps_;
  Timer qualityTimer_, fpsTimer_;
};

// ---- the Network tab ------------------------------------------------------------------

// The rows of the Network card: ID/Relay server, proxy, WebSocket; a divider
// stands between two shown ones. Empty when all three are hidden (and then
// the private-server rows are not shown either).
enum class NetworkRow { server, divider, proxy, websocket };
std::vector<NetworkRow> networkRows(bool hideServer, bool hideProxy, bool hideWebsocket);

// The proxy server as the core checks it: the part after the first "://"
// (up to any further "://"), else the whole text.
std::string proxyServerToCheck(const std::string& server);

// ---- the relay fallback delay of the General tab ------------------------------------

// Whether the field may hold `text`: a number from 0 to 99 without a leading
// zero, with an optional point and at most one digit after it (or nothing).
bool relayDelayFieldAccepts(std::string_view text);

struct RelayDelayApply {
  bool shown = false;   // the edit differs from what is stored
  bool active = false;  // pressing it stores the edit
};
// "Apply" for the edited and saved texts: active only with WebRTC on, the
// option not fixed, and an edit that neither ends with "." nor is the
// number 0.
RelayDelayApply relayDelayApply(std::string_view edited, std::string_view saved, bool webrtcOn, bool fixed);

// Surrounding white space removed.
std::string trimmed(std::string_view text);

// A whole-text match of an ASCII pattern on PCRE2 without Unicode classes
// (the fields' rules are about ASCII digits and letters only); a pattern
// that does not compile matches nothing.
bool fullMatch(const char* pattern, std::string_view text);

}  // namespace app::models
