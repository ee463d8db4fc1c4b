// The program in the user's language: the real norvalis with its "lang"
// option set to a language that has a table, or with the option on its
// default and the desktop's LANG naming the language, read through the
// accessibility bus. No window shows a text of the English table, or an
// English key that the language words otherwise, where the language's own
// text belongs (a text the code never gave to the lookup, or one the table
// lacks); no label whose longer text is cut short hides the rest without a
// tooltip that shows it in full; a language written right to left mirrors
// the windows; and a change of language in the settings reaches an open
// session's, file transfer's and terminal's window at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account_window.h"
#include "atspi_tree.h"
#include "clicks.h"
#include "keyboard_walk.h"
#include "lang/lang.h"
#include "lang/tables.h"
#include "script_check.h"
#include "second_factor.h"
#include "test_support.h"
#include "ui_program.h"
#include "user_host.h"

namespace {

using namespace std::chrono_literals;
using e2etest::AccessibleNode;

// How the language is chosen: the "lang" setting (over an English desktop),
// the desktop's locale with the setting on its default, or the desktop's
// LANGUAGE list over an English locale, whose first entry the program has no
// texts for ("xx:de" is German).
enum class Source { setting, locale, list };

struct LangCase {
  const char* code;
  const char* locale;  // LANG of the desktop that speaks it
  Source source;
};

// The languages walked: German's texts are long, Japanese is another script,
// Arabic is written right to left.
constexpr LangCase kCases[] = {
    {"de", "de_DE.UTF-8", Source::setting}, {"ja", "ja_JP.UTF-8", Source::setting},
    {"ar", "ar_EG.UTF-8", Source::setting}, {"de", "de_DE.UTF-8", Source::locale},
    {"ja", "ja_JP.UTF-8", Source::locale},  {"ar", "ar_EG.UTF-8", Source::locale},
    {"de", "xx:de", Source::list},
};

std::string case_name(const ::testing::TestParamInfo<LangCase>& info) {
  const Source s = info.param.source;
  return std::string(info.param.code) + (s == Source::setting ? "_setting" : s == Source::locale ? "_locale" : "_list");
}

bool right_to_left(const std::string& code) { return code == "ar" || code == "fa" || code == "he" || code == "ur"; }

// The program's environment for the case: LANG alone names the desktop's
// language (an English one when the setting chooses).
std::map<std::string, std::optional<std::string>> language_env(const LangCase& c) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* unset : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) env[unset] = std::nullopt;
  env["LANG"] = c.source == Source::locale ? c.locale : "en_US.UTF-8";
  if (c.source == Source::list) env["LANGUAGE"] = c.locale;
  return env;
}

// The local options file that chooses the case's language, or leaves the
// choice to the desktop.
void write_language_setting(const std::filesystem::path& home, const LangCase& c) {
  const auto config = home / ".config/norvalis";
  std::filesystem::create_directories(config);
  if (c.source == Source::setting)
    testsupport::write_file(config / "NorValis_local.toml", "[options]\nlang = '" + std::string(c.code) + "'\n");
}

std::span<const lang::TextPair> table_of(const std::string& code) {
  for (const auto& t : lang::translation_tables())
    if (t.code == code) return t.pairs();
  return {};
}

// Skips the language while its table has no texts yet.
#define SKIP_WITHOUT_TABLE(code)                                                                             \
  if (!lang::has_table(code))                                                                                \
  GTEST_SKIP() << "src/lang/table_" << (code) << ".cpp is empty: the texts of \"" << (code)                  \
               << "\" have not arrived, so a window in it shows English"

std::string tr(const std::string& key, const std::string& code) { return lang::translate_with_lang(key, "", code); }

// The English texts that a window in `code` must not show: every text of
// the English table, every key the language's table words otherwise, and
// every key of the German table (which holds them all) that the language's
// table lacks, unless the language shows that very text too (German
// "Status") or it is a name.
std::set<std::string> english_texts(const std::string& code) {
  std::set<std::string> own, keys;
  for (const auto& p : table_of(code)) own.emplace(p.text), keys.emplace(p.key);
  std::set<std::string> out;
  for (const auto& p : lang::english_pairs())
    if (!own.contains(std::string(p.text))) out.emplace(p.text);
  for (const auto& p : table_of(code))
    if (p.text != p.key && !own.contains(std::string(p.key))) out.emplace(p.key);
  for (const auto& p : lang::pairs_de())
    if (!keys.contains(std::string(p.key)) && !own.contains(std::string(p.key))) out.emplace(p.key);
  for (const char* name : {"NorValis", "ID", "OK", "FPS", "Codec", "RDP", "TCP", "UDP", "IPv6", "WebRTC", "WebSocket"})
    out.erase(name);
  return out;
}

// The code points of a UTF-8 text (one per character the text
// interface counts).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A label cut short: the characters its ellipsis stands for share the
// ellipsis's place, each squeezed to a sliver of it, so a letter among the
// last ones of the text is far narrower than the same letter earlier on.
bool cut_short(const std::string& text, const std::vector<e2etest::AtspiBus::CharBox>& boxes) {
  const auto chars = code_points(text);
  if (chars.size() != boxes.size() || boxes.size() < 4) return false;
  const size_t n = boxes.size();
  for (size_t t = n - 3; t < n; ++t) {
    if (chars[t] == U' ' || boxes[t].y != boxes[n - 1].y) continue;
    for (size_t e = 0; e + 3 < n; ++e)
      if (chars[e] == chars[t] && boxes[e].width >= 6 && boxes[t].width * 4 < boxes[e].width * 3) return true;
  }
  return false;
}

// Every fault of `nodes` shown in `code`, one a line: an English text read
// as a node's name or tooltip, a label cut short without its whole text as
// its tooltip, and an internal key read out.
std::string language_faults(const e2etest::AtspiBus& bus, const std::vector<AccessibleNode>& nodes,
                            const std::string& code) {
  const std::set<std::string> english = english_texts(code);
  std::string out;
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!n.showing || n.width <= 0) continue;
    for (const std::string* text : {&n.name, &n.description}) {
      if (text->empty() || !english.contains(*text)) continue;
      const std::string line = n.role + " '" + n.name + "': English \"" + *text + "\"\n";
      if (seen.insert(line).second) out += line;
    }
    // The program marks a label it shows cut short; the letters' places
    // tell it too, except in a script whose letters change their width
    // with their neighbours (Arabic).
    if (n.role == "label" && !n.name.empty() && n.description != n.name &&
        (n.truncated || (!right_to_left(code) && cut_short(n.name, bus.character_boxes(n)))))
      out += "label '" + n.name + "' is cut short at " + std::to_string(n.width) + " pixels without its tooltip\n";
  }
  out += e2etest::accessibility_faults(nodes);
  // With NV_LANG_DUMP set, every text shown is appended to that file (the
  // last characters' places after a label's width), to read a window's
  // texts through for the ones no table has.
  if (const char* dump = getenv("NV_LANG_DUMP")) {
    std::ofstream f(dump, std::ios::app);
    for (const auto& n : nodes) {
      if (!n.showing || n.width <= 0 || (n.name.empty() && n.description.empty())) continue;
      f << n.role << "|" << n.name << "|" << n.description << "|" << n.width;
      if (n.role == "label") {
        const auto b = bus.character_boxes(n);
        for (size_t i = b.size() > 4 ? b.size() - 4 : 0; i < b.size(); ++i) f << " " << b[i].x << "+" << b[i].width;
      }
      f << "\n";
    }
  }
  return out;
}

// What `read` answers once it has settled: the same `key` of each node
// twice in a row.
std::vector<AccessibleNode> settled_nodes(const std::function<std::vector<AccessibleNode>()>& read,
                                          const std::function<std::string(const AccessibleNode&)>& key) {
  std::vector<AccessibleNode> now = read(), last;
  const auto keys = [&](const std::vector<AccessibleNode>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(key(n));
    return out;
  };
  testsupport::wait_until(
      [&] {
        last = now;
        now = read();
        return keys(now) == keys(last);
      },
      10s, 500ms);
  return now;
}

// With NV_LANG_SHOTS set, the screen saved as <dir>/<name>.png.
void shot(const std::string& display, const std::string& name) {
  const char* dir = getenv("NV_LANG_SHOTS");
  if (!dir) return;
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = display;
  testsupport::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, o);
}

// ---- the main window and its settings --------------------------------------------

class UiLanguage : public e2etest::MainWindowTest, public ::testing::WithParamInterface<LangCase> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TABLE(code());
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    write_language_setting(ui_.home(), GetParam());
    desk_label_ = tr("Your Desktop", code());
    auto env = bus_.program_env();
    for (const auto& [k, v] : language_env(GetParam())) env[k] = v;
    auto st = ui_.start_main_window({}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms))
        << "no label '" << desk_label_ << "' came\n"
        << e2etest::describe(bus_.tree()) << ui_.logs();
  }
  std::string code() const { return GetParam().code; }
  std::string t(const std::string& key) const { return tr(key, code()); }
  std::string shot_name(const std::string& what) const {
    return what + "-" + code() + (GetParam().source == Source::setting ? "-setting" : "-locale") +
           (GetParam().source == Source::list ? "-list" : "");
  }
  // Whether `n` stands after `entry` in the window's reading direction.
  bool after(const AccessibleNode& entry, const AccessibleNode& n) const {
    return right_to_left(code()) ? n.x + n.width <= entry.x : n.x >= entry.x + entry.width;
  }

  std::optional<AccessibleNode> nav(const std::string& key) const {
    for (const auto& n : window())
      if (n.role == "push button" && n.name == t(key) && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // Opens the settings, pressing again while their list of pages is not
  // shown (a press during the window's first layout can go unseen).
  void openSettings() {
    const auto nav_shown = [&] { return nav("About").has_value(); };
    for (int i = 0; i < 5 && !nav_shown(); ++i) {
      click(shown_node("push button", t("Settings")));
      if (HasFatalFailure()) return;
      testsupport::wait_until(nav_shown, 6s, 100ms);
    }
    ASSERT_TRUE(nav_shown()) << "the settings did not open:\n" << failure_context();
  }
  // Clicks a settings page's entry and tells whether the page came: its
  // title after the entry in the reading direction.
  bool opens(const std::string& page, const AccessibleNode& entry) {
    click(entry);
    return testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "label" && n.name == t(page) && n.showing && after(entry, n)) return true;
          return false;
        },
        30s, 100ms);
  }
  // What a page shows once it has settled: the same texts twice in a row.
  std::vector<AccessibleNode> settled() const {
    return settled_nodes([this] { return window(); },
                         [](const AccessibleNode& n) { return n.role + n.name + n.description; });
  }
};

