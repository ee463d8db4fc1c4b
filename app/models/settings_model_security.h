// The Security tab's decisions, without widgets: what the "Password" card
// shows and lets the user change for the stored options, and the rules of
// the permanent-password dialog (its tip, when OK may be pressed, and the
// errors a submit reports).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "models/common/task.h"
#include "models/dialog_model.h"
#include "models/state_model.h"

namespace app::models {

// The one-time password length as shown: "6", "8" or "10", else "6".
std::string temporaryPasswordLength(const std::string& stored);

// What the card is built from: the options as read, the lock and the build.
struct PasswordCardInputs {
  std::string approveMode{};  // "approve-mode" as read
  std::string method{};       // "verification-method" as read
  std::string length{};       // "temporary-password-length" as read
  bool numeric = false;     // "allow-numeric-one-time-password"
  bool locked = false;
  bool approveFixed = false;
  bool numericFixed = false;
  bool customClient = false;
  bool changePermanentDisabled = false;  // built-in "disable-change-permanent-password"
  friend bool operator==(const PasswordCardInputs&, const PasswordCardInputs&) = default;
};

struct PasswordCard {
  // The approval choices: keys and label keys, and the key shown.
  std::array<std::string, 3> approveKeys;
  std::string approveShown;
  bool approveEnabled = false;
  // Below the approval choice only when sessions are not accepted by a click.
  bool passwordRows = false;
  std::string method;  // "use-temporary-password", "use-permanent-password" or "use-both-passwords"
  bool methodsEnabled = false;
  std::string length;  // "6", "8" or "10"
  bool lengthEnabled = false;
  bool numericEnabled = false;
  bool setPermanentShown = false;
  bool setPermanentEnabled = false;
};
PasswordCard passwordCard(const PasswordCardInputs& in);

inline constexpr std::array<const char*, 3> kVerificationMethods = {"use-temporary-password", "use-permanent-password",
                                                                    "use-both-passwords"};
inline constexpr std::array<const char*, 3> kVerificationLabels = {"Use one-time password", "Use permanent password",
                                                                   "Use both passwords"};
inline constexpr std::array<const char*, 3> kApproveLabels = {"Accept sessions via password", "Accept sessions via click",
                                                              "Accept sessions via both"};

// The permanent-password dialog. The fields are taken as typed; the form
// trims them.
class PermanentPasswordForm {
 public:
  // `localSet`, `permanentSet`: the core's "local-permanent-password-set"
  // and "permanent-password-set" answers.
  PermanentPasswordForm(bool localSet, bool permanentSet);

  // The tip's translation key, or empty.
  const std::string& tip() const { return tip_; }
  // "Remove" is offered only for a password set on this device.
  bool offersRemove() const { return localSet_; }
  // OK is allowed while either trimmed field holds text.
  static bool submitAllowed(const std::string& password, const std::string& confirmation);
  // The names (translation keys) of the rules the trimmed text meets, in
  // the rules' order, each with whether it holds.
  std::vector<std::pair<std::string, bool>> ruleStates(const std::string& password) const;

  // A submit: answers the candidate to store, or nothing when an error was
  // set (the stored errors begin with the translated "Prompt: ").
  std::optional<std::string> submit(const std::string& password, const std::string& confirmation, const Translate& tr);
  // The core refused or failed to store it.
  void failed(const Translate& tr);
  void clearErrors() { passwordError.clear(), confirmationError.clear(); }

  std::string passwordError, confirmationError;

 private:
  bool localSet_;
  std::string tip_;
  std::vector<std::unique_ptr<ValidationRule>> rules_;
};

// An error as its field shows it: without a leading translated "Prompt" and
// ":", trimmed.
std::string shownFieldError(const std::string& stored, const Translate& tr);

}  // namespace app::models

namespace app::models {

// ---- permissions ----------------------------------------------------------------------

// "access-mode": "full" and "view" as they are, any other text custom.
enum class AccessMode { custom, full, view };
AccessMode accessMode(const std::string& stored);
// The key the selector shows; the custom one is "custom" in a custom client.
std::string accessModeKey(AccessMode mode, bool customClient);
// What every permission switch shows under the mode (none: its own option).
std::optional<bool> accessFakeValue(AccessMode mode);

// The permission switches as (label key, option key), in order; the
// privacy-mode switch is left out (this platform has no privacy mode).
struct PermissionRow {
  const char* label;
  const char* key;
};
const std::vector<PermissionRow>& permissionRows();

// ---- the Security card ----------------------------------------------------------------

// The port and timeout fields: a whole number 0 to 65535 without a leading
// zero (or nothing).
bool portFieldAccepts(std::string_view text);

// The stored value of an empty whitelist.
std::string defaultOptionWhitelist(bool customClient);
// A whitelist counts as set when it is neither empty nor ",".
bool whitelistSet(const std::string& stored);
// The dialog's starting text: one entry per line, nothing for the default.
std::string whitelistFieldText(const std::string& stored, bool customClient);
// The IP whitelist's entries: IPv4 with a prefix length 1..32, or IPv6 in
// full or with "::", with a prefix length 1..128.
bool whitelistIpValid(std::string_view entry);

// What OK stores for the typed text: the entries joined by "," (the default
// value when there are none), or an error ("Invalid IP" / "Invalid ID",
// translated, a space and the first bad entry as typed).
struct WhitelistSave {
  std::string value;
  std::string error;
};
WhitelistSave whitelistToStore(const std::string& text, bool ipList, bool customClient, const Translate& tr);

}  // namespace app::models

