// The clipboard model's peer mapping: what goes out, what a peer's entries
// become (and which of them are refused), and the form older peers get.
#include <gtest/gtest.h>

#include "clipboard/clipboard_data.h"
#include "vexo_common/compress.h"

using namespace clipboard;

namespace {
jqb::Clipboard wire(jqb::ClipboardFormat f, const std::string& content, int w = 0, int h = 0, bool compress = false,
                    std::string special = {}) {
  jqb::Clipboard c;
  c.set_format(f);
  c.set_content(content);
  c.set_width(w);
  c.set_height(h);
  c.set_compress(compress);
  c.set_special_name(std::move(special));
  return c;
}
std::string packed(const std::string& s) {
  auto p = vexo_common::compress::compress({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return std::string(p.begin(), p.end());
}
}  // namespace

TEST(ClipboardWire, OutgoingEntriesCompressOnlyWhenShorterAndNeverPng) {
  const std::string long_text(5000, 'a');
  struct Case {
    const char* name;
    ClipboardData data;
    jqb::ClipboardFormat format;
    bool compressed;
  };
  const Bytes png(4000, 0);  // compresses well, still sent as it is
  const std::vector<Case> cases = {
      {"short text", Text{"hi"}, jqb::Text, false},
      {"long text", Text{long_text}, jqb::Text, true},
      {"html", Html{long_text}, jqb::Html, true},
      {"rtf", Rtf{"{\\rtf1}"}, jqb::Rtf, false},
      {"png", Image{ImagePng{png}}, jqb::ImagePng, false},
      {"svg", Image{ImageSvg{long_text}}, jqb::ImageSvg, true},
      {"rgba", Image{ImageRgba{40, 25, Bytes(4000, 7)}}, jqb::ImageRgba, true},
      {"special", Special{"XML Spreadsheet", Bytes(10, 1)}, jqb::Special, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = to_wire(c.data);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->format(), c.format);
    EXPECT_EQ(w->compress(), c.compressed);
    // Whatever the form, the peer reads back the same entry.
    auto back = clipboard_entries_from_msg({*w});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], c.data);
  }
  auto rgba = to_wire(Image{ImageRgba{40, 25, Bytes(4000, 7)}});
  EXPECT_EQ(rgba->width(), 40);
  EXPECT_EQ(rgba->height(), 25);
  EXPECT_EQ(to_wire(Special{"XML Spreadsheet", {}})->special_name(), "XML Spreadsheet");
  EXPECT_FALSE(to_wire(FileUrl{{"/tmp/a"}})) << "files go by the file clipboard";
}

