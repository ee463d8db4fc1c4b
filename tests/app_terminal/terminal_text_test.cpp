// The terminal window's text rules: the OSC 52 output filter (whatever the
// chunking), the clipboard policy's outcomes and size limits, typed-input
// modifiers and the paste shortcut, mouse report encodings, tab keys, the
// padding of the rows, and the clipboard notice's coordinator.
#include <gtest/gtest.h>
#include <glib.h>

#include "models/common/scheduler.h"
#include "models/terminal_clipboard_notice.h"
#include "models/terminal_input.h"
#include "models/terminal_model.h"
#include "models/terminal_osc52.h"

namespace {

using namespace app;
using namespace app::models;

struct Filtered {
  std::string drawn;
  std::vector<std::string> commands;
};

Filtered runFilter(const std::string& text, std::size_t step) {
  Filtered f;
  Osc52Filter filter([&](const std::string& body, bool oversized) {
    f.commands.push_back(oversized ? "(oversized)" : body);
  });
  for (std::size_t at = 0; at < text.size(); at += step) f.drawn += filter.feed(text.substr(at, step));
  return f;
}

TEST(Osc52Filter, CutsClipboardCommandsWhateverTheChunks) {
  struct Case {
    const char* name;
    std::string in, drawn;
    std::vector<std::string> commands;
  } cases[] = {
      {"ended by BEL", "a\x1b]52;c;aGk=\x07z", "az", {"52;c;aGk="}},
      {"ended by ESC \\", "a\x1b]52;;aGk=\x1b\\z", "az", {"52;;aGk="}},
      {"two in a row", "\x1b]52;c;QQ==\x07\x1b]52;c;Qg==\x07", "", {"52;c;QQ==", "52;c;Qg=="}},
      {"a title passes", "\x1b]0;my title\x07$ ", "\x1b]0;my title\x07$ ", {}},
      {"OSC 5 and OSC 521 pass", "\x1b]5;x\x07\x1b]521;y\x07", "\x1b]5;x\x07\x1b]521;y\x07", {}},
      {"other escapes pass", "\x1b[1m\x1b\x1b]52;c;\x07.", "\x1b[1m\x1b.", {"52;c;"}},
      {"cancelled by CAN", "\x1b]52;c;aGk=\x18" "after", "after", {}},
      {"ESC and another byte end it", "\x1b]52;c;QQ==\x1b[0m", "[0m", {"52;c;QQ=="}},
      {"unfinished at the end is held", "x\x1b]52;c;QQ", "x", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), c.in.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(step));
      const Filtered f = runFilter(c.in, step);
      EXPECT_EQ(f.drawn, c.drawn);
      EXPECT_EQ(f.commands, c.commands);
    }
  }
}

TEST(Osc52Filter, ACommandLongerThanAnyPayloadIsDroppedWhole) {
  std::vector<std::string> commands;
  Osc52Filter f([&](const std::string& body, bool oversized) { commands.push_back(oversized ? "!" : body); });
  std::string drawn = f.feed("\x1b]52;c;");
  const std::string block(1 << 20, 'A');
  for (std::size_t sent = 0; sent <= Osc52Filter::kMaxCommand; sent += block.size()) drawn += f.feed(block);
  drawn += f.feed("\x07next");
  EXPECT_EQ(drawn, "next");
  EXPECT_EQ(commands, std::vector<std::string>{"!"});
}

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

