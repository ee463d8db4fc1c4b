// Translation look-up: language choice from option and locale, placeholders,
// fall-back to English and to the key, and the application-name substitution.
#include <gtest/gtest.h>

#include <mutex>

#include "config_test_fixture.h"
#include "lang/lang.h"
#include "test_support.h"
#include "vexo_common/config.h"
#include "vexo_common/config/local_config.h"
#include "vexo_common/password_security.h"

using lang::language_code;
using lang::translate_with_lang;

namespace {

TEST(Lang, CodeFromOptionOrLocale) {
  struct Case {
    const char* option;
    const char* locale;
    const char* code;
  } cases[] = {
      {"FR", "de_DE.UTF-8", "fr"}, {"pt_BR", "", "pt_br"},       {"", "zh_HK.UTF-8", "zh-tw"},
      {"", "zh-Hans-HK", "zh-cn"}, {"", "zh_TW", "zh-tw"},       {"", "zh_CN.UTF-8", "zh-cn"},
      {"", "zh-Hant", "zh-tw"},    {"", "zh_MO", "zh-tw"},       {"", "pt", "pt-br"},
      {"", "pt_PT", "pt-pt"},      {"", "pt-BR.UTF-8", "pt-br"}, {"", "pt_AO.UTF-8", "pt-pt"},
      {"", "nn_NO", "nb"},         {"", "no", "nb"},             {"", "iw_IL", "he"},
      {"", "kk_KZ", "kz"},         {"", "ka_GE", "ge"},          {"", "in_ID", "id"},
      {"", "br_FR", "br"},         {"", "en_US.UTF-8", "en"},    {"", "C", "c"},
      {"", "", ""},                {"", "sr-Latn-RS", "sr"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_code(c.option, c.locale), c.code) << c.option << "|" << c.locale;
}

// The user's "lang" option, from the "_local" file of a private home and its
// fixed and default layers, chooses the language before the locale does.
class LangOption : public cfgtest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    vexo_common::config::reset_local_config_for_tests();
  }
  void TearDown() override {
    set_map(vexo_common::config::FIXED_LOCAL_OPTIONS(), {});
    set_map(vexo_common::config::DEFAULT_LOCAL_OPTIONS(), {});
    vexo_common::config::reset_local_config_for_tests();
    ConfigTest::TearDown();
  }
};

TEST_F(LangOption, StoredOptionChoosesTheLanguageBeforeTheLocale) {
  using vexo_common::config::LocalConfig;
  struct Case {
    const char* fixed;    // fixed local "lang", "" for none
    const char* stored;   // set through LocalConfig, "" removes it
    const char* dflt;     // default local "lang", "" for none
    const char* locale;
    const char* code;
  } cases[] = {
      {"", "FR", "", "de_DE.UTF-8", "fr"},
      {"", "pt_BR", "", "en_US.UTF-8", "pt_br"},     // an option is not normalised like a locale
      {"", "default", "", "zh_HK.UTF-8", "zh-tw"},  // "default" stores an empty option: the locale decides
      {"", "", "", "kk_KZ", "kz"},
      {"", "", "it", "de_DE", "it"},
      {"", "default", "it", "de_DE", "de"},  // an empty stored option hides the default one
      {"", "FR", "it", "de_DE", "fr"},
      {"de", "FR", "", "en_US", "de"},
  };
  for (const auto& c : cases) {
    set_map(vexo_common::config::FIXED_LOCAL_OPTIONS(), *c.fixed ? vexo_common::config::OptionMap{{"lang", c.fixed}}
                                                                  : vexo_common::config::OptionMap{});
    set_map(vexo_common::config::DEFAULT_LOCAL_OPTIONS(), *c.dflt ? vexo_common::config::OptionMap{{"lang", c.dflt}}
                                                                   : vexo_common::config::OptionMap{});
    LocalConfig::set_option("lang", c.stored);
    EXPECT_EQ(lang::current_language_code(c.locale), c.code) << c.fixed << "|" << c.stored << "|" << c.dflt << "|"
                                                             << c.locale;
  }
}

TEST_F(LangOption, OptionWrittenByAnotherProcessIsReadFromTheLocalFile) {
  vexo_common::config::LocalConfig rec;
  rec.options["lang"] = "De";
  vexo_common::config::LocalConfig::store(rec);
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(lang::current_language_code("en_US.UTF-8"), "de");
  EXPECT_EQ(lang::translate("Build Date", "en_US.UTF-8"), "Erstellungsdatum");
  // A language without a table of its own shows the English texts.
  rec.options["lang"] = "sw";
  vexo_common::config::LocalConfig::store(rec);
  vexo_common::config::reset_local_config_for_tests();
  EXPECT_EQ(lang::translate("Build Date", "de_DE.UTF-8"), "Build date");
}