TEST(ClipboardWire, BadEntriesFromAPeerAreDroppedAndTheRestKept) {
  struct Case {
    const char* name;
    jqb::Clipboard entry;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"text", wire(jqb::Text, "hello"), true},
      {"invalid UTF-8 text", wire(jqb::Text, "a\xff" "b"), false},
      {"overlong UTF-8", wire(jqb::Text, "\xc0\xaf"), false},
      {"surrogate in UTF-8", wire(jqb::Text, "\xed\xa0\x80"), false},
      {"truncated UTF-8", wire(jqb::Html, "<b>\xe2\x82"), false},
      {"invalid UTF-8 rtf", wire(jqb::Rtf, "\xfe"), false},
      {"rgba 2x2 with 16 bytes", wire(jqb::ImageRgba, std::string(16, 'x'), 2, 2), true},
      {"rgba 2x2 with 15 bytes", wire(jqb::ImageRgba, std::string(15, 'x'), 2, 2), false},
      {"rgba of zero width", wire(jqb::ImageRgba, "", 0, 2), false},
      {"rgba of negative size", wire(jqb::ImageRgba, std::string(16, 'x'), -2, -2), false},
      {"rgba whose size overflows 32 bits", wire(jqb::ImageRgba, std::string(16, 'x'), 65536, 65536), false},
      {"unknown format", wire(static_cast<jqb::ClipboardFormat>(7), "x"), false},
      {"compressed text", wire(jqb::Text, packed(std::string(300, 'z')), 0, 0, true), true},
      {"compressed flag on garbage", wire(jqb::Text, "not zstd", 0, 0, true), false},
      {"special", wire(jqb::Special, "\x01\x02", 0, 0, false, "XML Spreadsheet"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad entry travels with a good one: only the bad one goes.
    auto out = clipboard_entries_from_msg({c.entry, wire(jqb::Text, "kept")});
    ASSERT_EQ(out.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(out.back(), ClipboardData(Text{"kept"}));
  }
  // An SVG that is not UTF-8 becomes an empty picture rather than garbage.
  auto svg = clipboard_entries_from_msg({wire(jqb::ImageSvg, "\xff")});
  ASSERT_EQ(svg.size(), 1u);
  EXPECT_EQ(svg[0], ClipboardData(Image{ImageSvg{""}}));
}

TEST(ClipboardWire, OlderPeersGetTheirTextOnly) {
  struct Case {
    const char* version;
    const char* platform;
    bool multi;
  };
  const std::vector<Case> cases = {
      {"1.2.9", "Windows", false}, {"1.3.0", "Linux", true},   {"1.3.0", "", false},
      {"1.4.0", "iOS", false},     {"1.3.2", "Android", false}, {"1.3.3", "Android", true},
      {"", "Linux", false},
  };
  jqb::MultiClipboards with_text, without_text;
  *with_text.add_clipboards() = wire(jqb::Html, "<b>x</b>");
  *with_text.add_clipboards() = wire(jqb::Text, "x");
  *without_text.add_clipboards() = wire(jqb::ImagePng, "png");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.platform);
    EXPECT_EQ(is_support_multi_clipboard(c.version, c.platform), c.multi);
    auto single = clipboard_msg_from_data(c.version, c.platform, with_text);
    if (c.multi) {
      EXPECT_FALSE(single) << "the caller sends the list itself";
    } else {
      ASSERT_TRUE(single && single->has_clipboard());
      EXPECT_EQ(single->clipboard().format(), jqb::Text);
      EXPECT_EQ(single->clipboard().content(), "x");
    }
    EXPECT_FALSE(clipboard_msg_from_data(c.version, c.platform, without_text));
  }
}

TEST(ClipboardWire, OwnerMarkerOfEitherSideMarksContent) {
  for (auto side : {ClipboardSide::Host, ClipboardSide::Client}) {
    std::vector<ClipboardData> e{Text{"a"}};
    add_owner_marker(e, side);
    EXPECT_TRUE(is_marked(e));
    EXPECT_EQ(std::get<Special>(e.back()).content, Bytes{static_cast<std::uint8_t>(static_cast<int>(side) + 1)});
  }
  EXPECT_FALSE(is_marked({Text{"a"}, Special{OWNER_MARKER_NAME, Bytes{4}}})) << "only bits 0 and 1 count";
  EXPECT_FALSE(is_marked({Special{OWNER_MARKER_NAME, {}}}));
  EXPECT_FALSE(is_marked({Special{"org.norvalis.clipowneR", Bytes{1}}}));
}

TEST(ClipboardText, PrefixOfAtMost4096BytesCutsWholeCharactersOnly) {
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  const std::string ascii4095(4095, 'a');
  const std::vector<Case> cases = {
      {"5000 ASCII bytes", std::string(5000, 'x'), std::string(4096, 'x')},
      {"two-byte character cut", ascii4095 + "é", ascii4095},
      {"three-byte character cut after two", std::string(4094, 'a') + "€", std::string(4094, 'a')},
      {"invalid byte early", "ab\xff" + std::string(10, 'c'), std::nullopt},
      {"invalid byte after the limit", std::string(4096, 'a') + "\xff", std::string(4096, 'a')},
      {"empty", "", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = bytes(c.content);
    EXPECT_EQ(utf8_prefix(b, 4096), c.want);
  }
}
