#include "models/settings_model_security.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "models/server_model.h"
#include "models/settings_model.h"

namespace app::models {

std::string temporaryPasswordLength(const std::string& stored) {
  return stored == "6" || stored == "8" || stored == "10" ? stored : "6";
}

PasswordCard passwordCard(const PasswordCardInputs& in) {
  PasswordCard c;
  // The third entry stores the default approval: both ways, written out in
  // a custom client.
  c.approveKeys = {"password", "click", in.customClient ? "password-click" : ""};
  c.approveShown = c.approveKeys[2];
  for (const auto& k : c.approveKeys) {
    if (k == in.approveMode) c.approveShown = k;
  }
  c.approveEnabled = !in.locked && !in.approveFixed;
  c.passwordRows = in.approveMode != "click";
  c.method = verificationMethod(in.method);
  const bool oneTime = c.method != "use-permanent-password";
  const bool permanent = c.method != "use-temporary-password";
  c.methodsEnabled = !in.locked;
  c.length = temporaryPasswordLength(in.length);
  c.lengthEnabled = oneTime && !in.locked;
  c.numericEnabled = oneTime && !in.locked && !in.numericFixed;
  c.setPermanentShown = !in.changePermanentDisabled;
  c.setPermanentEnabled = permanent && !in.locked;
  return c;
}

PermanentPasswordForm::PermanentPasswordForm(bool localSet, bool permanentSet) : localSet_(localSet) {
  const bool preset = permanentSet && !localSet;
  tip_ = localSet ? "password-hidden-tip" : preset ? "preset-password-in-use-tip" : "";
  rules_.push_back(digitRule());
  rules_.push_back(uppercaseRule());
  rules_.push_back(lowercaseRule());
  rules_.push_back(minCharactersRule(8));
}

bool PermanentPasswordForm::submitAllowed(const std::string& password, const std::string& confirmation) {
  return !trimmed(password).empty() || !trimmed(confirmation).empty();
}

std::vector<std::pair<std::string, bool>> PermanentPasswordForm::ruleStates(const std::string& password) const {
  const auto text = trimmed(password);
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : rules_) out.emplace_back(r->name(), r->validate(text));
  return out;
}

std::optional<std::string> PermanentPasswordForm::submit(const std::string& password, const std::string& confirmation,
                                                         const Translate& tr) {
  clearErrors();
  if (!submitAllowed(password, confirmation)) return std::nullopt;
  const auto candidate = trimmed(password);
  // An empty candidate is checked against the confirmation only: removing
  // the password has its own button.
  if (!candidate.empty()) {
    std::string failing;
    for (const auto& r : rules_) {
      if (r->validate(candidate)) continue;
      if (!failing.empty()) failing += ", ";
      failing += r->label(tr);
    }
    if (!failing.empty()) {
      passwordError = tr("Prompt") + ": " + failing;
      return std::nullopt;
    }
  }
  if (trimmed(confirmation) != candidate) {
    confirmationError = tr("Prompt") + ": " + tr("The confirmation is not identical.");
    return std::nullopt;
  }
  return candidate;
}

void PermanentPasswordForm::failed(const Translate& tr) { passwordError = tr("Prompt") + ": " + tr("Failed"); }

std::string shownFieldError(const std::string& stored, const Translate& tr) {
  if (stored.empty()) return {};
  std::string_view rest = stored;
  const auto prompt = tr("Prompt");
  if (rest.starts_with(prompt)) {
    auto after = rest.substr(prompt.size());
    const auto colon = after.find_first_not_of(' ');
    if (colon != std::string_view::npos && after[colon] == ':') rest = after.substr(colon + 1);
  }
  return trimmed(rest);
}

}  // namespace app::models

