// The translation tables against the English one: every table has a text
// for every key the program shows, and each text keeps what the program
// fills into it or lays out by it (placeholders, line breaks), so that no
// language shows an English leftover, a raw key or a lost value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lang/lang.h"
#include "lang/tables.h"

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

Table as_map(std::span<const lang::TextPair> pairs) {
  Table out;
  for (const auto& p : pairs) out.emplace(p.key, p.text);
  return out;
}

// The source file a table is generated into ("pt-br": table_pt_br.cpp).
std::string file_of(std::string_view code) {
  std::string f = "src/lang/table_" + std::string(code) + ".cpp";
  std::replace(f.begin(), f.end(), '-', '_');
  return f;
}

// The placeholders of a text, sorted: "{}", "{name}", "%min%", "%s", "%d".
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{[^{}\n]*\}|%[a-z_]+%|%[sd])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return "[" + out + "]";
}

// Keys whose text is a name or a technical term that stays as it is in every
// language.
const std::set<std::string, std::less<>>& kept_everywhere() {
  static const std::set<std::string, std::less<>> keys{"ID",    "OK",    "FPS",      "Codec", "Bitrate",
                                                       "Proxy", "Server", "Port",    "Terminal", "Alias",
                                                       "Chat",  "Apps",  "Tags",     "API Token", "Token"};
  return keys;
}

// Words a language writes as English does (German "Status", "Name").
const std::set<std::string, std::less<>>& same_word_in(std::string_view code) {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> words{
      {"da", {"Original", "Platform", "Printer", "Send", "Start", "Status", "Stop", "Support", "Test", "Type",
              "Version"}},
      {"ca", {"Error", "General", "Local", "Monitor", "Original", "Personal", "Total", "{} sessions"}},
      {"cs", {"Monitor"}},
      {"az", {"Monitor", "Printer"}},
      {"de", {"Status", "Version", "Name", "Installation"}},
      {"es", {"Error", "General", "Local", "Personal", "Total"}},
      {"et", {"Monitor", "Printer"}},
      {"gl", {"Local", "Monitor", "Total"}},
      {"fr", {"Action", "Actions", "Confirmation", "Installation", "Local", "Service", "Total", "Type", "Version",
              "{} sessions"}},
      {"hr", {"Monitor"}},
      {"hu", {"Monitor", "Platform"}},
      {"id", {"Monitor", "Platform", "Status", "Valid"}},
      {"it", {"Account", "Home", "Password"}},
      {"nb", {"Send", "Start", "Status", "Test", "Type"}},
      {"nl", {"Account", "Camera", "Monitor", "Platform", "Printer", "Website", "items"}},
      {"pl", {"Monitor"}},
      {"pt-br", {"Local", "Status", "Total"}},
      {"pt-pt", {"Local", "Monitor", "Original", "Total"}},
      {"sc", {"Monitor"}},
      {"sq", {"Monitor", "Printer", "Version"}},
      {"sk", {"Monitor"}},
      {"sl", {"Monitor"}},
      {"sr", {"Monitor"}},
      {"ro", {"General", "Local", "Monitor", "Original", "Total"}},
      {"sv", {"Status", "Version", "Installation", "Support"}},
      {"tr", {"Platform"}},
      {"vi", {"Camera"}},
  };
  static const std::set<std::string, std::less<>> none;
  const auto it = words.find(code);
  return it == words.end() ? none : it->second;
}

// Entries a table leaves empty on purpose: they show the English text.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& left_empty() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> keys{
      {"ca", {"id_input_tip", "web_id_input_tip"}},
      {"it", {"Use DRM screen capture", "drm-capture-tip", "wayland-drm-tip", "login-wayland-drm-tip"}},
      {"sc", {"Use DRM screen capture", "drm-capture-tip", "wayland-drm-tip", "login-wayland-drm-tip"}},
  };
  return keys;
}

bool left_empty_in(std::string_view code, std::string_view key) {
  const auto it = left_empty().find(code);
  return it != left_empty().end() && it->second.contains(key);
}

// Every fault of one table, one a line; a table still empty is one fault.
std::string faults_of(const lang::TranslationTable& table, const Table& english, const std::set<std::string>& keys) {
  const Table texts = as_map(table.pairs());
  if (texts.empty())
    return file_of(table.code) + " (\"" + std::string(table.code) + "\") is empty: its texts are missing\n";
  std::string out;
  for (const auto& key : keys) {
    // The table's own code: only a table that names its language holds it;
    // the others give English's ("en").
    if (key == "vq-lang-code") continue;
    const auto it = texts.find(key);
    if (it == texts.end()) {
      out += "missing key \"" + key + "\"\n";
      continue;
    }
    const std::string& text = it->second;
    // The English text of a key that the English table lacks is the key.
    const auto en = english.find(key);
    const std::string& english_text = en == english.end() ? key : en->second;
    if (text.empty()) {
      if (!left_empty_in(table.code, key)) out += "empty text for \"" + key + "\"\n";
      continue;
    }
    if (left_empty_in(table.code, key)) out += "\"" + key + "\" is to stay empty\n";
    if (placeholders(text) != placeholders(english_text))
      out += "\"" + key + "\": placeholders " + joined(placeholders(text)) + ", English has " +
             joined(placeholders(english_text)) + "\n";
    const auto lines = std::count(text.begin(), text.end(), '\n');
    const auto english_lines = std::count(english_text.begin(), english_text.end(), '\n');
    if (lines != english_lines)
      out += "\"" + key + "\": " + std::to_string(lines) + " line breaks, English has " +
             std::to_string(english_lines) + "\n";
    if (text == key && !kept_everywhere().contains(key) && !same_word_in(table.code).contains(key))
      out += "\"" + key + "\" is not translated (the text is the key)\n";
  }
  // The table says which language it is.
  const auto code = texts.find("vq-lang-code");
  if (code != texts.end() && code->second != table.code)
    out += "\"vq-lang-code\" is \"" + code->second + "\", not \"" + std::string(table.code) + "\"\n";
  return out;
}