TEST_P(UiLanguage, MainWindowAndEverySettingsPageShowNoEnglishInTheLanguagesDirection) {
  const auto main = settled();
  EXPECT_EQ(language_faults(bus_, main, code()), "") << "the main window";
  shot(ui_.display(), shot_name("main"));
  // The panel that tells this desktop's ID stands where a line starts: on
  // the left, or mirrored on the right.
  const auto frame = std::find_if(main.begin(), main.end(), [](const auto& n) { return n.role == "frame"; });
  const auto desk = std::find_if(main.begin(), main.end(),
                                 [&](const auto& n) { return n.role == "label" && n.name == desk_label_ && n.showing; });
  ASSERT_TRUE(frame != main.end() && desk != main.end()) << failure_context();
  EXPECT_EQ(desk->centre_x() > frame->centre_x(), right_to_left(code()))
      << "'" << desk_label_ << "' at x " << desk->x << " of a window at " << frame->x << " " << frame->width << " wide";

  // The current list's tab shows its whole name, the recent sessions' and,
  // once chosen, the address book's; choosing it leaves the window as wide
  // as it was.
  const auto whole_tab = [&](const std::string& key) -> std::string {
    std::optional<AccessibleNode> label;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "label" && n.name == t(key) && n.showing && n.width > 0) label = n;
          return label.has_value();
        },
        30s, 100ms);
    if (!label) return "no tab label '" + t(key) + "'";
    return label->truncated ? "the tab label '" + t(key) + "' is cut short" : "";
  };
  EXPECT_EQ(whole_tab("Recent sessions"), "") << failure_context();
  click(shown_node("toggle button", t("Address book")));
  if (HasFatalFailure()) return;
  EXPECT_EQ(whole_tab("Address book"), "") << failure_context();
  const auto wide = [&] {
    for (const auto& n : window())
      if (n.role == "frame") return n.width;
    return 0;
  };
  EXPECT_FALSE(testsupport::wait_until([&] { return wide() != frame->width; }, 2s, 200ms))
      << "the window widened from " << frame->width << " to " << wide();

  ASSERT_NO_FATAL_FAILURE(openSettings());
  for (const char* page : {"General", "Security", "Network", "Display", "Account", "About"}) {
    const auto entry = nav(page);
    if (!entry) continue;  // a page this build or state hides
    EXPECT_TRUE(opens(page, *entry)) << "the page " << page << " did not open:\n" << failure_context();
    EXPECT_EQ(language_faults(bus_, settled(), code()), "") << "settings page " << page;
    shot(ui_.display(), shot_name(std::string("settings-") + page));
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, UiLanguage, ::testing::ValuesIn(kCases), case_name);

// ---- each script whole, drawn and in order, in the window's own width -------------

// Georgian and European Portuguese word the home page's captions longest,
// Arabic is written right to left, and in English the address book's own
// texts once widened the window.
constexpr LangCase kScriptCases[] = {
    {"ar", "ar_EG.UTF-8", Source::setting},
    {"ge", "ka_GE.UTF-8", Source::setting},
    {"pt-pt", "pt_PT.UTF-8", Source::setting},
    {"en", "en_US.UTF-8", Source::setting},
};

// What a node shows: a view has settled once this holds for each of its
// nodes twice in a row.
std::string shown_state(const AccessibleNode& n) {
  return n.role + n.name + std::to_string(n.width) + (n.showing ? "+" : "-") + (n.truncated ? "~" : "");
}

// The program's own texts in `code` (its table's, whatever their case) that
// a label of `nodes` shows cut short, tooltip or not: the window has room
// to show each whole. Cut short is what the program says (an ellipsis, or
// a label clipped), and with `by_letters` what the letters' places tell.
std::string cut_program_texts(const e2etest::AtspiBus& bus, const std::vector<AccessibleNode>& nodes,
                              const std::string& code, bool by_letters = true) {
  const auto folded = [](const std::string& s) {
    gchar* f = g_utf8_casefold(s.c_str(), -1);
    std::string out(f ? f : "");
    g_free(f);
    return out;
  };
  std::set<std::string> own;
  for (const auto& p : code == "en" ? lang::english_pairs() : table_of(code)) own.insert(folded(std::string(p.text)));
  std::string out;
  for (const auto& n : nodes) {
    if (n.role != "label" || !n.showing || n.width <= 0 || !own.contains(folded(n.name))) continue;
    if (n.truncated || (by_letters && !right_to_left(code) && cut_short(n.name, bus.character_boxes(n))))
      out += "label '" + n.name + "' is cut short at " + std::to_string(n.width) + " pixels\n";
  }
  return out;
}

// With a recent session to a peer without an alias: its card shows the ID.
class UiLanguageScript : public UiLanguage {
 protected:
  void SetUp() override {
    const auto record = ui_.home() / ".config/norvalis/peers/123456789.toml";
    std::filesystem::create_directories(record.parent_path());
    testsupport::write_file(record, "[info]\nusername = \"ann\"\nhostname = \"office-pc\"\nplatform = \"Linux\"\n");
    UiLanguage::SetUp();
  }
};

