// The decisions behind the shared dialogs, without widgets: which buttons a
// message box gets from the words of its type, its icon and tone, how its
// text is translated, the tag a box is shown under, the checks of typed
// values (validation rules, the 2FA code) and the password-strength level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/common/theme.h"

namespace app::models {

// What decides a dialog button's look: a variant given outright wins; else
// "secondary" for an outline button, "primary" otherwise, turned into the
// danger variants when the style's plain background (0xAARRGGBB) is red
// (red above 150, green and blue below 110).
struct DialogButtonStyle {
  bool isOutline = false;
  std::optional<theme::VqButtonVariant> variant;
  std::optional<std::uint32_t> background;
};
theme::VqButtonVariant dialogButtonVariant(const DialogButtonStyle& style);

enum class MsgBoxButton { jumpLink, reconnect, close, cancel, ok };
enum class ButtonVariant { primary, secondary, ghost };

struct MsgBoxLayout {
  bool insecureConnection = false;  // the insecure-connection question instead of a box
  bool hasOk = false, hasCancel = false;
  // Left to right: JumpLink, Reconnect, Close, Cancel, OK (those present).
  std::vector<MsgBoxButton> buttons;
  ButtonVariant closeVariant = ButtonVariant::secondary;
  // Enter runs OK / Escape runs Cancel only when those buttons exist.
  bool enterSubmits = false, escapeCancels = false;
  // OK closes only the box (does not close the session).
  bool okOnlyCloses = false;
};
MsgBoxLayout msgBoxLayout(std::string_view type, std::string_view title, std::string_view link, bool hasReconnect,
                          bool portForwardWindow = false);
// The tag of a box: session id, type, title, text and link joined by "-".
std::string msgBoxTag(const std::string& sessionId, const std::string& type, const std::string& title,
                      const std::string& text, const std::string& link);

enum class Tone { neutral, accent, success, warning, danger };
struct MsgBoxGlyph {
  std::string icon;  // empty: none
  Tone tone = Tone::accent;
  bool busy = false;
};
MsgBoxGlyph msgBoxGlyph(std::string_view type);

using Translate = std::function<std::string(const std::string&)>;
// The text of a box, translated part by part ("Failed...: ..." per part; a
// first word ending "_tip" on its own).
std::string translateText(const std::string& text, const Translate& tr);
// Splits text into plain stretches and web links (each link without its
// trailing ".,;!?" for opening; the shown text keeps them).
struct TextSpan {
  std::string text;
  std::string url;  // empty for plain text
};
std::vector<TextSpan> linkSpans(const std::string& text);

// ---- validation rules ---------------------------------------------------------------

class ValidationRule {
 public:
  virtual ~ValidationRule() = default;
  virtual std::string name() const = 0;  // the translation key of the label
  virtual bool validate(const std::string& text) const = 0;
  // The label as shown: `name` translated, unless the rule fills numbers
  // into a translated template.
  virtual std::string label(const Translate& tr) const { return tr(name()); }
};
std::unique_ptr<ValidationRule> lengthRangeRule(int min, int max);
std::unique_ptr<ValidationRule> minCharactersRule(int min);
// Matches somewhere in a non-empty text (PCRE2, UTF mode); a pattern that
// does not compile refuses every text.
std::unique_ptr<ValidationRule> regexRule(std::string label, std::string pattern);
std::unique_ptr<ValidationRule> lowercaseRule();
std::unique_ptr<ValidationRule> uppercaseRule();
std::unique_ptr<ValidationRule> digitRule();
// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// ---- code fields --------------------------------------------------------------------------

// The six-digit second-factor code field.
struct TwoFaField {
  static constexpr const char* kMessage = "2FA code must be 6 digits.";
  std::string error;  // the field's own error holder
  std::string lastSeen;

  static bool isAllDigits(std::string_view t);
  static bool isReady(std::string_view t) { return t.size() == 6 && isAllDigits(t); }
  // A change of the text: answers whether the field's owner is told
  // (the trimmed text changed); `ready` runs when the code is complete.
  bool onTextChanged(const std::string& text, const std::function<void()>& ready);
};

// The strength level of a password: 0 (empty), 1 weak, 2 medium, 3 strong;
// `strength` is the estimator's 0..1 answer.
int passwordStrengthLevel(std::string_view password, double strength, double mediumFrom = 0.33,
                          double strongFrom = 0.67);
// The estimator: zxcvbn's entropy mapped to 0..1.
double passwordStrength(const std::string& password);


// ---- session dialogs ------------------------------------------------------------------

// The elevation request's OK: in the "logon" mode an empty user name, then
// an empty password, is reported under its field (one at a time; an error
// once set stays) and nothing is sent. Fields are not trimmed.
struct ElevationForm {
  std::string mode;  // "" asks the remote user, "logon" sends an account
  std::string userError, passwordError;
};
enum class ElevationSend { none, direct, withLogon };
ElevationSend submitElevation(ElevationForm& form, const std::string& user, const std::string& password,
                              const Translate& tr);
// The tags of a session's elevation dialogs.
inline std::string requestElevationTag(const std::string& sid) { return sid + "-request-elevation"; }
inline std::string waitUacTag(const std::string& sid) { return sid + "-wait-uac"; }
// The blocked-input box's text: the message, one line break ("uac" types)
// or two, then the elevation tip.
std::string onBlockText(const std::string& type, const std::string& text, const std::string& tip);

// The Windows sessions offered by the peer: ("sid", "name") in list order;
// text that is not a JSON list gives none (logged).
std::vector<std::pair<std::string, std::string>> parseWindowsSessions(const std::string& json);

}  // namespace app::models