TEST(Osc52Policy, OutcomesOfCommands) {
  using P = TerminalClipboardWritePermission;
  struct Case {
    const char* name;
    std::string body;
    P permission;
    Osc52Outcome outcome;
    std::string text;  // what reached the clipboard or the notice
  } cases[] = {
      {"clipboard", "52;c;" + b64("hi"), P::allowed, Osc52Outcome::written, "hi"},
      {"empty selection", "52;;" + b64("hi"), P::allowed, Osc52Outcome::written, "hi"},
      {"clipboard and primary", "52;cp;" + b64("hi"), P::allowed, Osc52Outcome::written, "hi"},
      {"primary alone", "52;p;" + b64("hi"), P::allowed, Osc52Outcome::unsupportedSelection, ""},
      {"empty data", "52;c;", P::allowed, Osc52Outcome::written, ""},
      {"query, even when allowed", "52;c;?", P::allowed, Osc52Outcome::query, ""},
      {"three arguments", "52;c;aGk=;x", P::allowed, Osc52Outcome::malformed, ""},
      {"one argument", "52;c", P::allowed, Osc52Outcome::malformed, ""},
      {"bad selection", "52;x;aGk=", P::allowed, Osc52Outcome::malformed, ""},
      {"not Base64", "52;c;a*b=", P::allowed, Osc52Outcome::malformedPayload, ""},
      {"not UTF-8", "52;c;" + b64("\xff\xfe"), P::allowed, Osc52Outcome::malformedPayload, ""},
      {"denied", "52;c;" + b64("hi"), P::denied, Osc52Outcome::unauthorized, ""},
      {"waits for consent", "52;c;" + b64("hi"), P::unconfigured, Osc52Outcome::blocked, "hi"},
      {"another code", "53;c;aGk=", P::allowed, Osc52Outcome::notClipboard, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    Osc52Policy p;
    p.permission = [&] { return c.permission; };
    p.write = [&](const std::string& t) {
      seen = t;
      return true;
    };
    p.blocked = [&](const std::string& t) { seen = t; };
    EXPECT_EQ(handleOsc52Command(c.body, false, p), c.outcome);
    EXPECT_EQ(seen, c.text);
  }
}

TEST(Osc52Policy, PayloadSizeLimits) {
  // 22369624 characters ending in "==" decode to exactly 16 MiB: accepted.
  std::string exact(kMaxClipboardBase64 - 1, 'A');
  exact[exact.size() - 1] = '=';
  exact[exact.size() - 2] = '=';
  auto ok = decodeTerminalClipboardPayload(exact);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kMaxClipboardBytes);
  // Without padding the same length is 16777218 bytes: too large.
  EXPECT_FALSE(decodeTerminalClipboardPayload(std::string(kMaxClipboardBase64 - 1, 'A')));
  // One more character is refused before decoding.
  EXPECT_FALSE(decodeTerminalClipboardPayload(std::string(kMaxClipboardBase64, 'A')));
}

TEST(Osc52Policy, Permission) {
  using P = TerminalClipboardWritePermission;
  struct Case {
    std::string option;
    bool canAsk, clipboard;
    P want;
  } cases[] = {
      {"Y", false, true, P::allowed},     {"Y", true, false, P::denied},  {"", true, true, P::unconfigured},
      {"", false, true, P::denied},       {"N", true, true, P::denied},   {"yes", true, true, P::denied},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminalClipboardWritePermission(c.option, c.canAsk, c.clipboard), c.want) << c.option << c.canAsk;
}

TEST(TerminalInput, ModifiersAndPaste) {
  const std::string esc = "\x1b";
  struct Case {
    std::string text;
    bool alt, ctrl;
    TerminalInputSource source;
    bool bracketed;
    std::string want;
  } cases[] = {
      {"c", false, true, TerminalInputSource::keyboard, false, "\x03"},
      {"C", false, true, TerminalInputSource::keyboard, false, "\x03"},
      {"x", true, true, TerminalInputSource::keyboard, false, esc + "\x18"},
      {"\xC3\xA9", true, false, TerminalInputSource::keyboard, false, esc + "\xC3\xA9"},
      {"\xC3\xA9", false, true, TerminalInputSource::keyboard, false, "\xC3\xA9"},
      {"\xC3\xA9", true, true, TerminalInputSource::keyboard, false, esc + "\xC3\xA9"},
      {" ", false, true, TerminalInputSource::keyboard, false, std::string(1, '\0')},
      {"[", false, true, TerminalInputSource::keyboard, false, "\x1b"},
      {"/", false, true, TerminalInputSource::keyboard, false, "\x1f"},
      {"ab", true, true, TerminalInputSource::keyboard, false, "ab"},
      {"\t", true, true, TerminalInputSource::keyboard, false, "\t"},
      {"\x7f", true, true, TerminalInputSource::keyboard, false, "\x7f"},
      {"e\xCC\x81", true, false, TerminalInputSource::keyboard, false, esc + "e\xCC\x81"},  // e + combining accent
      {"e\xCC\x81", false, true, TerminalInputSource::keyboard, false, "e\xCC\x81"},
      {"paste", true, true, TerminalInputSource::paste, false, "paste"},
      {"paste", false, false, TerminalInputSource::paste, true, esc + "[200~paste" + esc + "[201~"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepareTerminalInputPayload(c.text, c.alt, c.bracketed, c.ctrl, c.source), c.want) << c.text;

  using K = TerminalKeyEventKind;
  EXPECT_TRUE(shouldHandleTerminalPasteShortcut(false, true, K::down, 'V', false, true, true));
  EXPECT_TRUE(shouldHandleTerminalPasteShortcut(false, true, K::repeat, 'v', false, true, true));
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, true, K::down, 'v', false, true, false));  // Ctrl+V
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(true, true, K::down, 'v', false, true, true));   // with Alt
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, true, K::up, 'v', false, true, true));
  EXPECT_FALSE(shouldHandleTerminalPasteShortcut(false, true, K::down, 'v', false, false, true));  // not enabled
}