TEST_P(UiLanguageScript, EveryPageShowsItsTextsWholeDrawnAndInOrderInTheWindowsOwnWidth) {
  std::map<gunichar, bool> fonts;
  const auto faults = [&](const std::vector<AccessibleNode>& nodes) {
    return e2etest::box_glyphs(nodes, fonts) + e2etest::backward_numbers(bus_, nodes) +
           cut_program_texts(bus_, nodes, code());
  };
  EXPECT_TRUE(waitShown("123 456 789")) << "no card of the recent session:\n" << failure_context();
  const auto main = settled();
  const int width = e2etest::frame_width(main);
  ASSERT_GT(width, 0) << failure_context();
  EXPECT_EQ(faults(main), "") << "the main window";
  // The card's Delete asks about the peer by its ID inside a sentence.
  click(shown_node("push button", t("More")));
  if (HasFatalFailure()) return;
  click(shown_node("menu item", t("Delete")));
  if (HasFatalFailure()) return;
  std::vector<AccessibleNode> question;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        question = window();
        return std::any_of(question.begin(), question.end(), [&](const auto& n) {
          return n.role == "label" && n.showing && n.name.starts_with(t("Delete")) &&
                 n.name.find("123 456 789") != std::string::npos;
        });
      },
      30s, 100ms))
      << "no question to delete the card:\n"
      << failure_context();
  EXPECT_EQ(e2etest::backward_numbers(bus_, question), "") << "the question to delete the card";
  click(shown_node("push button", t("Cancel")));
  if (HasFatalFailure()) return;
  // Through its action, as a screen reader does: in a long language the
  // tab may stand scrolled out of the row.
  std::optional<AccessibleNode> book;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& n : window())
          if (n.role == "toggle button" && n.name == t("Address book") && n.width > 0) book = n;
        return book.has_value();
      },
      30s, 100ms))
      << failure_context();
  ASSERT_TRUE(bus_.do_action(*book, "click")) << failure_context();
  EXPECT_EQ(e2etest::frame_width(settled()), width) << "the address book widened the window";

  ASSERT_NO_FATAL_FAILURE(openSettings());
  for (const char* page : {"General", "Security", "Network", "Display", "Account", "About"}) {
    const auto entry = nav(page);
    if (!entry) continue;  // a page this build or state hides
    ASSERT_TRUE(opens(page, *entry)) << "the page " << page << " did not open:\n" << failure_context();
    const auto shown = settled();
    EXPECT_EQ(e2etest::frame_width(shown), width) << "the settings page " << page << " widened the window";
    EXPECT_EQ(faults(shown), "") << "the settings page " << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, UiLanguageScript, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<LangCase>& info) {
                           std::string name = case_name(info);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- the session window's toolbar and its menus ----------------------------------

constexpr const char* kLangPassword = "Ui-Lang-7";

// A session from `norvalis --connect` to a real host run by a user of its
// own, in the case's language on both sides: the viewer and the host's
// connection manager by their language setting or LANG.
class SessionLanguageTest : public ::testing::Test {
 protected:
  // Starts the host and the viewer (a session, or with `mode`
  // "--file-transfer" the file manager); English throughout without a case.
  // Without `with_password` the session asks for the password.
  void start(const std::optional<LangCase>& c, const std::string& mode = "--connect", bool with_password = true) {
    if (c) SKIP_WITHOUT_TABLE(std::string(c->code));
    if (geteuid() != 0) GTEST_SKIP() << "the host's settings commands need root and an installed build";
    if (!std::filesystem::exists("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
    code_ = c ? c->code : "en";
    ASSERT_TRUE(local_x_.ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(host_.x_ok());
    // The host's connection manager registers on the same bus.
    auto host_env = bus_.program_env();
    if (c) {
      write_language_setting(host_.home(), *c);
      for (const auto& [k, v] : language_env(*c)) host_env[k] = v;
    }
    host_.set_permanent_password(kLangPassword);
    auto st = host_with_window_ ? host_.start_main_window(host_options_, host_env) : host_.start(host_options_, host_env);
    ASSERT_TRUE(st) << st.error();
    testsupport::ProcessOptions wm;
    wm.env["DISPLAY"] = local_x_.display();
    wm.env["HOME"] = home_.path().string();
    wm_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, wm);
    if (c) write_language_setting(home_.path(), *c);
    testsupport::ProcessOptions o = e2etest::ui_process_options(home_.path(), local_x_.display());
    for (const auto& [k, v] : bus_.program_env()) o.env[k] = v;
    if (c) {
      for (const auto& [k, v] : language_env(*c)) o.env[k] = v;
    }
    std::vector<std::string> argv{testsupport::build_path("runner/norvalis").string(), mode, host_.address()};
    if (with_password) argv.insert(argv.end(), {"--password", kLangPassword});
    app_ = std::make_unique<testsupport::Child>(argv, o);
  }
  void TearDown() override {
    for (auto* c : {app_.get(), wm_.get()}) {
      if (c && c->running()) {
        c->signal(SIGTERM);
        c->wait(10s);
      }
    }
    (void)host_.stop();
  }
  std::string t(const std::string& key) const { return tr(key, code_); }
  std::string tree() const { return e2etest::describe(bus_.tree()); }
  // Whether the viewer still runs and the end of what it wrote: an empty
  // tree alone does not tell a viewer that ended from one that stopped
  // answering.
  std::string viewer_state() {
    if (!app_) return "no viewer was started\n";
    const bool running = app_->running();
    std::string out = app_->stderr_so_far();
    size_t from = out.size();
    for (int lines = 0; lines < 40 && from > 0; ++lines) {
      const size_t nl = out.rfind('\n', from - 1);
      from = nl == std::string::npos ? 0 : nl;
    }
    return std::string(running ? "the viewer runs" : "the viewer ended") + "; the end of its output:\n" +
           out.substr(from) + "\n";
  }
  // Of the program `app` on the bus when given.
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name,
                                     const std::string& app = {}) const {
    for (const auto& n : bus_.tree())
      if (n.showing && n.width > 0 && n.role == role && n.name == name && (app.empty() || n.app == app)) return n;
    return std::nullopt;
  }
  // The toolbar's buttons in the row of its pin button, in reading order
  // (right to left in a language written so).
  std::vector<AccessibleNode> strip() const {
    const auto all = bus_.tree();
    const AccessibleNode* pin = nullptr;
    for (const auto& n : all)
      if (n.showing && n.width > 0 && n.role == "toggle button" &&
          (n.name == t("Pin Toolbar") || n.name == t("Unpin Toolbar")))
        pin = &n;
    std::vector<AccessibleNode> out;
    if (!pin) return out;
    for (const auto& n : all)
      if (n.showing && n.width > 0 && e2etest::is_control(n) && n.role != "check box" && n.app == pin->app &&
          std::abs(n.centre_y() - pin->centre_y()) <= 2)
        out.push_back(n);
    const bool rtl = right_to_left(code_);
    std::sort(out.begin(), out.end(), [rtl](const auto& a, const auto& b) { return rtl ? a.x > b.x : a.x < b.x; });
    return out;
  }
  // Waits for the toolbar with its Close button last and pins it, so that it
  // stays while the menus come and go; the viewer's program on the bus.
  std::string pinned_toolbar() {
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "mousemove", "2", "2"});  // off the picture: no collapse
    std::vector<AccessibleNode> buttons;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          buttons = strip();
          return buttons.size() >= 4 && buttons.back().name == t("Close");
        },
        90s, 200ms))
        << tree() << (app_ ? app_->stderr_so_far() : "");
    for (int attempt = 0; attempt < 3 && !find("toggle button", t("Unpin Toolbar")); ++attempt) {
      if (const auto s = strip(); !s.empty()) click(s.front());
      testsupport::wait_until([&] { return find("toggle button", t("Unpin Toolbar")).has_value(); }, 5s, 100ms);
    }
    const auto unpin = find("toggle button", t("Unpin Toolbar"));
    EXPECT_TRUE(unpin) << tree();
    return unpin ? unpin->app : std::string();
  }
  // The viewer's window title: that of its frame that names the host.
  std::string title(const std::string& viewer) const {
    for (const auto& n : bus_.tree())
      if (n.app == viewer && n.role == "frame" && n.name.find(host_.address()) != std::string::npos) return n.name;
    return {};
  }
  // The title names the peer (its address, and the host's user and name),
  // then the window's kind in the window's language, then the program.
  bool titled(const std::string& title) const {
    const std::string tail = " - " + t("Remote Desktop") + " - NorValis";
    return title.starts_with(host_.address()) && title.ends_with(tail);
  }
  // The nodes of the popup menu on the screen; empty while none shows.
  std::vector<AccessibleNode> popup() const {
    std::vector<AccessibleNode> out;
    int depth = -1;
    for (const auto& n : bus_.tree()) {
      if (depth >= 0 && n.depth <= depth) break;
      if (depth >= 0) out.push_back(n);
      if (depth < 0 && n.role == "popup menu" && n.showing) depth = n.depth;
    }
    return out;
  }
  // Opens each of the toolbar's menus from its button (all but the pin,
  // the recording and Close), hands its items to `read`, which gives what
  // it found wrong, and closes it by Escape; what went wrong, one a line.
  std::string each_toolbar_menu(
      const std::function<std::string(const std::string& button, const std::vector<AccessibleNode>& items, int n)>&
          read) {
    const std::set<std::string> no_menu{t("Unpin Toolbar"), t("Start session recording"), t("Close")};
    std::string out;
    int menus = 0;
    for (const auto& b : strip()) {
      if (no_menu.contains(b.name)) continue;
      std::vector<AccessibleNode> items;
      for (int attempt = 0; attempt < 3 && items.empty(); ++attempt) {
        const auto now = strip();
        const auto it = std::find_if(now.begin(), now.end(), [&](const auto& n) { return n.name == b.name; });
        if (it == now.end()) break;
        click(*it);
        testsupport::wait_until(
            [&] {
              items = popup();
              return std::any_of(items.begin(), items.end(), [](const auto& n) { return n.width > 0; });
            },
            8s, 100ms);
      }
      if (items.empty()) {
        out += b.name + " opened no menu\n";
        continue;
      }
      out += read(b.name, items, ++menus);
      e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", "Escape"});
      if (!testsupport::wait_until([&] { return popup().empty(); }, 10s, 100ms)) out += b.name + " stays open\n";
    }
    if (menus < 3) out += "the toolbar's menus were not reached:\n" + e2etest::describe(bus_.tree());
    return out;
  }

  std::string code_ = "en";
  // Set before `start`: the host server runs inside the host's main window.
  bool host_with_window_ = false;
  // Set before `start`: what the host's settings hold besides the password.
  e2etest::UserHost::OptionList host_options_;
  e2etest::UserHost host_{"1600x900x24"};
  testsupport::Xvfb local_x_{{"1280x800x24"}};
  // The file window shows this folder's name: a name in capitals never
  // reads as an untranslated key to the walks (an all-small random suffix,
  // "nv-ui-lang-vie0yr", did).
  testsupport::TempDir home_{"NvUiLang"};
  e2etest::AtspiBus bus_;
  e2etest::Clicker click{bus_, [this] { return local_x_.display(); }};
  std::unique_ptr<testsupport::Child> wm_, app_;
};

class UiLanguageSession : public SessionLanguageTest, public ::testing::WithParamInterface<LangCase> {
 protected:
  void SetUp() override { start(GetParam()); }
  // The chat panel the chat menu opens, its title bar and Close too, read
  // for English.
  std::string chat_language_faults(const std::string& viewer) {
    const auto chat = [&] { return find("text", t("Write a message")); };
    for (int attempt = 0; attempt < 3 && !chat(); ++attempt) {
      const auto now = strip();
      const auto button = std::find_if(now.begin(), now.end(), [&](const auto& n) { return n.name == t("Chat"); });
      if (button == now.end()) return "no chat button\n" + tree();
      click(*button);
      std::optional<AccessibleNode> entry;
      testsupport::wait_until(
          [&] {
            for (const auto& n : popup())
              if (n.name == t("Text chat") && n.width > 0) entry = n;
            return entry.has_value();
          },
          8s, 100ms);
      if (entry) click(*entry);
      testsupport::wait_until([&] { return chat().has_value(); }, 8s, 100ms);
    }
    if (!chat()) return "the chat did not open\n" + tree();
    std::vector<AccessibleNode> session;
    for (const auto& n : bus_.tree())
      if (n.app == viewer) session.push_back(n);
    return language_faults(bus_, session, code_);
  }
  std::string shot_name(const std::string& what) const {
    return what + "-" + code_ + (GetParam().source == Source::setting ? "-setting" : "-locale") +
           (GetParam().source == Source::list ? "-list" : "");
  }
};

TEST_P(UiLanguageSession, ToolbarItsMenusTheTitleAndTheConnectionManagerShowNoEnglish) {
  const std::string viewer = pinned_toolbar();
  if (HasFailure()) return;
  // The session window's own texts, the toolbar's buttons and tooltips among them.
  std::vector<AccessibleNode> session;
  for (const auto& n : bus_.tree())
    if (n.app == viewer) session.push_back(n);
  EXPECT_EQ(language_faults(bus_, session, code_), "") << "the session window";
  EXPECT_TRUE(titled(title(viewer))) << "the title is '" << title(viewer) << "'";
  // Read in its direction, the strip starts with the pin and ends with Close:
  // right to left, Close stands on the left.
  const auto buttons = strip();
  ASSERT_GE(buttons.size(), 2u);
  EXPECT_EQ(buttons.back().x < buttons.front().x, right_to_left(code_))
      << "Close at x " << buttons.back().x << ", the pin at " << buttons.front().x;
  // The host's connection manager shows the session, in the host's language.
  std::vector<AccessibleNode> cm;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        cm.clear();
        for (const auto& n : bus_.tree())
          if (!viewer.empty() && n.app != viewer) cm.push_back(n);
        return std::any_of(cm.begin(), cm.end(), [](const auto& n) { return n.role == "frame" && n.showing; });
      },
      60s, 200ms))
      << "no connection manager window came:\n"
      << tree();
  EXPECT_EQ(language_faults(bus_, cm, code_), "") << "the connection manager";
  std::map<gunichar, bool> fonts;
  EXPECT_EQ(e2etest::backward_numbers(bus_, cm) + e2etest::box_glyphs(cm, fonts), "") << "the connection manager";
  shot(local_x_.display(), shot_name("toolbar"));
  shot(host_.display(), shot_name("cm"));

  // Every menu of the toolbar, in the language.
  EXPECT_EQ(each_toolbar_menu([&](const std::string& button, const std::vector<AccessibleNode>& items, int n) {
              shot(local_x_.display(), shot_name("menu-" + std::to_string(n)));
              const std::string faults = language_faults(bus_, items, code_);
              return faults.empty() ? faults : "the menu of " + button + ": " + faults + "\n";
            }),
            "");
  EXPECT_EQ(chat_language_faults(viewer), "");
}

