#include "models/dialog_model.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zxcvbn.h>

#include <algorithm>
#include <cmath>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "models/common/debug_print.h"
#include "vexo_common/utf8.h"

namespace app::models {

theme::VqButtonVariant dialogButtonVariant(const DialogButtonStyle& style) {
  using theme::VqButtonVariant;
  if (style.variant) return *style.variant;
  if (style.background) {
    const std::uint32_t c = *style.background;
    const unsigned r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
    if (r > 150 && g < 110 && b < 110) return style.isOutline ? VqButtonVariant::dangerGhost : VqButtonVariant::danger;
  }
  return style.isOutline ? VqButtonVariant::secondary : VqButtonVariant::primary;
}

namespace {

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

}  // namespace

MsgBoxLayout msgBoxLayout(std::string_view type, std::string_view title, std::string_view link, bool hasReconnect,
                          bool portForwardWindow) {
  MsgBoxLayout l;
  if (contains(type, "insecure-connection")) {
    l.insecureConnection = true;
    return l;
  }
  l.hasOk = !(type == "connecting" || type == "success" || contains(type, "nook"));
  l.hasCancel = !(contains(type, "error") || contains(type, "nocancel") || type == "restarting");
  // Built by inserting at the front: the final order is the reverse.
  std::vector<MsgBoxButton> b;
  if (l.hasOk) b.insert(b.begin(), MsgBoxButton::ok);
  if (l.hasCancel) b.insert(b.begin(), MsgBoxButton::cancel);
  if (contains(type, "hasclose")) {
    b.insert(b.begin(), MsgBoxButton::close);
    l.closeVariant = (l.hasOk || l.hasCancel) ? ButtonVariant::secondary : ButtonVariant::primary;
  }
  if (hasReconnect && title == "Connection Error") b.insert(b.begin(), MsgBoxButton::reconnect);
  if (!link.empty()) b.insert(b.begin(), MsgBoxButton::jumpLink);
  l.buttons = std::move(b);
  l.enterSubmits = l.hasOk;
  l.escapeCancels = l.hasCancel;
  l.okOnlyCloses = contains(type, "custom") || portForwardWindow;
  return l;
}

std::string msgBoxTag(const std::string& sessionId, const std::string& type, const std::string& title,
                      const std::string& text, const std::string& link) {
  return sessionId + "-" + type + "-" + title + "-" + text + "-" + link;
}

MsgBoxGlyph msgBoxGlyph(std::string_view type) {
  if (contains(type, "error") || type == "re-input-password") return {"error_outline", Tone::danger, false};
  if (contains(type, "success")) return {"check_circle_outline", Tone::success, false};
  if (type == "connecting") return {"", Tone::accent, true};
  if (type == "wait-uac" || type == "wait-remote-accept-nook") return {"hourglass", Tone::neutral, false};
  if (type == "on-uac" || type == "on-foreground-elevated") return {"admin_panel_settings", Tone::warning, false};
  if (type == "input-password" || type == "custom-os-password") return {"lock_outline", Tone::accent, false};
  if (type == "restarting") return {"restart_alt", Tone::neutral, false};
  if (contains(type, "info")) return {"info_outline", Tone::accent, false};
  return {"", Tone::accent, false};
}

std::string translateText(const std::string& text, const Translate& tr) {
  if (text.rfind("Failed", 0) == 0 && text.find(": ") != std::string::npos) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const auto pos = text.find(": ", start);
      if (!out.empty() || start > 0) out += ": ";
      out += tr(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos) break;
      start = pos + 2;
    }
    return out;
  }
  const auto sp = text.find(' ');
  if (sp != std::string::npos) {
    const std::string first = text.substr(0, sp);
    if (first.size() >= 4 && first.compare(first.size() - 4, 4, "_tip") == 0) {
      return tr(first) + " " + tr(text.substr(sp + 1));
    }
  }
  return tr(text);
}

std::vector<TextSpan> linkSpans(const std::string& text) {
  std::vector<TextSpan> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A scheme is a link only with something after it: "http://" alone is text.
    std::size_t a = std::string::npos;
    for (const std::string_view scheme : {"http://", "https://"}) {
      auto f = text.find(scheme, pos);
      while (f != std::string::npos &&
             (f + scheme.size() >= text.size() || std::isspace(static_cast<unsigned char>(text[f + scheme.size()])))) {
        f = text.find(scheme, f + 1);
      }
      a = std::min(a, f);
    }
    if (a == std::string::npos) break;
    std::size_t e = a;
    while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) ++e;
    if (a > pos) out.push_back({text.substr(pos, a - pos), ""});
    std::string shown = text.substr(a, e - a);
    std::string url = shown;
    while (!url.empty() && std::string_view(".,;!?").find(url.back()) != std::string_view::npos) url.pop_back();
    out.push_back({shown, url});
    pos = e;
  }
  if (pos < text.size()) out.push_back({text.substr(pos), ""});
  return out;
}

// ---- validation rules ----------------------------------------------------------------

namespace {

// Code points of UTF-8 text (malformed bytes read as themselves).
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

class LengthRange final : public ValidationRule {
 public:
  LengthRange(int min, int max) : min_(min), max_(max) {}
  std::string name() const override {
    return "length " + std::to_string(min_) + " to " + std::to_string(max_);
  }
  // The translations hold the template with "%min%" and "%max%".
  std::string label(const Translate& tr) const override {
    std::string text = tr("length %min% to %max%");
    for (const auto& [mark, value] : {std::pair<std::string, int>{"%min%", min_}, {"%max%", max_}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        const auto digits = std::to_string(value);
        text.replace(at, mark.size(), digits);
        at += digits.size();
      }
    }
    return text;
  }
  bool validate(const std::string& t) const override {
    const auto n = utf16Length(t);
    return static_cast<int>(n) >= min_ && static_cast<int>(n) <= max_;
  }