TEST(TerminalInput, MouseReports) {
  using M = TerminalMouseReportMode;
  const std::string esc = "\x1b";
  auto chars = [](std::initializer_list<int> cs) {
    std::string s;
    for (int c : cs) s.push_back(static_cast<char>(c));
    return s;
  };
  struct Case {
    M mode;
    int code, col, row;
    bool release;
    std::string want;
  } cases[] = {
      {M::sgr, kMouseShift, 9, 4, false, esc + "[<4;10;5M"},
      {M::sgr, kMouseShift + kMouseMotion, 10, 4, false, esc + "[<36;11;5M"},
      {M::sgr, kMouseShift, 10, 4, true, esc + "[<4;11;5m"},
      {M::normal, 0, 9, 4, false, esc + "[M" + chars({32, 42, 37})},
      {M::normal, 0, 10, 4, true, esc + "[M" + chars({35, 43, 37})},
      {M::normal, 0, 223, 0, false, esc + "[M" + chars({32, 0, 33})},
      {M::utf8, 0, 223, 0, false, esc + "[M" + chars({32}) + "\xC4\x80" + chars({33})},  // 224 + 32 = U+0100
      {M::utf8, 0, 2015, 0, false, esc + "[M" + chars({32, 0, 33})},
      {M::urxvt, kMouseControl, 1, 2, true, esc + "[51;2;3M"},
      {M::sgr, kMouseWheelUp, 2, 6, false, esc + "[<64;3;7M"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeTerminalMouseReport(c.mode, c.code, c.col, c.row, c.release), c.want)
        << static_cast<int>(c.mode) << " " << c.code << " " << c.col;
}

TEST(TerminalTabKeys, ParseAtTheLastUnderscore) {
  auto k = parseTerminalTabKey(terminalTabKey("a_b", 3));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->peerId, "a_b");
  EXPECT_EQ(k->terminalId, 3);
  for (const char* bad : {"abc", "_3", "peer_", "peer_x", "peer_3x", "peer_99999999999"})
    EXPECT_FALSE(parseTerminalTabKey(bad)) << bad;
}

TEST(TerminalTabRules, RestoreOrderIdsAndPersistence) {
  // One tab shows terminal 2; the peer keeps 5, 2, 2 and 3.
  EXPECT_EQ(terminalIdsToRestore({2}, {5, 2, 2, 3}), (std::vector<int>{3, 5}));
  EXPECT_TRUE(terminalIdsToRestore({1, 2}, {2, 1}).empty());
  // With the counter at 3: restoring 3 then 5 leaves it at 6; a new tab
  // then takes 6; an old id below the counter leaves it.
  auto [a, n1] = takeTerminalId(3, 3);
  auto [b, n2] = takeTerminalId(5, n1);
  auto [c, n3] = takeTerminalId(std::nullopt, n2);
  auto [d, n4] = takeTerminalId(1, n3);
  EXPECT_EQ((std::vector<int>{a, b, c, d, n4}), (std::vector<int>{3, 5, 6, 1, 7}));
  struct Case {
    bool persistent, persistAll;
    int tabs;
    bool closes;
  } cases[] = {
      {false, false, 1, true}, {false, true, 3, true},  // without persistence every close ends the shell
      {true, false, 2, true},                            // one of several tabs
      {true, false, 1, false},                           // the peer's last tab
      {true, true, 3, false},                            // window close
  };
  for (const auto& k : cases)
    EXPECT_EQ(closesRemoteTerminal(k.persistent, k.persistAll, k.tabs), k.closes)
        << k.persistent << k.persistAll << k.tabs;
}