INSTANTIATE_TEST_SUITE_P(Languages, UiLanguageSession, ::testing::ValuesIn(kCases), case_name);

// ---- the file manager in a language written right to left ---------------------------

class UiLanguageFiles : public SessionLanguageTest {
 protected:
  void SetUp() override {
    testsupport::write_file(home_.path() / "notes.bin", std::string(131072, 'n'));
    start(LangCase{"ar", "ar_EG.UTF-8", Source::setting}, "--file-transfer");
  }
};

// A file chosen on this machine's pane: the pane's footer says how much is
// chosen, its size "128.00 KB" inside an Arabic sentence.
TEST_F(UiLanguageFiles, TheChosenFilesSizeReadsLeftToRightInTheFooter) {
  std::optional<AccessibleNode> row;
  ASSERT_TRUE(testsupport::wait_until([&] { return (row = find("table cell", "notes.bin")).has_value(); }, 90s, 200ms))
      << tree() << viewer_state();
  const std::string viewer = row->app;
  std::vector<AccessibleNode> shown;
  const auto footer = [&] {
    shown.clear();
    for (const auto& n : bus_.tree())
      if (n.app == viewer) shown.push_back(n);
    return std::any_of(shown.begin(), shown.end(), [](const auto& n) {
      return n.role == "label" && n.showing && n.name.find("128.00 KB") != std::string::npos;
    });
  };
  // A click that lands while the pane is still being laid out is lost.
  for (int attempt = 0; attempt < 3 && !footer(); ++attempt) {
    if (const auto now = find("table cell", "notes.bin")) click(*now);
    testsupport::wait_until(footer, 8s, 100ms);
  }
  ASSERT_TRUE(footer()) << "the footer does not tell the chosen size:\n" << tree();
  EXPECT_EQ(e2etest::backward_numbers(bus_, shown), "") << "the file manager";
  shot(local_x_.display(), "files-ar");
}

// ---- a change of language with a session open ----------------------------------------

class UiLanguageLiveChange : public SessionLanguageTest {
 protected:
  void SetUp() override { start(std::nullopt); }
};

// German chosen in the main window's settings while a session is open: the
// session's toolbar buttons and its window's title are said in German at
// once, without a reconnect.
TEST_F(UiLanguageLiveChange, ASettingsChangeRenamesAnOpenSessionsToolbarAndTitle) {
  SKIP_WITHOUT_TABLE(std::string("de"));
  const std::string viewer = pinned_toolbar();
  if (HasFailure()) return;
  EXPECT_TRUE(titled(title(viewer))) << "the title is '" << title(viewer) << "'";
  // The tab strip's "+" brings the main window, then its settings.
  const auto shown_soon = [&](const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> target;
    EXPECT_TRUE(testsupport::wait_until([&] { return (target = find(role, name)).has_value(); }, 60s, 200ms))
        << role << " '" << name << "' not shown:\n"
        << tree();
    return target;
  };
  // The session's chat window, open through the change.
  if (!click(shown_soon("push button", t("Chat")))) return;
  if (!click(shown_soon("menu item", t("Text chat")))) return;
  ASSERT_TRUE(testsupport::wait_until([&] { return find("text", t("Write a message")).has_value(); }, 30s, 200ms))
      << tree();
  if (!click(shown_soon("push button", t("New Connection")))) return;
  for (int i = 0; i < 5 && !find("push button", t("About")); ++i) {
    if (!click(shown_soon("push button", t("Settings")))) return;
    testsupport::wait_until([&] { return find("push button", t("About")).has_value(); }, 6s, 100ms);
  }
  ASSERT_TRUE(find("push button", t("About"))) << "the settings did not open:\n" << tree();
  if (!click(shown_soon("combo box", t("Language")))) return;
  if (!click(shown_soon("menu item", "Deutsch (de)"))) return;

  code_ = "de";
  const std::vector<std::string> german{t("Unpin Toolbar"), t("Control Actions"), t("Display Settings"), t("Chat"),
                                        t("Close")};
  ASSERT_NE(german[0], "Unpin Toolbar") << "the German table lacks the toolbar's texts";
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& name : german)
          if (!find("push button", name) && !find("toggle button", name)) return false;
        return true;
      },
      60s, 200ms))
      << "the toolbar was not renamed in German:\n"
      << tree() << viewer_state();
  EXPECT_TRUE(testsupport::wait_until([&] { return titled(title(viewer)); }, 30s, 200ms))
      << "the title stays '" << title(viewer) << "'";
  EXPECT_EQ(language_faults(bus_, strip(), code_), "") << "the toolbar";
  // The remote view is named anew too.
  ASSERT_NE(t("Remote Computer"), "Remote computer");
  EXPECT_TRUE(testsupport::wait_until([&] { return find("drawing area", t("Remote Computer")).has_value(); }, 30s,
                                      200ms))
      << "the remote view keeps its old name:\n" << tree();
  ASSERT_NE(t("Write a message"), "Write a message");
  EXPECT_TRUE(testsupport::wait_until([&] { return find("text", t("Write a message")).has_value(); }, 30s, 200ms))
      << "the open chat window keeps the old language:\n" << tree();
}

}  // namespace

// ---- a change of language with a file transfer and a terminal open ---------------------

class UiLanguageLiveChangeWindows : public SessionLanguageTest {
 protected:
  void SetUp() override { start(std::nullopt, "--file-transfer"); }
  // The nodes of the program's window that holds a node of role `inside`
  // (a "table" for the file transfer's panes, a "terminal"), empty while
  // none shows.
  std::vector<AccessibleNode> frame_nodes(const std::string& inside) const {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame") continue;
      std::vector<AccessibleNode> out{all[i]};
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) out.push_back(all[j]);
      if (std::any_of(out.begin(), out.end(), [&](const auto& n) { return n.role == inside && n.showing; })) return out;
    }
    return {};
  }
  static bool holds(const std::vector<AccessibleNode>& nodes, const std::string& role, const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const auto& n) { return n.showing && n.role == role && n.name == name; });
  }
  // Works the control through its action where it has one, as a screen
  // reader does (the windows overlap: a click could land on another one).
  bool press(const std::string& role, const std::string& name, const std::string& app = {}) {
    std::optional<AccessibleNode> target;
    EXPECT_TRUE(testsupport::wait_until([&] { return (target = find(role, name, app)).has_value(); }, 60s, 200ms))
        << role << " '" << name << "' not shown:\n"
        << tree() << viewer_state();
    if (!target) return false;
    const auto actions = bus_.actions(*target);
    if (actions.empty() || !bus_.do_action(*target, actions.front())) click(*target);
    return true;
  }
  void key(const std::string& k) { e2etest::run_x_tool(local_x_.display(), {"xdotool", "key", k}); }
  void type(const std::string& text) {
    e2etest::run_x_tool(local_x_.display(), {"xdotool", "type", "--delay", "30", text});
  }
};

// German chosen in the main window's settings while a file transfer and a
// terminal of the peer are open: both windows say their panes, bars,
// tooltips and names in German at once, as the same windows opened after
// the change do.
TEST_F(UiLanguageLiveChangeWindows, ASettingsChangeRenamesOpenFileTransferAndTerminalWindows) {
  SKIP_WITHOUT_TABLE(std::string("de"));
  ASSERT_TRUE(testsupport::wait_until([&] { return find("table", t("Local")).has_value(); }, 90s, 200ms))
      << tree() << viewer_state();
  // The terminal, from the main window's quick action with the peer's ID.
  if (!press("push button", t("New Connection"))) return;
  std::optional<AccessibleNode> id;
  ASSERT_TRUE(testsupport::wait_until([&] { return (id = find("text", t("Remote ID"))).has_value(); }, 60s, 200ms))
      << tree();
  click(*id);
  key("ctrl+a");
  key("BackSpace");
  type(host_.address());
  if (!press("push button", t("Terminal"))) return;
  // The password, when the terminal's session asks for it.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (holds(frame_nodes("terminal"), "label", t("Connected"))) return true;
        if (const auto field = find("password text", t("Password"))) {
          click(*field);
          type(kLangPassword);
          key("Return");
          testsupport::wait_until([&] { return !find("password text", t("Password")); }, 10s, 200ms);
        }
        return false;
      },
      90s, 300ms))
      << "the terminal did not connect:\n"
      << tree() << viewer_state();
  // The main window's settings, then German.
  if (!press("push button", t("New Connection"))) return;
  for (int i = 0; i < 5 && !find("push button", t("About")); ++i) {
    if (!press("push button", t("Settings"))) return;
    testsupport::wait_until([&] { return find("push button", t("About")).has_value(); }, 6s, 100ms);
  }
  ASSERT_TRUE(find("push button", t("About"))) << "the settings did not open:\n" << tree();
  if (!press("combo box", t("Language"))) return;
  if (!press("menu item", "Deutsch (de)")) return;

  code_ = "de";
  ASSERT_NE(t("Local Computer"), "Local Computer") << "the German table lacks the file transfer's texts";
  // Each window's own texts, read once its first German text shows.
  const auto window_faults = [&](const std::string& inside, const std::string& role, const std::string& key) {
    std::vector<AccessibleNode> nodes;
    const bool renamed = testsupport::wait_until(
        [&] {
          nodes = frame_nodes(inside);
          return holds(nodes, role, t(key));
        },
        60s, 200ms);
    if (!renamed) return "no " + role + " '" + t(key) + "' in the window of a " + inside + ":\n" + tree() + viewer_state();
    return language_faults(bus_, nodes, code_);
  };
  EXPECT_EQ(window_faults("table", "label", "Local Computer"), "") << "the file-transfer window";
  const auto shown = frame_nodes("table");
  for (const auto& [role, key] : std::vector<std::pair<std::string, std::string>>{
           {"table", "Remote"}, {"push button", "Refresh File"}, {"push button", "Create Folder"},
           {"panel", "vq-ft-transfers"}, {"push button", "Change Path"}})
    EXPECT_TRUE(holds(shown, role, t(key))) << role << " '" << t(key) << "':\n" << e2etest::describe(shown);
  EXPECT_EQ(window_faults("terminal", "label", "Connected"), "") << "the terminal window";
  const auto term = frame_nodes("terminal");
  EXPECT_TRUE(std::any_of(term.begin(), term.end(), [&](const auto& n) {
    return n.role == "push button" && n.description == t("Paste");
  })) << e2etest::describe(term);
  if (getenv("NV_VIEWER_LOG")) testsupport::write_file(getenv("NV_VIEWER_LOG"), app_->stderr_so_far());
}

