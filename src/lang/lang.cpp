/*
 * Turns text keys into display texts, with one lazily built hash map per language as shared state.
 * A call settles a language code from option and locale, maps it to an index, looks the key up
 * there and then in English, fills the placeholder and finally swaps in the application name. That
 * index ties the code list, the once flags and the maps together, so all three must stay in step.
 */
#include "lang/lang.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "common/process.h"
#include "lang/tables.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"

namespace lang {

namespace {

// Serves both as the name searched for in texts and as the get_app_name() value that turns
// renaming off; both comparisons are case-sensitive.
constexpr std::string_view kDefaultAppName = "NorValis";
constexpr std::string_view kAppNameMarker = "#A-P-P-N-A-M-E#";

// Codes that select a table of their own, as the table's code.
constexpr std::array<std::string_view, 53> kTableCodes = {
    "en", "ar", "az", "be", "bg", "ca", "cs", "da", "de", "el", "eo", "es", "et", "eu",
    "fa", "fi", "fr", "gl", "gu", "he", "hi", "hr", "hu", "id", "it", "ja", "ko", "lt",
    "lv", "ml", "nb", "nl", "pl", "ro", "ru", "sc", "sk", "sl", "sq", "sr", "sv", "ta",
    "th", "tr", "uk", "ur", "vi", "ge", "kz", "pt-br", "pt-pt", "zh-cn", "zh-tw",
};

using TextMap = std::unordered_map<std::string_view, std::string_view>;

// The constant pairs of one table; a language without a translation table
// of its own has none, and its texts are the English ones.
std::span<const TextPair> pairs_of(std::string_view table_code) {
  // English is answered here because translation_tables() does not list it.
  if (table_code == "en") return english_pairs();
  for (const auto& t : translation_tables()) {
    if (t.code == table_code) return t.pairs();
  }
  return {};
}

// One table per language, built on its first look-up and read-only afterwards.
const TextMap& table(size_t index) {
  static std::array<std::once_flag, kTableCodes.size()> once;
  static std::array<TextMap, kTableCodes.size()> tables;
  // When threads ask for the same language at once, one builds the map and the others wait; a flag
  // per language keeps different languages from blocking each other. The map is not written
  // afterwards, so callers read the returned reference without a lock.
  std::call_once(once[index], [index] {
    auto pairs = pairs_of(kTableCodes[index]);
    TextMap& m = tables[index];
    m.reserve(pairs.size());
    // The map holds views, so the characters behind the pairs must outlive it. With a duplicate
    // key the first pair wins, as emplace leaves an existing entry alone.
    for (const auto& p : pairs) m.emplace(p.key, p.text);
  });
  return tables[index];
}

// Index into kTableCodes of the table a language code selects (0: English).
size_t table_index(std::string_view code) {
  // Short forms can arrive through the "lang" option, which language_code passes on unmapped.
  if (code == "pt" || code == "br") code = "pt-br";
  for (size_t i = 0; i < kTableCodes.size(); ++i) {
    if (kTableCodes[i] == code) return i;
  }
  // Relies on "en" being the first entry of kTableCodes.
  return 0;
}

std::optional<std::string_view> lookup(size_t index, std::string_view key) {
  const TextMap& m = table(index);
  auto it = m.find(key);
  // An empty text counts as missing, so an unfilled translation falls back to English instead of
  // showing a blank.
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The first "{...}" whose inside holds no line feed: (start, end past "}").
std::optional<std::pair<size_t, size_t>> find_placeholder(std::string_view name) {
  for (size_t open = name.find('{'); open != std::string_view::npos; open = name.find('{', open + 1)) {
    for (size_t i = open + 1; i < name.size(); ++i) {
      // A line feed rules out this opening brace only; the search resumes at the next one.
      if (name[i] == '\n') break;
      if (name[i] == '}') return std::make_pair(open, i + 1);
    }
  }
  return std::nullopt;
}

// The per-user "lang" option, read at every call so that a change takes
// effect at the next text.
std::string local_lang_option() { return vexo_common::config::LocalConfig::get_option("lang"); }

}  // namespace

// The array is static because the returned span points into it. A new language needs an entry here
// and its code in kTableCodes: table_index selects by the latter, pairs_of finds the texts by the
// former.
std::span<const TranslationTable> translation_tables() {
  static constexpr TranslationTable kTranslated[] = {
      {"de", pairs_de},       {"fr", pairs_fr}, {"es", pairs_es},       {"it", pairs_it},       {"pt-br", pairs_pt_br},
      {"ru", pairs_ru},       {"pl", pairs_pl}, {"nl", pairs_nl},       {"tr", pairs_tr},       {"uk", pairs_uk},
      {"zh-cn", pairs_zh_cn}, {"zh-tw", pairs_zh_tw}, {"ja", pairs_ja}, {"ko", pairs_ko},
      {"da", pairs_da},       {"nb", pairs_nb}, {"fi", pairs_fi},       {"sk", pairs_sk},       {"bg", pairs_bg},
      {"hr", pairs_hr},       {"sr", pairs_sr}, {"sl", pairs_sl},       {"lt", pairs_lt},       {"lv", pairs_lv},
      {"et", pairs_et},       {"hi", pairs_hi},
      {"ar", pairs_ar},
      {"he", pairs_he},
      {"fa", pairs_fa},
      {"cs", pairs_cs},
      {"sv", pairs_sv},
      {"hu", pairs_hu},
      {"ro", pairs_ro},
      {"el", pairs_el},
      {"vi", pairs_vi},
      {"id", pairs_id},
      {"ur", pairs_ur},
      {"th", pairs_th},
      {"az", pairs_az},
      {"be", pairs_be},
      {"ca", pairs_ca},
      {"eo", pairs_eo},
      {"eu", pairs_eu},
      {"gl", pairs_gl},
      {"gu", pairs_gu},
      {"ge", pairs_ge},
      {"kz", pairs_kz},
      {"ml", pairs_ml},
      {"pt-pt", pairs_pt_pt},
      {"sc", pairs_sc},
      {"sq", pairs_sq},
      {"ta", pairs_ta},
  };
  return kTranslated;
}

std::string language_code(std::string_view lang_option, std::string_view locale_in) {
  std::string option = common::to_lower_utf8(lang_option);
  // The option wins over the locale and is not checked against the known codes; table_index sends
  // an unknown one to English.
  if (!option.empty()) return option;
  const std::string locale = common::to_lower_utf8(locale_in);
  if (locale.rfind("zh", 0) == 0) {
    std::string code = contains(locale, "tw") ? "zh-tw" : "zh-cn";
    // "hans" outweighs the regions hk and mo, but not "tw": "zh-hant-hk" gives zh-tw, "zh-hans-hk"
    // stays zh-cn.
    if (!contains(locale, "hans") && (contains(locale, "hk") || contains(locale, "mo") || contains(locale, "hant"))) {
      code = "zh-tw";
    }
    return code;
  }
  if (locale.rfind("pt", 0) == 0) {
    const size_t n = common::char_count(locale);
    if (n == 2) return "pt-br";
    if (n <= 4) return "pt-pt";
    return locale.rfind("pt-br", 0) == 0 || locale.rfind("pt_br", 0) == 0 ? "pt-br" : "pt-pt";
  }
  // "en_us.utf-8" is cut at "-" to "en_us.utf", then at "_" to "en".
  std::string code = locale.substr(0, locale.find('-'));
  code = code.substr(0, code.find('_'));
  // Maps locale codes to the spellings kTableCodes uses; unmapped, "kk" or "nn" would end up with
  // English.
  if (common::char_count(code) == 2) {
    if (code == "kk") return "kz";
    if (code == "ka") return "ge";
    if (code == "iw") return "he";
    if (code == "in") return "id";
    if (code == "no" || code == "nn") return "nb";
  }
  return code;
}

std::string translate_with_lang(std::string_view name, std::string_view locale, std::string_view lang_option) {
  // Both functions take string views but in opposite order, option first here, so the compiler
  // would not notice a swap.
  const std::string code = language_code(lang_option, locale);
  const size_t index = table_index(code);

  std::string key(name);
  std::optional<std::string> value;
  if (auto ph = find_placeholder(name)) {
    // For "Downloading {report.pdf}" the placeholder is (12, 24): the value is the 10 characters
    // from 13, and the key becomes "Downloading {}".
    value = std::string(name.substr(ph->first + 1, ph->second - ph->first - 2));
    key = std::string(name.substr(0, ph->first)) + "{}" + std::string(name.substr(ph->second));
  }

  std::optional<std::string_view> found = lookup(index, key);
  if (!found && code != "en") found = lookup(table_index("en"), key);
  // A key found in neither table is shown itself, with its value filled in below.
  std::string text = found ? std::string(*found) : key;

  if (value) replace_all(text, "{}", *value);

  const std::string app = common::get_app_name();
  if (app == kDefaultAppName) return text;
  // The exemptions test the key, not the translated text, so these entries keep the default name
  // in every language.
  if (contains(text, kDefaultAppName) && key != "powered_by_me" && key.rfind("upgrade_norvalis_keldane", 0) != 0) {
    if (contains(app, kDefaultAppName)) {
      // Occurrences of the full name are parked behind a marker, so that the
      // default name inside them is not extended a second time.
      if (contains(text, kAppNameMarker)) return text;
      // With the app name "NorValis Pro", the text "NorValis Pro" is parked and restored whole;
      // replacing directly would give "NorValis Pro Pro". A text that already holds the marker is
      // left alone above, since the last step would turn it into the name.
      replace_all(text, app, kAppNameMarker);
      replace_all(text, kDefaultAppName, app);
      replace_all(text, kAppNameMarker, app);
    } else {
      replace_all(text, kDefaultAppName, app);
    }
  }
  return text;
}

bool has_table(std::string_view code) {
  if (code == "en") return true;
  for (size_t i = 1; i < kTableCodes.size(); ++i) {
    // A listed language with an empty table counts as having none. Reading the pairs directly
    // avoids building its map.
    if (kTableCodes[i] == code) return !pairs_of(code).empty();
  }
  return false;
}

std::string preferred_locale(std::string_view locales) {
  std::string_view first;
  for (std::size_t from = 0; from <= locales.size();) {
    // Without the min, the last item would give npos, and npos + 1 wraps to 0, restarting the loop
    // forever.
    const auto at = std::min(locales.find(':', from), locales.size());
    const auto one = locales.substr(from, at - from);
    from = at + 1;
    if (one.empty()) continue;
    if (first.empty()) first = one;
    // The empty option makes the locale alone decide: "xx:en" skips "xx" and returns "en".
    if (has_table(language_code("", one))) return std::string(one);
  }
  return std::string(first);
}

std::string current_language_code(std::string_view locale) { return language_code(local_lang_option(), locale); }

std::string translate(std::string_view name, std::string_view locale) {
  return translate_with_lang(name, locale, local_lang_option());
}

std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* v = std::getenv(var)) {
      std::string locale(v);
      // "en_US.UTF-8" becomes "en_US" here and "en-US" below; without a dot the whole value is
      // kept.
      locale = locale.substr(0, locale.find('.'));
      replace_all(locale, "_", "-");
      return locale;
    }
  }
  return {};
}

std::string translate_with_system_locale(std::string_view key) { return translate(key, system_locale()); }

}  // namespace lang