TEST(TerminalPaddingTest, WholeRowsAndTheRestSplit) {
  EXPECT_EQ(terminalPadding(500, 16.0), (TerminalPadding{12, 2, 12, 2}));
  EXPECT_EQ(terminalPadding(510, 16.0), (TerminalPadding{12, 7, 12, 7}));
  EXPECT_EQ(terminalPadding(500, std::nullopt), TerminalPadding{});
  EXPECT_EQ(terminalPadding(10, 16.0), TerminalPadding{});
  EXPECT_EQ(terminalPadding(500, 0.0), TerminalPadding{});
  EXPECT_EQ(terminalPadding(-1, 16.0), TerminalPadding{});
}

TEST(TerminalClipboardNotice, OneNoticeTheNewestTextAndBusyDrops) {
  TerminalClipboardNoticeCoordinator c;
  const TerminalTabSource src{"p", "p_1", 1}, other{"p", "p_2", 2};
  auto yes = [](const TerminalTabSource&) { return true; };
  auto shown = c.recordBlocked(yes, "", src, "one");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->needsPermission);
  EXPECT_FALSE(c.recordBlocked(yes, "", src, "two"));
  // A later write keeps the notice's mode even with the option set meanwhile.
  EXPECT_FALSE(c.recordBlocked(yes, "Y", other, "three"));
  ASSERT_TRUE(c.current());
  EXPECT_EQ(c.current()->text, "three");
  EXPECT_TRUE(c.current()->needsPermission);
  EXPECT_FALSE(c.currentForSource(src));
  EXPECT_TRUE(c.currentForSource(other));

  auto claimed = c.claimCurrentAction();
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(c.claimCurrentAction());           // a second click while busy
  EXPECT_FALSE(c.recordBlocked(yes, "", src, "x"));  // dropped while busy
  EXPECT_EQ(c.current()->text, "three");
  c.releaseAction();
  EXPECT_TRUE(c.actionsEnabled());
  EXPECT_TRUE(c.beginClose());
  c.clear();
  EXPECT_FALSE(c.showing());
  // Refused sources and a declined option show nothing.
  EXPECT_FALSE(c.recordBlocked([](const TerminalTabSource&) { return false; }, "", src, "x"));
  EXPECT_FALSE(c.recordBlocked(yes, "N", src, "x"));
  auto plain = c.recordBlocked(yes, "Y", src, "y");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->needsPermission);
}

TEST(TerminalClipboardNotice, EnableWritesTheClipboardBeforeStoringTheChoice) {
  ManualScheduler sched;
  std::vector<std::string> order;
  auto writer = [&](const std::string& t) {
    order.push_back("write " + t);
    return true;
  };
  auto enable = [&]() -> Task<void> {
    order.push_back("store Y");
    return Task<void>::ready({});
  };
  bool result = false;
  completeTerminalClipboardWrite([] { return true; }, "text", writer, enable).then([&](const Result<bool>& r) {
    result = r && *r;
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(order, (std::vector<std::string>{"write text", "store Y"}));
  // A source that cannot be written for, or a failed write, stores nothing.
  order.clear();
  completeTerminalClipboardWrite([] { return false; }, "t", writer, enable).then([&](const Result<bool>& r) {
    result = r && *r;
  });
  EXPECT_FALSE(result);
  completeTerminalClipboardWrite([] { return true; }, "t", [](const std::string&) { return false; }, enable)
      .then([&](const Result<bool>& r) { result = r && *r; });
  EXPECT_FALSE(result);
  EXPECT_TRUE(order.empty());
}

}  // namespace