// ---- every window in every language, no wider than in English and nothing cut ---------

// The languages are walked in this many shards, a test each, so that they
// run side by side; each shard's program starts in English, which gives the
// widths to keep, and turns through six or seven languages, its pages
// built anew each time.
constexpr int kWalkShards = 8;

// One program, its language switched live in the General page (through the
// language list's selection, as a screen reader chooses), walked through
// the home page, every settings page, the keyboard-shortcuts page with its
// "Set shortcut" box, the ID/Relay server dialog and the Login dialog with
// its network-error line.
class UiLanguageEveryWindow : public e2etest::MainWindowTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running the program as a user of its own needs root";
    ASSERT_TRUE(ui_.x_ok());
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    // Shortcuts on, one bound: the General page offers the shortcuts page,
    // whose rows open the "Set shortcut" box.
    const auto config = ui_.home() / ".config/norvalis";
    std::filesystem::create_directories(config);
    testsupport::write_file(config / "NorValis_local.toml",
                            "[options]\nkeyboard-shortcuts = '{\"enabled\":true,\"bindings\":[{\"action\":"
                            "\"send_ctrl_alt_del\",\"mods\":[\"primary\",\"alt\",\"shift\"],\"key\":\"delete\"}]}'\n");
    auto env = bus_.program_env();
    for (const auto& [k, v] : language_env(LangCase{"en", "en_US.UTF-8", Source::setting})) env[k] = v;
    auto st = ui_.start_main_window({}, env);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(testsupport::wait_until([&] { return !window().empty(); }, 60s, 200ms)) << failure_context();
  }
  std::string t(const std::string& key) const { return tr(key, code_); }
  std::optional<AccessibleNode> language_list() const {
    for (const auto& n : window())
      if (n.role == "combo box" && n.name == t("Language") && n.showing && n.width > 0) return n;
    return std::nullopt;
  }
  // The shown control of that role and name, worked through its action (a
  // page tab without one is clicked); false when none shows.
  bool act(const std::string& role, const std::string& name) {
    std::optional<AccessibleNode> target;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == role && n.name == name && n.showing && n.width > 0) target = n;
          return target.has_value();
        },
        30s, 100ms);
    if (!target) return false;
    const auto actions = bus_.actions(*target);
    if (actions.empty()) {
      click(*target);
      return true;
    }
    return bus_.do_action(*target, actions.front());
  }
  // What the window shows once it has settled: the same texts, widths and
  // cuts twice in a row.
  std::vector<AccessibleNode> settled() const {
    return settled_nodes([this] { return window(); }, shown_state);
  }
  void openSettings() {
    const auto nav_shown = [&] { return nav_entry(t("About")).has_value(); };
    for (int i = 0; i < 5 && !nav_shown(); ++i) {
      act("push button", t("Settings"));
      testsupport::wait_until(nav_shown, 6s, 100ms);
    }
    ASSERT_TRUE(nav_shown()) << "the settings did not open in " << code_ << ":\n" << failure_context();
  }
  // Opens the settings page `page` and waits for its title beside the list.
  void openPage(const std::string& page) {
    ASSERT_NO_FATAL_FAILURE(openSettings());
    std::optional<AccessibleNode> entry;
    testsupport::wait_until([&] { return (entry = nav_entry(t(page))).has_value(); }, 10s, 100ms);
    const auto named = [&] {
      std::string out;
      for (const auto& n : window())
        if (n.name == t(page))
          out += n.role + " at " + std::to_string(n.x) + "+" + std::to_string(n.width) + (n.showing ? " showing" : "") +
                 "\n";
      return out;
    };
    ASSERT_TRUE(entry) << page << " in " << code_ << ":\n" << named() << failure_context();
    // Through its action, as a screen reader does.
    const auto actions = bus_.actions(*entry);
    if (actions.empty() || !bus_.do_action(*entry, actions.front())) click(*entry);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            // Beside the list, on either side: the layout turns with the
            // direction of the language just chosen.
            if (n.role == "label" && n.name == t(page) && n.showing &&
                (n.x + n.width <= entry->x || n.x >= entry->x + entry->width))
              return true;
          return false;
        },
        30s, 100ms))
        << "the page " << page << " did not open in " << code_ << " from its entry at " << entry->x << "+"
        << entry->width << ":\n"
        << named() << failure_context();
  }
  // The width of each view walked and, one a line, what each shows cut.
  struct Walk {
    std::map<std::string, int> widths;
    std::string cut;
  };
  Walk walk() {
    Walk w;
    const auto take = [&](const std::string& view, const std::vector<AccessibleNode>& nodes, int width) {
      w.widths[view] = width;
      // With NV_WALK_DUMP naming a language, each node walked in it and in
      // English is printed with its place: what made a window wider.
      if (const char* dump = getenv("NV_WALK_DUMP"); dump && (code_ == dump || code_ == "en"))
        for (const auto& n : nodes)
          if (n.showing && n.width > 0)
            std::cout << "[ DUMP ] " << code_ << " " << view << ": " << n.role << " '" << n.name << "' " << n.x << "+"
                      << n.width << (n.truncated ? " cut" : "") << "\n";
      // The program's own word for a label cut: the letters' places mislead
      // in the scripts whose letters join (Gujarati, Tamil).
      const std::string cut = cut_program_texts(bus_, nodes, code_, false);
      if (!cut.empty()) w.cut += view + ": " + cut;
    };
    // The dialog shown, then closed by Escape.
    const auto take_dialog = [&](const std::string& view) {
      const auto dialog = e2etest::shown_dialog(settled());
      take(view, dialog, dialog.empty() ? 0 : dialog.front().width);
      e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
      EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shown_dialog(window()).empty(); }, 20s, 100ms))
          << "Escape left " << view << " open in " << code_;
    };
    // The page tabs show once the settings have been opened.
    const auto before = window();
    if (std::any_of(before.begin(), before.end(), [](const auto& n) { return n.role == "page tab"; })) {
      EXPECT_TRUE(act("page tab", t("Home"))) << code_ << ":\n" << failure_context();
    }
    EXPECT_TRUE(waitShown(t("Your Desktop"))) << code_ << ":\n" << failure_context();
    auto nodes = settled();
    take("the home page", nodes, e2etest::frame_width(nodes));

    for (const char* page : {"General", "Security", "Network", "Display", "Account", "About"}) {
      openPage(page);
      if (HasFatalFailure()) return w;
      nodes = settled();
      take(std::string("the settings page ") + page, nodes, e2etest::frame_width(nodes));
    }
    // The keyboard-shortcuts page of the General page, and the "Set
    // shortcut" box of its first row; Escape closes the box, the page's
    // back button (below the tab strip's Settings) the page.
    openPage("General");
    if (HasFatalFailure()) return w;
    // Through its action: the button may stand below the page's fold, where
    // it is not showing.
    std::optional<AccessibleNode> configure;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "push button" && n.name == t("Configure shortcuts...") && n.width > 0) configure = n;
          return configure.has_value();
        },
        30s, 100ms);
    const auto configure_actions = configure ? bus_.actions(*configure) : std::vector<std::string>{};
    EXPECT_TRUE(!configure_actions.empty() && bus_.do_action(*configure, configure_actions.front()))
        << code_ << ":\n" << failure_context();
    std::optional<AccessibleNode> edit;
    testsupport::wait_until(
        [&] {
          for (const auto& n : window())
            if (n.role == "push button" && n.showing && n.width > 0 && n.name.starts_with(t("Edit") + " ")) {
              edit = n;
              return true;
            }
          return false;
        },
        30s, 100ms);
    EXPECT_TRUE(edit) << "the shortcuts page did not open in " << code_ << ":\n" << failure_context();
    if (edit) {
      nodes = settled();
      take("the keyboard-shortcuts page", nodes, e2etest::frame_width(nodes));
      if (!bus_.do_action(*edit, "click")) click(*edit);
      const bool boxShown = testsupport::wait_until(
          [&] { return e2etest::find_node(e2etest::shown_dialog(window()), "label", t("Set shortcut")) != nullptr; },
          30s, 100ms);
      EXPECT_TRUE(boxShown) << "no \"Set shortcut\" box in " << code_ << ":\n" << failure_context();
      if (boxShown) take_dialog("the Set shortcut box");
      std::optional<AccessibleNode> back;
      for (const auto& n : window())
        if (n.role == "push button" && n.name == t("Settings") && n.showing && n.width > 0 && (!back || n.y > back->y))
          back = n;
      EXPECT_TRUE(back) << failure_context();
      if (back && !bus_.do_action(*back, "click")) click(*back);
    }
    // The ID/Relay server dialog of the Network page.
    openPage("Network");
    if (HasFatalFailure()) return w;
    EXPECT_TRUE(act("push button", t("ID/Relay Server"))) << code_ << ":\n" << failure_context();
    const bool serverShown = testsupport::wait_until(
        [&] {
          const auto d = e2etest::shown_dialog(window());
          return !d.empty() && d.front().name == t("ID/Relay Server");
        },
        30s, 100ms);
    EXPECT_TRUE(serverShown) << "the ID/Relay server dialog did not open in " << code_ << ":\n" << failure_context();
    if (serverShown) take_dialog("the ID/Relay server dialog");
    // The Login dialog, once it says that the server cannot be reached.
    openPage("Account");
    if (HasFatalFailure()) return w;
    EXPECT_TRUE(act("push button", t("Login"))) << code_ << ":\n" << failure_context();
    const bool failed = testsupport::wait_until(
        [&] {
          const auto d = e2etest::shown_dialog(window());
          return e2etest::find_node(d, "label", t("network_error_tip")) != nullptr;
        },
        60s, 200ms);
    EXPECT_TRUE(failed) << "the Login dialog tells no network error in " << code_ << ":\n" << failure_context();
    if (failed) {
      const auto dialog = e2etest::shown_dialog(settled());
      take("the Login dialog", dialog, dialog.empty() ? 0 : dialog.front().width);
    }
    e2etest::run_x_tool(ui_.display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(testsupport::wait_until([&] { return e2etest::shown_dialog(window()).empty(); }, 20s, 100ms))
        << "Escape left the Login dialog open in " << code_;
    return w;
  }
  // The language list's entries, by their code ("Deutsch (de)" is "de").
  std::vector<std::string> languages() {
    openPage("General");
    std::optional<AccessibleNode> combo;
    testsupport::wait_until([&] { return (combo = language_list()).has_value(); }, 30s, 100ms);
    std::vector<std::string> out;
    if (!combo) return out;
    for (const auto& n : bus_.subtree(*combo)) {
      if (n.role != "menu item") continue;
      const auto open = n.name.rfind(" (");
      out.push_back(open != std::string::npos && n.name.ends_with(")")
                        ? n.name.substr(open + 2, n.name.size() - open - 3)
                        : std::string());
    }
    return out;
  }
  // Chooses the list's entry `index`, whose language is `code`, and waits
  // for the window built again in it.
  void choose(int index, const std::string& code) {
    openPage("General");
    if (HasFatalFailure()) return;
    std::optional<AccessibleNode> combo;
    testsupport::wait_until([&] { return (combo = language_list()).has_value(); }, 30s, 100ms);
    ASSERT_TRUE(combo) << failure_context();
    ASSERT_TRUE(bus_.select_child(*combo, index)) << "the language list refused " << code;
    code_ = code;
    ASSERT_TRUE(testsupport::wait_until([&] { return shown(t("Settings")).has_value(); }, 60s, 200ms))
        << "the window did not turn to " << code << ":\n"
        << failure_context();
  }

  std::string code_ = "en";
};

