#include "vexo_common/config/option_table.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace vexo_common::config {

namespace {

constexpr OptionSpec option_text(std::string_view key, bool needs_service = false) {
  return OptionSpec{key, OptionKind::Text, 0, 0, {}, needs_service};
}
constexpr OptionSpec option_yes_no(std::string_view key, bool needs_service = false) {
  return OptionSpec{key, OptionKind::YesNo, 0, 0, {}, needs_service};
}
constexpr OptionSpec option_number(std::string_view key, std::int64_t min, std::int64_t max,
                                   bool needs_service = false) {
  return OptionSpec{key, OptionKind::Number, min, max, {}, needs_service};
}
constexpr OptionSpec option_choice(std::string_view key, std::span<const std::string_view> choices) {
  return OptionSpec{key, OptionKind::Choice, 0, 0, choices, false};
}

constexpr std::array<std::string_view, 3> kAccessModes = {"custom", "full", "view"};
constexpr std::array<std::string_view, 3> kApproveModes = {"password", "click", "password-click"};
constexpr std::array<std::string_view, 3> kPasswordLengths = {"6", "8", "10"};
constexpr std::array<std::string_view, 5> kExpirationDays = {"0", "1", "7", "30", "90"};
constexpr std::array<std::string_view, 3> kVerificationMethods = {"use-temporary-password", "use-permanent-password",
                                                                  "use-both-passwords"};

constexpr std::int64_t kLargestPort = 65535;
constexpr std::int64_t kLargestMinutes = 2147483647;

// Sorted by key.
constexpr OptionSpec kOptions[] = {
    option_text("2fa"),
    option_choice("access-mode", kAccessModes),
    option_yes_no("allow-always-software-render"),
    option_yes_no("allow-auto-disconnect"),
    option_yes_no("allow-auto-record-incoming"),
    option_yes_no("allow-auto-update"),
    option_yes_no("allow-drm-capture"),
    option_yes_no("allow-hide-cm"),
    option_yes_no("allow-insecure-tls-fallback"),
    option_yes_no("allow-kcp-congestion-control"),
    option_yes_no("allow-lan-discovery-details"),
    option_yes_no("allow-numeric-one-time-password"),
    option_yes_no("allow-only-conn-window-open"),
    option_yes_no("allow-remote-config-modification"),
    option_yes_no("allow-remove-wallpaper"),
    option_yes_no("allow-scope-violation-alarm"),
    option_yes_no("allow-scope-violation-close"),
    option_yes_no("allow-websocket", true),
    option_text("api-server", true),
    option_choice("approve-mode", kApproveModes),
    option_text("audio-input"),
    option_number("auto-disconnect-timeout", 1, kLargestMinutes),
    option_yes_no("av1-test"),
    option_text("bot"),
    option_text("custom-rendezvous-server", true),
    option_number("direct-access-port", 1, kLargestPort, true),
    option_yes_no("direct-server", true),
    option_yes_no("disable-udp", true),
    option_yes_no("enable-abr"),
    option_yes_no("enable-audio"),
    option_yes_no("enable-block-input"),
    option_yes_no("enable-camera"),
    option_yes_no("enable-check-update"),
    option_yes_no("enable-clipboard"),
    option_yes_no("enable-drm-display-wake"),
    option_yes_no("enable-file-transfer"),
    option_yes_no("enable-hwcodec"),
    option_yes_no("enable-keyboard"),
    option_yes_no("enable-lan-discovery"),
    option_yes_no("enable-privacy-mode"),
    option_yes_no("enable-record-session"),
    option_yes_no("enable-remote-printer"),
    option_yes_no("enable-remote-restart"),
    option_yes_no("enable-terminal"),
    option_yes_no("enable-trusted-devices"),
    option_yes_no("enable-tunnel"),
    option_text("ice-servers", true),
    option_text("id-whitelist"),
    option_yes_no("keep-awake-during-incoming-sessions"),
    option_text("key", true),
    option_text("preset-address-book-alias"),
    option_text("preset-address-book-name"),
    option_text("preset-address-book-note"),
    option_text("preset-address-book-password"),
    option_text("preset-address-book-tag"),
    option_text("preset-device-name"),
    option_text("preset-device-username"),
    option_text("preset-note"),
    option_text("relay-server", true),
    option_text("rendezvous-servers", true),
    option_yes_no("stop-service"),
    option_choice("temporary-password-length", kPasswordLengths),
    option_choice("trusted-device-expiration-days", kExpirationDays),
    option_choice("verification-method", kVerificationMethods),
    option_text("voice-call-input"),
    option_number("websocket-port", 1, kLargestPort, true),
    option_text("whitelist"),
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kOptions); ++i)
    if (!(kOptions[i - 1].key < kOptions[i].key)) return false;
  return true;
}
static_assert(sorted_and_unique(), "kOptions is looked up by binary search");

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string shown_option_text(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return in_quotes(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 character
  return in_quotes(text.substr(0, cut)) + " (cut, " + std::to_string(text.size()) + " bytes)";
}

const OptionSpec* find_option_spec(std::string_view key) {
  const auto it = std::lower_bound(std::begin(kOptions), std::end(kOptions), key,
                                   [](const OptionSpec& s, std::string_view k) { return s.key < k; });
  return it != std::end(kOptions) && it->key == key ? &*it : nullptr;
}

std::span<const OptionSpec> option_specs() { return kOptions; }

std::string option_takes_text(const OptionSpec& spec) {
  switch (spec.kind) {
    case OptionKind::Text:
      return "any text";
    case OptionKind::YesNo:
      return "Y or N";
    case OptionKind::Number:
      return "a whole number from " + std::to_string(spec.min) + " to " + std::to_string(spec.max);
    case OptionKind::Choice: {
      std::string takes = "one of";
      for (std::size_t i = 0; i < spec.choices.size(); ++i) takes += (i == 0 ? " " : ", ") + in_quotes(spec.choices[i]);
      return takes;
    }
  }
  return "any text";
}

std::vector<OptionKeyGroup> option_key_groups() {
  std::vector<OptionKeyGroup> groups = {{"Y or N", {}}, {"a whole number", {}}, {"one of its words", {}},
                                        {"any text", {}}};
  for (const OptionSpec& spec : kOptions) {
    std::string entry(spec.key);
    switch (spec.kind) {
      case OptionKind::YesNo:
        groups[0].entries.push_back(entry);
        break;
      case OptionKind::Number:
        groups[1].entries.push_back(entry + " (" + std::to_string(spec.min) + " to " + std::to_string(spec.max) + ")");
        break;
      case OptionKind::Choice: {
        entry += " (";
        for (std::size_t i = 0; i < spec.choices.size(); ++i) entry += (i == 0 ? "" : ", ") + std::string(spec.choices[i]);
        groups[2].entries.push_back(entry + ")");
        break;
      }
      case OptionKind::Text:
        groups[3].entries.push_back(entry);
        break;
    }
  }
  return groups;
}

std::optional<std::string> option_value_refusal(const OptionSpec& spec, std::string_view value) {
  if (value.empty()) return std::nullopt;
  switch (spec.kind) {
    case OptionKind::Text:
      return std::nullopt;
    case OptionKind::YesNo:
      if (value == "Y" || value == "N") return std::nullopt;
      break;
    case OptionKind::Number: {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      const bool digits_only = value.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits_only && ec == std::errc() && end == value.data() + value.size() && n >= spec.min && n <= spec.max)
        return std::nullopt;
      break;
    }
    case OptionKind::Choice:
      if (std::find(spec.choices.begin(), spec.choices.end(), value) != spec.choices.end()) return std::nullopt;
      break;
  }
  return "The option " + in_quotes(spec.key) + " takes " + option_takes_text(spec) + " (an empty value removes it), not " +
         shown_option_text(value) + "; it was not changed.";
}

}  // namespace vexo_common::config
