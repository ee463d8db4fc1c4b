// The names both desktop backends offer and read clipboard contents under:
// text per desktop (UTF-8 and Latin-1 on X11), the first claim of a name,
// and what a reader makes of what it chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "clipboard/type_names.h"

using namespace clipboard;
namespace tn = clipboard::type_names;
using Kind = LocalClipboardFormat::Kind;

namespace {
using Named = std::vector<std::pair<std::string, tn::SharedBytes>>;
Named offer(std::vector<ClipboardData> entries, tn::Desktop desktop) {
  return tn::offer(std::make_shared<const std::vector<ClipboardData>>(std::move(entries)), desktop);
}
std::map<std::string, std::string> as_map(const Named& named) {
  std::map<std::string, std::string> out;
  for (const auto& [name, b] : named) out[name] = std::string(b->begin(), b->end());
  return out;
}
std::vector<std::string> names_of(const Named& named) {
  std::vector<std::string> out;
  for (const auto& [name, b] : named) out.push_back(name);
  return out;
}
}  // namespace

TEST(ClipboardTypeNames, TextNamesPerDesktopAndTheFirstClaimKeepsAName) {
  const std::string latin = "caf\xc3\xa9";  // "café": fits Latin-1
  const std::string euro = "\xe2\x82\xac";  // "€": does not
  // X11: UTF-8 under its UTF-8 names, Latin-1 under the others, UTF8_STRING first.
  auto x11 = offer({Text{latin}}, tn::Desktop::X11);
  EXPECT_EQ(names_of(x11),
            (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}));
  EXPECT_EQ(as_map(x11)["UTF8_STRING"], latin);
  EXPECT_EQ(as_map(x11)["STRING"], "caf\xe9");
  EXPECT_EQ(as_map(x11)["text/plain"], "caf\xe9");
  EXPECT_EQ(names_of(offer({Text{euro}}, tn::Desktop::X11)),
            (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8"}));
  // Wayland: UTF-8 under every text name, the MIME name first.
  auto wl = offer({Text{euro}}, tn::Desktop::Wayland);
  EXPECT_EQ(names_of(wl).front(), "text/plain;charset=utf-8");
  EXPECT_EQ(wl.size(), 5u);
  for (const auto& [name, b] : as_map(wl)) EXPECT_EQ(b, euro) << name;
  // The names of one content share its buffer (a large text is held once):
  // on Wayland all of them, on X11 the Latin-1 names too when the text is
  // ASCII.
  for (const auto& [name, b] : wl) EXPECT_EQ(b.get(), wl.front().second.get()) << name;
  auto ascii = offer({Text{"plain"}, Rtf{"{\\rtf1}"}}, tn::Desktop::X11);
  ASSERT_EQ(ascii.size(), 7u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(ascii[i].second.get(), ascii[0].second.get()) << ascii[i].first;
  EXPECT_EQ(ascii[6].second.get(), ascii[5].second.get());
  EXPECT_NE(as_map(x11)["STRING"], as_map(x11)["UTF8_STRING"]);

  // A name goes to the first entry that claims it; unnamed specials offer nothing.
  auto claimed = offer({Special{"text/html", {'A'}}, Html{"B"}, Special{"", {'C'}}, Rtf{"R"}}, tn::Desktop::X11);
  EXPECT_EQ(names_of(claimed), (std::vector<std::string>{"text/html", "text/rtf", "application/rtf"}));
  EXPECT_EQ(as_map(claimed)["text/html"], "A");
}

TEST(ClipboardTypeNames, WhatIsOfferedReadsBackOnBothDesktops) {
  const std::vector<ClipboardData> entries{Text{"caf\xc3\xa9"}, Html{"<b>x</b>"}, Rtf{"{\\rtf1}"},
                                           Image{ImagePng{{0x89, 'P', 'N', 'G'}}}, Special{"app/own", {1, 2}},
                                           FileUrl{{"/tmp/a b", "/tmp/c"}}};
  const std::vector<LocalClipboardFormat> formats{{Kind::Text, ""},     {Kind::Html, ""},
                                                  {Kind::Rtf, ""},      {Kind::ImagePng, ""},
                                                  {Kind::Special, "app/own"}, {Kind::FileUrl, ""}};
  for (auto desktop : {tn::Desktop::X11, tn::Desktop::Wayland}) {
    auto named = offer(entries, desktop);
    for (std::size_t i = 0; i < formats.size(); ++i) {
      // A reader that finds every name offered takes the preferred one.
      auto all = [&](const std::string& n) {
        return std::any_of(named.begin(), named.end(), [&](const auto& p) { return p.first == n; });
      };
      auto name = tn::choose(formats[i], desktop, all);
      ASSERT_TRUE(name) << i;
      auto it = std::find_if(named.begin(), named.end(), [&](const auto& p) { return p.first == *name; });
      EXPECT_EQ(tn::to_data(formats[i], *name, Bytes(it->second->begin(), it->second->end())), entries[i]) << i << " " << *name;
    }
  }
}

TEST(ClipboardTypeNames, ReadersFallBackAndConvert) {
  auto only = [](std::vector<std::string> offered) {
    return [offered](const std::string& n) { return std::find(offered.begin(), offered.end(), n) != offered.end(); };
  };
  // Text offered only as STRING is Latin-1 and comes back as UTF-8.
  auto text = tn::choose({Kind::Text, ""}, tn::Desktop::Wayland, only({"TEXT", "STRING"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "STRING");
  EXPECT_EQ(tn::to_data({Kind::Text, ""}, *text, {'c', 'a', 'f', 0xe9}), ClipboardData(Text{"caf\xc3\xa9"}));
  // A file list offered only the GNOME way: its "copy" line is not a path.
  auto files = tn::choose({Kind::FileUrl, ""}, tn::Desktop::X11, only({tn::kGnomeFiles}));
  ASSERT_TRUE(files);
  const std::string gnome = "copy\nfile:///tmp/x";
  EXPECT_EQ(tn::to_data({Kind::FileUrl, ""}, *files, Bytes(gnome.begin(), gnome.end())),
            ClipboardData(FileUrl{{"/tmp/x"}}));
  // Nothing fits: no name; RGBA and unnamed specials are never read by name.
  EXPECT_FALSE(tn::choose({Kind::Html, ""}, tn::Desktop::X11, only({"text/rtf"})));
  EXPECT_FALSE(tn::choose({Kind::ImageRgba, ""}, tn::Desktop::X11, only({"image/png"})));
  EXPECT_FALSE(tn::choose({Kind::Special, ""}, tn::Desktop::X11, only({""})));
}