TEST_P(UiLanguageEveryWindow, NoWindowIsWiderThanInEnglishOrShowsATextCut) {
  const auto english = walk();
  if (HasFatalFailure()) return;
  EXPECT_EQ(english.cut, "") << "in English";
  const auto list = languages();
  ASSERT_GT(list.size(), 40u) << failure_context();
  int walked = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::string code = list[i];
    if (code.empty() || code == "en" || static_cast<int>(i) % kWalkShards != GetParam() || !lang::has_table(code))
      continue;
    ASSERT_NO_FATAL_FAILURE(choose(static_cast<int>(i), code));
    const auto w = walk();
    if (HasFatalFailure()) return;
    ++walked;
    std::cout << "[ WALKED   ] " << code << ":";
    for (const auto& [view, width] : w.widths) std::cout << " " << width;
    std::cout << "\n";
    for (const auto& [view, width] : w.widths)
      EXPECT_LE(width, english.widths.at(view)) << view << " in " << code << " (" << english.widths.at(view)
                                                << " in English)";
    EXPECT_EQ(w.cut, "") << "in " << code;
  }
  EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageEveryWindow, ::testing::Range(0, kWalkShards));

// ---- a change of language over an open dialog and an open menu ------------------------

class UiLanguageLiveChangeOverFiles : public UiLanguageLiveChangeWindows {
 protected:
  void SetUp() override {
    testsupport::write_file(home_.path() / "notes.txt", "n");
    start(std::nullopt, "--file-transfer");
  }
  // Brings the file-transfer window (titled with the host's address) to
  // the front, for the keys and clicks that follow.
  void raise_files() {
    e2etest::run_x_tool(local_x_.display(),
                        {"xdotool", "search", "--name", host_.address(), "windowactivate", "--sync"});
  }
  // The main window's language list (of the program `app` when given) and
  // the index of each language in it ("de" for "Deutsch (de)").
  std::optional<AccessibleNode> language_list(std::map<std::string, int>& index, const std::string& app = {}) {
    std::optional<AccessibleNode> combo;
    testsupport::wait_until([&] { return (combo = find("combo box", t("Language"), app)).has_value(); }, 30s, 200ms);
    if (!combo) return combo;
    int i = 0;
    for (const auto& n : bus_.subtree(*combo)) {
      if (n.role != "menu item") continue;
      if (const auto open = n.name.rfind(" ("); open != std::string::npos && n.name.ends_with(")"))
        index[n.name.substr(open + 2, n.name.size() - open - 3)] = i;
      ++i;
    }
    return combo;
  }
  // Opens the main window's settings (of the program `app` when given),
  // which show the page with the language list first; false when the
  // Settings button did not show.
  bool open_settings(const std::string& app = {}) {
    for (int i = 0; i < 5 && !find("push button", t("About"), app); ++i) {
      if (!press("push button", t("Settings"), app)) return false;
      testsupport::wait_until([&] { return find("push button", t("About"), app).has_value(); }, 6s, 100ms);
    }
    return true;
  }
  // Through the main window's Settings, each language of shard `shard` of
  // `shards` chosen in turn in its language list, by a screen reader's
  // selection; `read` then looks at the window in that language. Stops at
  // the first fatal failure. The viewer's main window is reached through
  // the tab strip's "+"; with `app` the main window of that program on the
  // bus (the host's) is used instead.
  void each_language(int shard, int shards, const std::function<void(const std::string& code)>& read,
                     const std::string& app = {}) {
    if ((app.empty() && !press("push button", t("New Connection"))) || !open_settings(app)) return;
    std::map<std::string, int> index;
    ASSERT_TRUE(language_list(index, app)) << tree();
    ASSERT_GT(index.size(), 40u);
    for (const auto& [code, i] : index) {
      if (code == "en" || i % shards != shard || !lang::has_table(code)) continue;
      std::map<std::string, int> now;
      const auto combo = language_list(now, app);
      ASSERT_TRUE(combo) << "no language list in " << code_ << ":\n" << tree();
      ASSERT_TRUE(bus_.select_child(*combo, i)) << code;
      code_ = code;
      read(code);
      if (HasFatalFailure()) return;
    }
  }
};

// The language chosen (by a screen reader, through the main window's list)
// while the file-transfer window shows its new-folder dialog with a name
// typed, then while it shows a row's menu: the dialog says its title,
// field and buttons in the new language at once and keeps the typed name,
// which its OK then creates; the menu closes, choosing nothing.
TEST_F(UiLanguageLiveChangeOverFiles, AnOpenDialogRelabelsKeepingWhatWasTypedAndAnOpenMenuCloses) {
  SKIP_WITHOUT_TABLE(std::string("de"));
  SKIP_WITHOUT_TABLE(std::string("fr"));
  ASSERT_TRUE(testsupport::wait_until([&] { return find("table cell", "notes.txt").has_value(); }, 90s, 200ms))
      << tree() << viewer_state();
  // The main window's settings, left open on the page with the list.
  if (!press("push button", t("New Connection")) || !open_settings()) return;
  std::map<std::string, int> index;
  auto combo = language_list(index);
  ASSERT_TRUE(combo && index.contains("de") && index.contains("fr")) << tree();

  // The new-folder dialog of this machine's pane, a name typed into it.
  raise_files();
  if (!press("push button", t("Create Folder"))) return;
  std::optional<AccessibleNode> field;
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return (field = find("text", t("Please enter the folder name"))).has_value(); }, 30s, 200ms))
      << tree();
  click(*field);
  type("Plans");
  ASSERT_TRUE(testsupport::wait_until([&] { return bus_.text(*field) == "Plans"; }, 20s, 100ms)) << tree();
  ASSERT_TRUE(bus_.select_child(*combo, index["de"]));
  code_ = "de";
  ASSERT_NE(t("Create Folder"), "Create Folder");
  std::optional<AccessibleNode> german;
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return (german = find("text", t("Please enter the folder name"))).has_value(); }, 60s, 200ms))
      << "the dialog keeps the old language:\n"
      << tree() << viewer_state();
  ASSERT_TRUE(german);
  EXPECT_EQ(bus_.text(*german), "Plans");
  for (const auto& key : {"Create Folder", "Cancel", "OK"})
    EXPECT_TRUE(find("dialog", t(key)) || find("push button", t(key))) << t(key) << ":\n" << tree();
  // What was typed is what the dialog's OK creates.
  if (!press("push button", t("OK"))) return;
  EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::is_directory(home_.path() / "Plans"); }, 30s,
                                      200ms))
      << tree() << viewer_state();

  // A row's menu, open when the language changes again.
  raise_files();
  std::optional<AccessibleNode> row;
  ASSERT_TRUE(testsupport::wait_until([&] { return (row = find("table cell", "notes.txt")).has_value(); }, 30s,
                                      200ms));
  const auto menu_open = [&] { return find("menu item", t("Rename")).has_value(); };
  for (int attempt = 0; attempt < 3 && !menu_open(); ++attempt) {
    click(*row, {.button = 3});
    testsupport::wait_until(menu_open, 8s, 100ms);
  }
  ASSERT_TRUE(menu_open()) << "the row's menu did not open:\n" << tree();
  combo = language_list(index);
  ASSERT_TRUE(combo);
  ASSERT_TRUE(bus_.select_child(*combo, index["fr"]));
  const std::string german_rename = t("Rename");
  code_ = "fr";
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return !find("menu item", german_rename) && find("push button", t("Create Folder")).has_value(); }, 60s,
      200ms))
      << "the menu stays open in the old language:\n"
      << tree();
  EXPECT_FALSE(find("text", t("Please enter the folder name"))) << "the menu's entry was chosen:\n" << tree();
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "notes.txt"));
}

// ---- the file-transfer window in every language --------------------------------------

constexpr int kFileWalkShards = 6;

// One `norvalis --file-transfer` to a real host per shard, its language
// switched live through the main window's list; the file-transfer window
// is read after each switch, once its panes show the language.
class UiLanguageFilesEveryLanguage : public UiLanguageLiveChangeOverFiles, public ::testing::WithParamInterface<int> {
 protected:
  // The file-transfer window's nodes once they settled in `code_`.
  std::vector<AccessibleNode> files_window() {
    testsupport::wait_until([&] { return holds(frame_nodes("table"), "label", t("Local Computer")); }, 60s, 200ms);
    return settled_nodes([this] { return frame_nodes("table"); }, shown_state);
  }
};