TEST(LangTables, EveryTableHoldsEveryKeyWithTheEnglishPlaceholdersAndLineBreaks) {
  const Table english = as_map(lang::english_pairs());
  // The keys every table must hold: the English table's, and the German
  // table's, which is complete, so that the tables cannot drift apart.
  std::set<std::string> keys;
  for (const auto& [key, text] : english) keys.insert(key);
  for (const auto& p : lang::pairs_de()) keys.emplace(p.key);
  ASSERT_GT(keys.size(), english.size()) << "the German table holds no key beyond the English table's";

  ASSERT_FALSE(lang::translation_tables().empty());
  for (const auto& table : lang::translation_tables()) {
    std::string faults = faults_of(table, english, keys);
    // Long lists are cut: the first lines show what kind of fault it is.
    const auto lines = std::count(faults.begin(), faults.end(), '\n');
    if (lines > 40) {
      size_t cut = 0;
      for (int i = 0; i < 40; ++i) cut = faults.find('\n', cut) + 1;
      faults = faults.substr(0, cut) + "... and " + std::to_string(lines - 40) + " more\n";
    }
    EXPECT_EQ(faults, "") << file_of(table.code) << " (\"" << table.code << "\")";
  }
}

// The main window's line over the ID field says, in every language, that
// the field takes an address too, in the form the connection reads.
TEST(LangTables, TheConnectSubtitleNamesTheAddressFormsInEveryLanguage) {
  const auto says_address = [](std::string_view text) {
    return text.find("IP") != std::string_view::npos && text.find("<host>:<port>") != std::string_view::npos;
  };
  EXPECT_TRUE(says_address(as_map(lang::english_pairs()).at("vq-connect-subtitle")));
  for (const auto& table : lang::translation_tables()) {
    const Table texts = as_map(table.pairs());
    const auto it = texts.find("vq-connect-subtitle");
    ASSERT_NE(it, texts.end()) << table.code;
    EXPECT_TRUE(says_address(it->second)) << table.code << ": " << it->second;
  }
}

// What a tip tells the user to type, or the window it names, is the same in
// every language: a translated wildcard or a reworded example address would
// send the user to enter a rule that does not match.
TEST(LangTables, TheWhitelistTipsKeepWhatTheUserTypesInEveryLanguage) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> kept{
      {"id_whitelist_wildcard_tip", {"'*'", "'?'"}},
      {"whitelist_cidr_tip", {"CIDR", "192.168.1.0/24"}},
      {"allow-only-conn-window-open-tip", {"NorValis"}},
  };
  const Table english = as_map(lang::english_pairs());
  for (const auto& table : lang::translation_tables()) {
    const Table texts = as_map(table.pairs());
    for (const auto& [key, parts] : kept) {
      for (const Table* t : {&english, &texts}) {
        const auto it = t->find(key);
        ASSERT_NE(it, t->end()) << table.code << " " << key;
        for (const auto& part : parts)
          EXPECT_NE(it->second.find(part), std::string::npos) << table.code << " " << key << ": " << it->second;
      }
    }
  }
}

// Only a language with texts of its own counts as having a table: English
// and German do; a code without one shows English.
TEST(LangTables, ALanguageHasATableWhenItsTableHoldsTexts) {
  EXPECT_TRUE(lang::has_table("en"));
  EXPECT_TRUE(lang::has_table("de"));
  EXPECT_FALSE(lang::has_table("xx"));
  EXPECT_FALSE(lang::has_table(""));
  for (const auto& t : lang::translation_tables()) EXPECT_EQ(lang::has_table(t.code), !t.pairs().empty()) << t.code;
  EXPECT_EQ(lang::translate_with_lang("desk_tip", "", "de"),
            "Mit dieser ID und diesem Passwort kann auf Ihren Desktop zugegriffen werden.");
  EXPECT_EQ(lang::translate_with_lang("Downloading {report.pdf}", "", "de"), "report.pdf wird heruntergeladen");
  EXPECT_EQ(lang::translate_with_lang("desk_tip", "", "xx"), "Your desktop can be accessed with this ID and password.");
  // An entry left empty shows the English text, not an empty label.
  const Table english = as_map(lang::english_pairs());
  EXPECT_EQ(lang::translate_with_lang("id_input_tip", "", "ca"), english.at("id_input_tip"));
}

// An entry a table leaves empty shows what English shows: the English text,
// or the key itself where English has none.
TEST(LangTables, AnEntryLeftEmptyShowsTheEnglishText) {
  for (const auto& [code, keys] : left_empty()) {
    ASSERT_TRUE(lang::has_table(code)) << code;
    for (const auto& key : keys) {
      const std::string english = lang::translate_with_lang(key, "", "en");
      EXPECT_FALSE(english.empty()) << key;
      EXPECT_EQ(lang::translate_with_lang(key, "", code), english) << code << " " << key;
    }
  }
}

}  // namespace
