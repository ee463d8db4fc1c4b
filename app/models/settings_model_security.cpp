#include "models/settings_model_security.h"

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
      failing += tr(r->name());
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