TEST_P(UiLanguageFilesEveryLanguage, TheFileTransferWindowIsNoWiderThanInEnglishAndShowsNoTextCut) {
  ASSERT_TRUE(testsupport::wait_until([&] { return find("table cell", "notes.txt").has_value(); }, 90s, 200ms))
      << tree() << viewer_state();
  const auto english = files_window();
  const int english_width = e2etest::frame_width(english);
  ASSERT_GT(english_width, 0) << tree();
  EXPECT_EQ(cut_program_texts(bus_, english, code_, false), "") << "in English";
  int walked = 0;
  each_language(GetParam(), kFileWalkShards, [&](const std::string& code) {
    const auto nodes = files_window();
    ASSERT_TRUE(holds(nodes, "label", t("Local Computer"))) << "the window did not turn to " << code << ":\n"
                                                           << e2etest::describe(nodes) << viewer_state();
    ++walked;
    std::cout << "[ WALKED   ] " << code << ": " << e2etest::frame_width(nodes) << "\n";
    EXPECT_LE(e2etest::frame_width(nodes), english_width) << "in " << code;
    EXPECT_EQ(cut_program_texts(bus_, nodes, code, false), "") << "in " << code;
  });
  EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageFilesEveryLanguage, ::testing::Range(0, kFileWalkShards));

// ---- the session window in every language ---------------------------------------------

constexpr int kSessionWalkShards = 9;

// One session from `norvalis --connect` to a real host per shard, its
// language switched live through the main window's list; the session
// window (the remote view and its pinned toolbar) and each of the
// toolbar's menus are read after each switch, once the toolbar says the
// language.
class UiLanguageSessionEveryLanguage : public UiLanguageLiveChangeOverFiles, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { start(std::nullopt); }
  // The nodes of the session's window: the frame titled with the host's
  // address and what is under it.
  std::vector<AccessibleNode> session_window() const {
    const auto all = bus_.tree();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].role != "frame" || all[i].name.find(host_.address()) == std::string::npos) continue;
      std::vector<AccessibleNode> out{all[i]};
      for (std::size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j) out.push_back(all[j]);
      return out;
    }
    return {};
  }
  // What each of the toolbar's menus shows cut, one a line, the menu
  // opened from its button in the window brought to the front.
  // Notes the button whose menu holds "Switch Sides".
  std::string menu_cuts() {
    raise_files();
    return each_toolbar_menu([&](const std::string& button, const std::vector<AccessibleNode>& items, int) {
      if (holds(items, "menu item", t("Switch Sides"))) switch_sides_menu_ = button;
      const std::string cut = cut_program_texts(bus_, items, code_, false);
      return cut.empty() ? cut : button + ": " + cut;
    });
  }
  // The width of the information box that "Switch Sides" asks with, and
  // what it shows cut; the box is then cancelled. A width of 0 with what
  // went wrong when it did not come.
  std::pair<int, std::string> switch_sides_box() {
    const std::string question = t("Please confirm if you want to share your desktop?");
    std::vector<AccessibleNode> items;
    for (int attempt = 0; attempt < 3 && !holds(items, "menu item", t("Switch Sides")); ++attempt) {
      raise_files();
      const auto now = strip();
      const auto it = std::find_if(now.begin(), now.end(), [&](const auto& n) { return n.name == switch_sides_menu_; });
      if (it == now.end()) break;
      click(*it);
      testsupport::wait_until([&] { return holds(items = popup(), "menu item", t("Switch Sides")); }, 8s, 100ms);
    }
    const auto item = std::find_if(items.begin(), items.end(), [&](const auto& n) {
      return n.role == "menu item" && n.name == t("Switch Sides") && n.showing;
    });
    if (item == items.end()) return {0, "no \"Switch Sides\" in the menu of '" + switch_sides_menu_ + "'\n"};
    if (!bus_.do_action(*item, "click")) click(*item);
    const auto asked = [&] { return holds(e2etest::shown_dialog(session_window()), "label", question); };
    if (!testsupport::wait_until(asked, 30s, 200ms))
      return {0, "\"Switch Sides\" asked nothing:\n" + e2etest::describe(session_window())};
    const auto box = settled_nodes([this] { return e2etest::shown_dialog(session_window()); }, shown_state);
    std::string faults = cut_program_texts(bus_, box, code_, false);
    const auto* cancel = e2etest::find_node(box, "push button", t("Cancel"));
    if (!cancel || !bus_.do_action(*cancel, "click")) faults += "the box has no Cancel\n";
    if (!testsupport::wait_until([&] { return !asked(); }, 20s, 200ms)) faults += "Cancel left the box open\n";
    return {box.empty() ? 0 : box.front().width, faults};
  }
  std::string switch_sides_menu_;
  std::vector<AccessibleNode> settled_session() {
    testsupport::wait_until(
        [&] {
          const auto s = strip();
          return !s.empty() && s.back().name == t("Close");
        },
        60s, 200ms);
    return settled_nodes([this] { return session_window(); }, shown_state);
  }
};

TEST_P(UiLanguageSessionEveryLanguage, TheSessionWindowIsNoWiderThanInEnglishAndShowsNoTextCut) {
  pinned_toolbar();
  if (HasFailure()) return;
  const auto english = settled_session();
  const int english_width = e2etest::frame_width(english);
  ASSERT_GT(english_width, 0) << tree();
  EXPECT_EQ(cut_program_texts(bus_, english, code_, false), "") << "in English";
  EXPECT_EQ(menu_cuts(), "") << "the toolbar's menus in English";
  const auto english_box = switch_sides_box();
  EXPECT_GT(english_box.first, 0) << english_box.second;
  EXPECT_EQ(english_box.second, "") << "the Switch Sides box in English";
  int walked = 0;
  each_language(GetParam(), kSessionWalkShards, [&](const std::string& code) {
    const auto nodes = settled_session();
    const auto s = strip();
    ASSERT_TRUE(!s.empty() && s.back().name == t("Close")) << "the toolbar did not turn to " << code << ":\n"
                                                          << e2etest::describe(nodes) << viewer_state();
    ++walked;
    std::cout << "[ WALKED   ] " << code << ": " << e2etest::frame_width(nodes) << "\n";
    EXPECT_LE(e2etest::frame_width(nodes), english_width) << "in " << code;
    EXPECT_EQ(cut_program_texts(bus_, nodes, code, false), "") << "in " << code;
    EXPECT_EQ(menu_cuts(), "") << "the toolbar's menus in " << code;
    const auto box = switch_sides_box();
    EXPECT_EQ(box.second, "") << "the Switch Sides box in " << code;
    EXPECT_LE(box.first, english_box.first) << "the Switch Sides box in " << code;
  });
  EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageSessionEveryLanguage, ::testing::Range(0, kSessionWalkShards));

// ---- the session's password dialog and its "Wrong Password" box in every language ------

// At most five languages a shard: with the one wrong password in English,
// each host sees fewer wrong passwords than it takes to block the address.
constexpr int kSessionDialogShards = 12;

// One session per shard that asks for the password; after each live
// switch a wrong password brings the "Wrong Password" box, built in the
// new language, and its Retry the password dialog anew. Both are read
// and their cards compared with English.
class UiLanguageSessionDialogsEveryLanguage : public UiLanguageSessionEveryLanguage {
 protected:
  void SetUp() override { start(std::nullopt, "--connect", false); }
  // The session window's dialog once it shows a node of `role` named
  // `name` (any name when empty) and has settled; empty when none came.
  std::vector<AccessibleNode> session_dialog(const std::string& role, const std::string& name) {
    const auto holds_it = [&](const std::vector<AccessibleNode>& d) {
      return std::any_of(d.begin(), d.end(), [&](const auto& n) {
        return n.showing && n.role == role && (name.empty() || n.name == name);
      });
    };
    if (!testsupport::wait_until([&] { return holds_it(e2etest::shown_dialog(session_window())); }, 60s, 200ms))
      return {};
    return settled_nodes([this] { return e2etest::shown_dialog(session_window()); }, shown_state);
  }
  // Works the session dialog's button `name` (or `or_name`) through its
  // action.
  bool press_in_dialog(const std::string& name, const std::string& or_name = {}) {
    const auto d = e2etest::shown_dialog(session_window());
    const auto* b = e2etest::find_node(d, "push button", name);
    if (!b && !or_name.empty()) b = e2etest::find_node(d, "push button", or_name);
    if (!b) return false;
    if (!bus_.do_action(*b, "click")) click(*b);
    return true;
  }
  // A wrong password typed into the open password dialog and sent.
  void send_wrong_password() {
    raise_files();
    std::optional<AccessibleNode> field;
    testsupport::wait_until(
        [&] {
          for (const auto& n : e2etest::shown_dialog(session_window()))
            if (n.role == "password text" && n.showing) field = n;
          return field.has_value();
        },
        30s, 200ms);
    ASSERT_TRUE(field) << "no password field:\n" << tree() << viewer_state();
    bus_.grab_focus(*field);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto* f = e2etest::focused_node(session_window());
          return f && f->role == "password text";
        },
        30s, 200ms))
        << "the password field has no keyboard:\n"
        << tree();
    type("not-the-password");
    // A dialog open at a language change keeps the language it was built
    // in: a typed password is not thrown away.
    ASSERT_TRUE(press_in_dialog(t("OK"), tr("OK", asked_in_))) << e2etest::describe(session_window());
  }
  std::string asked_in_ = "en";  // the language of the open password dialog
  // A session box's nodes, settled (none when it did not come), and what
  // it shows cut or what went wrong.
  using Box = std::pair<std::vector<AccessibleNode>, std::string>;
  // After each live switch of this shard's languages, the box that `read`
  // gives, built again over the new view: no wider than `english_width`
  // and nothing cut.
  void walk_box(int shards, int english_width, const std::function<Box()>& read) {
    ASSERT_GT(english_width, 0);
    int walked = 0;
    each_language(GetParam(), shards, [&](const std::string& code) {
      const auto r = read();
      ASSERT_FALSE(r.first.empty()) << "in " << code << ": " << r.second;
      ++walked;
      std::cout << "[ WALKED   ] " << code << ": " << r.first.front().width << "\n";
      EXPECT_EQ(r.second, "") << "in " << code;
      EXPECT_LE(r.first.front().width, english_width) << "in " << code;
    });
    EXPECT_GT(walked, 0);
  }
  struct Read {
    int password = 0, wrong = 0;
    std::string faults;
  };
  // From an open password dialog: the wrong password's box, then its
  // Retry's password dialog, in `code_`.
  Read read_dialogs() {
    Read r;
    send_wrong_password();
    if (HasFatalFailure()) return r;
    const auto wrong = session_dialog("label", t("Wrong Password"));
    if (wrong.empty()) {
      r.faults = "no Wrong Password box\n" + e2etest::describe(session_window()) + viewer_state();
      return r;
    }
    r.wrong = wrong.front().width;
    r.faults += cut_program_texts(bus_, wrong, code_, false);
    if (!press_in_dialog(t("Retry"))) {
      r.faults += "no Retry in the Wrong Password box\n" + e2etest::describe(wrong);
      return r;
    }
    const auto password = session_dialog("push button", t("OK"));
    if (password.empty() || !std::any_of(password.begin(), password.end(),
                                         [](const auto& n) { return n.role == "password text"; })) {
      r.faults += "Retry asked for no password\n" + e2etest::describe(session_window());
      return r;
    }
    asked_in_ = code_;
    r.password = password.front().width;
    r.faults += cut_program_texts(bus_, password, code_, false);
    return r;
  }
};