TEST(Lang, EnglishTextsAndFallBacks) {
  const std::string desk = "Your desktop can be accessed with this ID and password.";
  // Every language without its own text falls back to English; "en" and
  // unknown codes select English directly.
  for (const char* option : {"en", "sw", "la", "pt_BR", "xx"}) {
    EXPECT_EQ(translate_with_lang("desk_tip", "", option), desk) << option;
  }
  EXPECT_EQ(translate_with_lang("desk_tip", "C", ""), desk);
  EXPECT_EQ(translate_with_lang("Build Date", "sw_KE", ""), "Build date");
  EXPECT_EQ(translate_with_lang("Build Date", "de_DE", ""), "Erstellungsdatum");
  // Only a table that names its own language holds its code; German does not.
  EXPECT_EQ(translate_with_lang("vq-lang-code", "", "de"), "en");
  EXPECT_EQ(translate_with_lang("vq-lang-code", "", "sw"), "en");
  // A key no table holds comes back as written, braces and all.
  EXPECT_EQ(translate_with_lang("Connect", "", ""), "Connect");
  EXPECT_EQ(translate_with_lang("Nope {x} and {y}", "", ""), "Nope x and {y}");
  EXPECT_EQ(translate_with_lang("Invalid device ID.", "", "sw"), "Invalid device ID.");
}

TEST(Lang, PlaceholderFillsEveryBraces) {
  EXPECT_EQ(translate_with_lang("rel-mouse-exit-{Ctrl+Alt}-tip", "", ""), "Press Ctrl+Alt to exit.");
  EXPECT_EQ(translate_with_lang("new-version-of-{NorValis 2}-tip", "", ""), "There is a new version of NorValis 2 available");
  // Empty braces: every "{}" of the text is removed.
  EXPECT_EQ(translate_with_lang("rel-mouse-exit-{}-tip", "", ""), "Press  to exit.");
  // A line feed inside braces makes them no placeholder.
  EXPECT_EQ(translate_with_lang("a{b\nc}d", "", ""), "a{b\nc}d");
  EXPECT_EQ(translate_with_lang("Downloading {report.pdf}", "", ""), "Downloading report.pdf");
}

// Sets the application name for one test and puts the default back.
class AppName {
 public:
  explicit AppName(const std::string& name) { set(name); }
  ~AppName() { set("NorValis"); }

 private:
  static void set(const std::string& name) {
    auto& app = vexo_common::config::APP_NAME();
    std::unique_lock lock(app.lock);
    app.value = name;
  }
};

TEST(Lang, CustomApplicationNameReplacesTheDefaultName) {
  {
    AppName app("Acme Desk");
    EXPECT_EQ(translate_with_lang("connecting_status", "", ""), "Connecting to the Acme Desk network...");
    EXPECT_EQ(translate_with_lang("powered_by_me", "", ""), "Powered by NorValis");
    EXPECT_EQ(translate_with_lang("upgrade_norvalis_keldane_to_{1.2}_tip", "", ""),
              "Please upgrade NorValis Server to version 1.2 or newer!");
  }
  {
    AppName app("NorValis Pro");
    // The full name already in the text is kept once; the bare name grows.
    EXPECT_EQ(translate_with_lang("new-version-of-{NorValis Pro}-tip", "", ""),
              "There is a new version of NorValis Pro available");
    EXPECT_EQ(translate_with_lang("connecting_status", "", ""), "Connecting to the NorValis Pro network...");
    EXPECT_EQ(translate_with_lang("x #A-P-P-N-A-M-E# NorValis", "", ""), "x #A-P-P-N-A-M-E# NorValis");
  }
}

TEST(Lang, PreferredLocaleIsTheFirstWithTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"xx:de:C", "de"}, {"fr:de", "fr"}, {"de_DE:de:C", "de_DE"}, {"xx:yy", "xx"},
      {"C", "C"},        {"", ""},        {"::en_US", "en_US"},    {"pt_BR", "pt_BR"},
  };
  for (const auto& [list, want] : cases) EXPECT_EQ(lang::preferred_locale(list), want) << list;
  EXPECT_EQ(lang::translate_with_lang("Settings", lang::preferred_locale("xx:de:C"), ""),
            lang::translate_with_lang("Settings", "", "de"));
}

TEST(Lang, SystemLocaleFromTheEnvironment) {
  testsupport::ScopedEnv all("LC_ALL", std::nullopt);
  testsupport::ScopedEnv ctype("LC_CTYPE", "pt_BR.UTF-8");
  testsupport::ScopedEnv lang_env("LANG", "de_DE.UTF-8");
  EXPECT_EQ(lang::system_locale(), "pt-BR");
  {
    testsupport::ScopedEnv all2("LC_ALL", "zh_TW.Big5");
    EXPECT_EQ(lang::system_locale(), "zh-TW");
  }
  testsupport::ScopedEnv no_ctype("LC_CTYPE", std::nullopt);
  testsupport::ScopedEnv no_lang("LANG", std::nullopt);
  EXPECT_EQ(lang::system_locale(), "");
}

}  // namespace