namespace app::models {

// ---- the change of ID ----------------------------------------------------------------

// The change-of-ID dialog without its widgets: the three rules a new ID is
// checked against while it is typed, what a submit sends, and the error line
// for a refusal (the rules' names or the core's final answer).
class ChangeIdForm {
 public:
  // The field takes at most this many characters, spaces included.
  static constexpr int kMaxLength = 16;
  // The pending marker of the core's status of asynchronous jobs.
  static constexpr const char* kPending = " ";

  ChangeIdForm();

  // The rules' names (translation keys) in order, each with whether the
  // trimmed text meets it.
  std::vector<std::pair<std::string, bool>> ruleStates(const std::string& typed) const;
  // The rules' labels as shown, in the order of ruleStates.
  std::vector<std::string> ruleLabels(const Translate& tr) const;
  // The counter beside the field: the trimmed length and "/16".
  static std::string counter(const std::string& typed);
  // A submit: the trimmed ID to send, or nothing when a rule failed (the
  // message then names every failed rule after the translated "Prompt:").
  std::optional<std::string> submit(const std::string& typed, const Translate& tr);
  // The core's final answer: true when the change succeeded; otherwise the
  // message carries the translated answer.
  bool finished(const std::string& finalText, const Translate& tr);
  // Typing clears the error line.
  void edited() { message.clear(); }

  // Stored with its "Prompt" prefix; shown through shownFieldError.
  std::string message;

 private:
  std::vector<std::unique_ptr<ValidationRule>> rules_;
};

// The built-in "disable-change-id" leaves the ID card out only when "Y".
inline bool isChangeIdDisabled(const std::string& buildinDisableChangeId) { return buildinDisableChangeId == "Y"; }

// "Change ID" is offered while the tab is unlocked and the service is
// registered with its rendezvous server.
bool changeIdEnabled(bool locked, SvcStatus status);

}  // namespace app::models

namespace app::models {

// ---- two-factor authentication and trusted devices ------------------------------------

// The secret of an otpauth address (its first "secret=" value), or nothing.
std::optional<std::string> otpauthSecret(const std::string& url);

// One trusted device as the core lists it.
struct TrustedDevice {
  std::vector<std::uint8_t> recordId;
  std::int64_t time = 0;
  std::int64_t expiresAt = 0;  // ms since the epoch; 0: never
  std::string id, name, platform;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;

  // The days left at `nowMs`, rounded to the nearest day ("0" once expired);
  // `forever` (translated) for a trust that never ends.
  std::string daysRemaining(std::int64_t nowMs, const std::string& forever) const;
};
// The core's answer ({"devices": [...]}) newest first, or why it is unreadable.
Result<std::vector<TrustedDevice>> parseTrustedDevices(const std::string& json);
// The JSON list of record IDs (each a list of byte values) the core takes to
// renew or remove grants.
std::string recordIdsJson(const std::vector<std::vector<std::uint8_t>>& ids);

// The management dialog's selection: record IDs in the order they were
// ticked; "all" is ticked exactly when every listed device is.
class TrustedDeviceSelection {
 public:
  void set(const std::vector<std::uint8_t>& id, bool on);
  void setAll(const std::vector<TrustedDevice>& devices, bool on);
  bool has(const std::vector<std::uint8_t>& id) const;
  bool all(const std::vector<TrustedDevice>& devices) const { return !ids.empty() && ids.size() == devices.size(); }
  std::vector<std::vector<std::uint8_t>> ids;
};

// The trust-duration choices (keys and shown texts; "0" is "Forever") and
// the key shown for a stored value ("90" for anything else).
inline constexpr std::array<const char*, 5> kTrustDurationKeys = {"1", "7", "30", "90", "0"};
std::string trustDurationKey(const std::string& stored);

}  // namespace app::models