TEST_P(UiLanguageSessionDialogsEveryLanguage, ThePasswordDialogAndTheWrongPasswordBoxAreNoWiderThanInEnglish) {
  ASSERT_FALSE(session_dialog("password text", "").empty()) << "no password dialog:\n" << tree() << viewer_state();
  const auto english = read_dialogs();
  if (HasFatalFailure()) return;
  ASSERT_GT(english.password, 0) << english.faults;
  ASSERT_GT(english.wrong, 0) << english.faults;
  EXPECT_EQ(english.faults, "") << "in English";
  int walked = 0;
  each_language(GetParam(), kSessionDialogShards, [&](const std::string& code) {
    const auto r = read_dialogs();
    if (HasFatalFailure()) return;
    ++walked;
    std::cout << "[ WALKED   ] " << code << ": " << r.wrong << " " << r.password << "\n";
    EXPECT_EQ(r.faults, "") << "in " << code;
    EXPECT_LE(r.wrong, english.wrong) << "the Wrong Password box in " << code << " (" << english.wrong
                                      << " in English)";
    EXPECT_LE(r.password, english.password) << "the password dialog in " << code << " (" << english.password
                                            << " in English)";
  });
  EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageSessionDialogsEveryLanguage, ::testing::Range(0, kSessionDialogShards));

// ---- the session's second-factor dialog in every language -------------------------------

constexpr int kSecondFactorShards = 3;

// A host that asks for a second factor (its secret stored as the program
// stores it, sealed with this machine's key); the session, given the
// password, asks for the code at once. One wrong code (the code an
// authenticator shows now, one digit changed) brings the dialog with its
// error line; each live switch builds it again over the new view, in the
// new language. No code is sent after that, so the host sees one wrong
// code a shard.
class UiLanguageSessionSecondFactorEveryLanguage : public UiLanguageSessionDialogsEveryLanguage {
 protected:
  void SetUp() override {
    const e2etest::SecondFactor factor;
    ASSERT_FALSE(factor.option.empty());
    host_options_ = {{"2fa", factor.option}};
    const std::string otp = factor.code_now();
    ASSERT_EQ(otp.size(), 6u);
    wrong_code_ = otp;
    wrong_code_[0] = wrong_code_[0] == '9' ? '0' : char(wrong_code_[0] + 1);
    start(std::nullopt);
  }
  // The open code dialog, settled, and what it shows cut; with `refused`,
  // once it shows the wrong code's error line.
  Box code_dialog(bool refused) {
    const auto d = refused ? session_dialog("label", t("Wrong 2FA Code")) : session_dialog("text", t("Verification code"));
    if (d.empty() || !holds(d, "text", t("Verification code")))
      return {{}, "no second-factor dialog\n" + e2etest::describe(session_window()) + viewer_state()};
    return {d, cut_program_texts(bus_, d, code_, false)};
  }
  std::string wrong_code_;
};

TEST_P(UiLanguageSessionSecondFactorEveryLanguage, TheCodeDialogIsNoWiderThanInEnglishAndShowsNoTextCut) {
  const auto asked = code_dialog(false);
  ASSERT_FALSE(asked.first.empty()) << asked.second;
  EXPECT_EQ(asked.second, "") << "in English";
  raise_files();
  const auto* field = e2etest::find_node(asked.first, "text", t("Verification code"));
  ASSERT_NE(field, nullptr);
  bus_.grab_focus(*field);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto* f = e2etest::focused_node(session_window());
        return f && f->role == "text";
      },
      30s, 200ms))
      << "the code field has no keyboard:\n"
      << tree();
  type(wrong_code_);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto* ok = e2etest::find_node(e2etest::shown_dialog(session_window()), "push button", t("OK"));
        return ok && ok->sensitive;
      },
      30s, 200ms))
      << "six digits typed, OK stays off:\n"
      << e2etest::describe(session_window());
  ASSERT_TRUE(press_in_dialog(t("OK")));
  const auto english = code_dialog(true);
  ASSERT_FALSE(english.first.empty()) << english.second;
  EXPECT_EQ(english.second, "") << "in English";
  walk_box(kSecondFactorShards, english.first.front().width, [&] { return code_dialog(true); });
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageSessionSecondFactorEveryLanguage, ::testing::Range(0, kSecondFactorShards));

// ---- the wait for the host's acceptance in every language --------------------------------

constexpr int kWaitForAcceptShards = 3;

// A host that admits by its user's click only: the session waits, showing
// its information box with Cancel, for as long as nobody at the host
// clicks; each live switch builds the box again over the new view.
class UiLanguageSessionWaitForAcceptEveryLanguage : public UiLanguageSessionDialogsEveryLanguage {
 protected:
  void SetUp() override {
    host_options_ = {{"approve-mode", "click"}};
    start(std::nullopt, "--connect", false);
  }
  Box waiting() {
    const auto d = session_dialog("label", t("Please wait for the remote side to accept your session request..."));
    if (d.empty() || !holds(d, "push button", t("Cancel")))
      return {{}, "no box waiting for the host, with its Cancel\n" + e2etest::describe(session_window()) + viewer_state()};
    return {d, cut_program_texts(bus_, d, code_, false)};
  }
};

TEST_P(UiLanguageSessionWaitForAcceptEveryLanguage, TheBoxIsNoWiderThanInEnglishAndShowsNoTextCut) {
  const auto english = waiting();
  ASSERT_FALSE(english.first.empty()) << english.second;
  EXPECT_EQ(english.second, "") << "in English";
  walk_box(kWaitForAcceptShards, english.first.front().width, [&] { return waiting(); });
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageSessionWaitForAcceptEveryLanguage, ::testing::Range(0, kWaitForAcceptShards));

// ---- the host's connection manager in every language ------------------------------------

constexpr int kCmWalkShards = 3;

// One session per shard to a host whose server runs inside its main
// window; the host's language is changed live in that window's list (by a
// screen reader's selection), which the open connection manager follows.
// The connection manager's window is read after each change, once it shows
// a text of the language.
class UiLanguageCmEveryLanguage : public UiLanguageSessionEveryLanguage {
 protected:
  void SetUp() override {
    host_with_window_ = true;
    start(std::nullopt);
  }
  std::vector<AccessibleNode> of_app(const std::string& app) const {
    std::vector<AccessibleNode> out;
    for (const auto& n : bus_.tree())
      if (n.app == app) out.push_back(n);
    return out;
  }
  // The program on the bus, other than the viewer's, that shows `name`.
  std::string app_showing(const std::string& viewer, const std::string& name,
                          const std::string& besides = {}) const {
    for (const auto& n : bus_.tree())
      if (n.app != viewer && n.app != besides && n.showing && n.name == name) return n.app;
    return {};
  }
  std::vector<AccessibleNode> settled_app(const std::string& app) const {
    return settled_nodes([&] { return of_app(app); }, shown_state);
  }
  // Whether the connection manager says one of its texts in `code_`: the
  // first of them whose translation is not the English word.
  bool cm_turned(const std::vector<AccessibleNode>& cm) const {
    for (const char* key : {"Disconnect", "Connected", "Enable audio", "Close"}) {
      if (t(key) == key) continue;
      return std::any_of(cm.begin(), cm.end(), [&](const auto& n) { return n.showing && n.name == t(key); });
    }
    return true;
  }
};

TEST_P(UiLanguageCmEveryLanguage, TheConnectionManagerIsNoWiderThanInEnglishAndShowsNoTextCut) {
  const std::string viewer = pinned_toolbar();
  if (HasFailure()) return;
  std::string host, cm;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        host = app_showing(viewer, t("Your Desktop"));
        cm = host.empty() ? std::string() : app_showing(viewer, t("Disconnect"), host);
        return !cm.empty();
      },
      60s, 200ms))
      << "no host window and connection manager:\n"
      << tree();
  const auto english = settled_app(cm);
  const int english_width = e2etest::frame_width(english);
  ASSERT_GT(english_width, 0) << e2etest::describe(english);
  EXPECT_EQ(cut_program_texts(bus_, english, code_, false), "") << "in English";

  int walked = 0;
  each_language(
      GetParam(), kCmWalkShards,
      [&](const std::string& code) {
        std::vector<AccessibleNode> nodes;
        ASSERT_TRUE(testsupport::wait_until([&] { return cm_turned(nodes = of_app(cm)); }, 60s, 200ms))
            << "the connection manager did not turn to " << code << ":\n"
            << e2etest::describe(nodes);
        nodes = settled_app(cm);
        ++walked;
        std::cout << "[ WALKED   ] " << code << ": " << e2etest::frame_width(nodes) << "\n";
        EXPECT_LE(e2etest::frame_width(nodes), english_width) << "in " << code;
        EXPECT_EQ(cut_program_texts(bus_, nodes, code, false), "") << "in " << code;
      },
      host);
  EXPECT_GT(walked, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, UiLanguageCmEveryLanguage, ::testing::Range(0, kCmWalkShards));