namespace app::models {

AccessMode accessMode(const std::string& stored) {
  return stored == "full" ? AccessMode::full : stored == "view" ? AccessMode::view : AccessMode::custom;
}

std::string accessModeKey(AccessMode mode, bool customClient) {
  switch (mode) {
    case AccessMode::full: return "full";
    case AccessMode::view: return "view";
    case AccessMode::custom: break;
  }
  return customClient ? "custom" : "";
}

std::optional<bool> accessFakeValue(AccessMode mode) {
  if (mode == AccessMode::full) return true;
  if (mode == AccessMode::view) return false;
  return std::nullopt;
}

const std::vector<PermissionRow>& permissionRows() {
  static const std::vector<PermissionRow> rows = {
      {"Enable keyboard/mouse", "enable-keyboard"},
      {"Enable clipboard", "enable-clipboard"},
      {"Enable file transfer", "enable-file-transfer"},
      {"Enable audio", "enable-audio"},
      {"Enable camera", "enable-camera"},
      {"Enable terminal", "enable-terminal"},
      {"Enable TCP tunneling", "enable-tunnel"},
      {"Enable remote restart", "enable-remote-restart"},
      {"Enable recording session", "enable-record-session"},
      {"Enable remote configuration modification", "allow-remote-config-modification"},
  };
  return rows;
}

bool portFieldAccepts(std::string_view text) {
  return text.empty() ||
         fullMatch("^([0-9]|[1-9]\\d|[1-9]\\d{2}|[1-9]\\d{3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5])$",
                   text);
}

std::string defaultOptionWhitelist(bool customClient) { return customClient ? "," : ""; }

bool whitelistSet(const std::string& stored) { return !stored.empty() && stored != ","; }

std::string whitelistFieldText(const std::string& stored, bool customClient) {
  if (stored == defaultOptionWhitelist(customClient)) return {};
  std::string out = stored;
  for (auto& ch : out) {
    if (ch == ',') ch = '\n';
  }
  return out;
}

bool whitelistIpValid(std::string_view entry) {
  static constexpr const char* kV4 =
      "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\."
      "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)"
      "(\\/([1-9]|[1-2][0-9]|3[0-2])){0,1}$";
  static constexpr const char* kV6 =
      "^(((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*::((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*|"
      "((?:[0-9A-Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4})){7})(\\/([1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])){0,1}$";
  return fullMatch(kV4, entry) || fullMatch(kV6, entry);
}

namespace {

// The separators of "[\s,;\n]+" without Unicode classes.
bool whitelistSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A code point below 32 or from 127 to 159 (UTF-8 C1 controls are 0xC2 0x80..0x9F).
bool hasControl(std::string_view entry) {
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const auto c = static_cast<unsigned char>(entry[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < entry.size()) {
      const auto n = static_cast<unsigned char>(entry[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

WhitelistSave whitelistToStore(const std::string& text, bool ipList, bool customClient, const Translate& tr) {
  const auto all = trimmed(text);
  std::vector<std::string> entries;
  if (!all.empty()) {
    // Split at every run of separators: a leading separator gives an empty
    // first entry, which the IP list refuses.
    std::string piece;
    bool inRun = false;
    for (char c : all) {
      if (whitelistSeparator(c)) {
        if (!inRun) entries.push_back(std::move(piece)), piece.clear();
        inRun = true;
      } else {
        piece += c;
        inRun = false;
      }
    }
    entries.push_back(std::move(piece));
  }
  std::string value;
  for (const auto& e : entries) {
    if (!ipList && e.empty()) continue;
    const bool valid = ipList ? whitelistIpValid(e) : !hasControl(e);
    if (!valid) return {{}, tr(ipList ? "Invalid IP" : "Invalid ID") + " " + e};
    if (!value.empty()) value += ",";
    value += e;
  }
  if (trimmed(value).empty()) value = defaultOptionWhitelist(customClient);
  return {value, {}};
}

}  // namespace app::models

namespace app::models {

ChangeIdForm::ChangeIdForm() {
  rules_.push_back(regexRule("starts with a letter", "^[a-zA-Z]"));
  rules_.push_back(lengthRangeRule(6, 16));
  // ASCII only: the rule engine matches in Unicode mode, where \w would
  // take any letter.
  rules_.push_back(regexRule("allowed characters", "^[A-Za-z0-9_-]*$"));
}

std::vector<std::pair<std::string, bool>> ChangeIdForm::ruleStates(const std::string& typed) const {
  const auto id = trimmed(typed);
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : rules_) out.emplace_back(r->name(), r->validate(id));
  return out;
}

std::vector<std::string> ChangeIdForm::ruleLabels(const Translate& tr) const {
  std::vector<std::string> out;
  for (const auto& r : rules_) out.push_back(r->label(tr));
  return out;
}

std::string ChangeIdForm::counter(const std::string& typed) {
  return std::to_string(utf16Length(trimmed(typed))) + "/" + std::to_string(kMaxLength);
}

std::optional<std::string> ChangeIdForm::submit(const std::string& typed, const Translate& tr) {
  const auto id = trimmed(typed);
  std::string failing;
  for (const auto& r : rules_) {
    if (r->validate(id)) continue;
    if (!failing.empty()) failing += ", ";
    failing += r->label(tr);
  }
  if (!failing.empty()) {
    message = tr("Prompt") + ":  " + failing;
    return std::nullopt;
  }
  message.clear();
  return id;
}

bool ChangeIdForm::finished(const std::string& finalText, const Translate& tr) {
  if (finalText.empty()) {
    message.clear();
    return true;
  }
  message = tr("Prompt") + ": " + tr(finalText);
  return false;
}

bool changeIdEnabled(bool locked, SvcStatus status) { return !locked && status == SvcStatus::ready; }

}  // namespace app::models

namespace app::models {

std::optional<std::string> otpauthSecret(const std::string& url) {
  const auto at = url.find("secret=");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 7;
  const auto end = url.find('&', from);
  auto value = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
  // "secret=" followed by nothing is no match either.
  if (value.empty()) return std::nullopt;
  return value;
}

std::string TrustedDevice::daysRemaining(std::int64_t nowMs, const std::string& forever) const {
  if (expiresAt == 0) return forever;
  const auto left = expiresAt - nowMs;
  if (left < 0) return "0";
  return std::to_string(std::llround(static_cast<double>(left) / 86400000.0));
}

Result<std::vector<TrustedDevice>> parseTrustedDevices(const std::string& json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
    return Err(std::string("the trusted devices are not a list"));
  }
  std::vector<TrustedDevice> out;
  for (const auto& d : doc["devices"]) {
    if (!d.is_object()) return Err(std::string("a trusted device is not a record"));
    TrustedDevice t;
    const auto text = [&d](const char* key) {
      auto it = d.find(key);
      return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto number = [&d](const char* key) -> std::int64_t {
      auto it = d.find(key);
      return it != d.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    if (auto it = d.find("record_id"); it != d.end() && it->is_array()) {
      for (const auto& b : *it) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          return Err(std::string("a trusted device's record ID is not a list of bytes"));
        }
        t.recordId.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
      }
    }
    t.time = number("time");
    t.expiresAt = number("expires_at");
    t.id = text("id");
    t.name = text("name");
    t.platform = text("platform");
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const TrustedDevice& a, const TrustedDevice& b) { return a.time > b.time; });
  return out;
}

std::string recordIdsJson(const std::vector<std::vector<std::uint8_t>>& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  return list.dump();
}

void TrustedDeviceSelection::set(const std::vector<std::uint8_t>& id, bool on) {
  std::erase(ids, id);
  if (on) ids.push_back(id);
}

void TrustedDeviceSelection::setAll(const std::vector<TrustedDevice>& devices, bool on) {
  ids.clear();
  if (!on) return;
  for (const auto& d : devices) ids.push_back(d.recordId);
}

bool TrustedDeviceSelection::has(const std::vector<std::uint8_t>& id) const {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string trustDurationKey(const std::string& stored) {
  for (const char* k : kTrustDurationKeys) {
    if (stored == k) return stored;
  }
  return "90";
}

}  // namespace app::models