 private:
  int min_, max_;
};

class MinChars final : public ValidationRule {
 public:
  explicit MinChars(int min) : min_(min) {}
  std::string name() const override { return "length>=" + std::to_string(min_); }
  bool validate(const std::string& t) const override { return static_cast<int>(utf16Length(t)) >= min_; }

 private:
  int min_;
};

class Regex final : public ValidationRule {
 public:
  Regex(std::string label, std::string pattern) : label_(std::move(label)) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                          &off, nullptr);
  }
  ~Regex() override {
    if (code_) pcre2_code_free(code_);
  }
  std::string name() const override { return label_; }
  bool validate(const std::string& t) const override {
    if (t.empty() || !code_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  std::string label_;
  pcre2_code* code_ = nullptr;
};

class CaseRule final : public ValidationRule {
 public:
  explicit CaseRule(bool upper) : upper_(upper) {}
  std::string name() const override { return upper_ ? "uppercase" : "lowercase"; }
  bool validate(const std::string& t) const override {
    for (char32_t cp : codePoints(t)) {
      const auto w = static_cast<gunichar>(cp);
      const auto lo = g_unichar_tolower(w), up = g_unichar_toupper(w);
      // ß has no single upper-case letter in the character tables; its upper form
      // (SS) differs, so it counts as lower case.
      if (!upper_ && cp == U'\u00DF') return true;
      if (upper_ ? (up == w && lo != w) : (lo == w && up != w)) return true;
    }
    return false;
  }

 private:
  bool upper_;
};

class Digit final : public ValidationRule {
 public:
  std::string name() const override { return "digit"; }
  bool validate(const std::string& t) const override {
    return std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
};

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (char32_t cp : codePoints(utf8)) n += vexo_common::utf16_units(cp);
  return n;
}

std::unique_ptr<ValidationRule> lengthRangeRule(int min, int max) { return std::make_unique<LengthRange>(min, max); }
std::unique_ptr<ValidationRule> minCharactersRule(int min) { return std::make_unique<MinChars>(min); }
std::unique_ptr<ValidationRule> regexRule(std::string label, std::string pattern) {
  return std::make_unique<Regex>(std::move(label), std::move(pattern));
}
std::unique_ptr<ValidationRule> lowercaseRule() { return std::make_unique<CaseRule>(false); }
std::unique_ptr<ValidationRule> uppercaseRule() { return std::make_unique<CaseRule>(true); }
std::unique_ptr<ValidationRule> digitRule() { return std::make_unique<Digit>(); }

// ---- code fields ---------------------------------------------------------------------------

bool TwoFaField::isAllDigits(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool TwoFaField::onTextChanged(const std::string& text, const std::function<void()>& ready) {
  const auto b = text.find_first_not_of(" \t\r\n");
  const std::string trimmed = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  if (trimmed == lastSeen) return false;
  lastSeen = trimmed;
  if (trimmed.size() > 6) {
    error = kMessage;
  } else if (isAllDigits(trimmed)) {
    if (isReady(trimmed)) {
      if (ready) ready();
    } else {
      error.clear();
    }
  } else {
    error = kMessage;
  }
  return true;
}

int passwordStrengthLevel(std::string_view password, double strength, double mediumFrom, double strongFrom) {
  if (password.empty()) return 0;
  if (strength < mediumFrom) return 1;
  if (strength < strongFrom) return 2;
  return 3;
}

double passwordStrength(const std::string& password) {
  if (password.empty()) return 0;
  const double bits = ZxcvbnMatch(password.c_str(), nullptr, nullptr);
  // The usual score ladder on the estimated guesses (2^bits): below 1e3,
  // 1e6, 1e8, 1e10 and above, as 0..4 quarters.
  const double log10Guesses = bits * std::log10(2.0);
  const int score = log10Guesses < 3 ? 0 : log10Guesses < 6 ? 1 : log10Guesses < 8 ? 2 : log10Guesses < 10 ? 3 : 4;
  return score / 4.0;
}


// ---- session dialogs ------------------------------------------------------------------

ElevationSend submitElevation(ElevationForm& form, const std::string& user, const std::string& password,
                              const Translate& tr) {
  if (form.mode != "logon") return ElevationSend::direct;
  if (user.empty()) {
    form.userError = tr("Empty Username");
    return ElevationSend::none;
  }
  if (password.empty()) {
    form.passwordError = tr("Empty Password");
    return ElevationSend::none;
  }
  return ElevationSend::withLogon;
}

std::string onBlockText(const std::string& type, const std::string& text, const std::string& tip) {
  return text + (type.find("uac") != std::string::npos ? "\n" : "\n\n") + tip;
}

std::vector<std::pair<std::string, std::string>> parseWindowsSessions(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.is_array()) throw std::runtime_error("not a list");
    for (const auto& e : j) {
      if (!e.is_object()) throw std::runtime_error("not an object");
      // A numeric session id reads as its digits.
      auto text = [&](const char* k) {
        auto it = e.find(k);
        if (it == e.end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : it->dump();
      };
      out.emplace_back(text("sid"), text("name"));
    }
  } catch (const std::exception& e) {
    debugPrint(std::string("Failed to parse windows sessions: ") + e.what());
    out.clear();
  }
  return out;
}

}  // namespace app::models
