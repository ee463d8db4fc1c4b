// The XCB clipboard backend against real X11 programs on Xvfb: xclip, and a
// small owner program with many targets.
#include <gtest/gtest.h>
#include <signal.h>

#include "clipboard/access.h"
#include "clipboard/clipboard.h"
#include "x11_env.h"

using namespace clipboard;
using Kind = LocalClipboardFormat::Kind;
using namespace std::chrono_literals;

namespace {

// Checks the backend from both ends: content goes in through set and xclip reads it, or another
// program owns the selection and get reads it. get answers with one slot for each asked kind, in
// the asked order, and a slot stays empty when the owner offers nothing for it. The X11Access
// tests share one CLIPBOARD selection, so each puts its own content there before reading. A failed
// open is reported here and yields null, so callers assert on the pointer before using it.
std::unique_ptr<ClipboardAccess> open_access() {
  auto a = x11::open();
  EXPECT_TRUE(a) << a.error();
  return a ? std::move(*a) : nullptr;
}

// A PNG with noise in it, so that it does not shrink much.
Bytes noisy_png(std::uint32_t w, std::uint32_t h) {
  ImageRgba img{w, h, Bytes(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t x = 12345;
  for (auto& b : img.pixels) {
    // The unsigned product wraps modulo 2^32, and the fixed seed makes the same picture on every
    // run.
    x = x * 1103515245 + 12345;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return encode_png(img);
}

class X11Access : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cliptest::XEnv::ok()) GTEST_SKIP() << "no Xvfb";
  }
};

}  // namespace

TEST_F(X11Access, WhatWeWriteOtherProgramsReadInEveryFormat) {
  auto a = open_access();
  ASSERT_TRUE(a);
  const Bytes png = noisy_png(8, 8);
  // The one Text entry answers two targets below: UTF8_STRING with its UTF-8 bytes and STRING with
  // é as the single byte E9.
  std::vector<ClipboardData> entries{Text{"héllo wörld"}, Html{"<b>bold</b>"}, Rtf{"{\\rtf1 x}"},
                                     Image{ImagePng{png}}, Image{ImageSvg{"<svg/>"}}, owner_marker(ClipboardSide::Host)};
  ASSERT_TRUE(a->set(entries, Selection::Clipboard));
  struct Case {
    const char* target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING", "héllo wörld"},
      {"STRING", "h\xe9llo w\xf6rld"},  // Latin-1 for the old target
      {"text/html", "<b>bold</b>"},
      {"text/rtf", "{\\rtf1 x}"},
      {"image/png", std::string(png.begin(), png.end())},
      {"image/svg+xml", "<svg/>"},
      {OWNER_MARKER_NAME, "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = cliptest::xclip({"-selection", "clipboard", "-o", "-t", c.target});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  auto t = cliptest::xclip({"-selection", "clipboard", "-o", "-t", "TARGETS"});
  EXPECT_NE(t.out.find("TARGETS"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("text/html"), std::string::npos) << t.out;
}

TEST_F(X11Access, ReadsEveryKindAnOwnerOffersInTheAskedOrder) {
  testsupport::TempDir dir("nv-clip-owner");
  const Bytes png = noisy_png(4, 4);
  testsupport::write_file(dir.path() / "t", "plain text");
  testsupport::write_file(dir.path() / "h", "<i>it</i>");
  testsupport::write_file(dir.path() / "p", std::string(png.begin(), png.end()));
  testsupport::write_file(dir.path() / "x", "<xml/>");
  // Two of the four lines give paths: the comment and the http line drop out, %20 becomes a space
  // and the localhost host is removed.
  testsupport::write_file(dir.path() / "u", "# comment\r\nfile:///tmp/a%20b\r\nfile://localhost/c\r\nhttp://x/y\r\n");
  testsupport::ProcessOptions o;
  o.env["DISPLAY"] = cliptest::XEnv::display();
  testsupport::Child owner({cliptest::clip_owner_path(), "UTF8_STRING=" + (dir.path() / "t").string(),
                            "text/html=" + (dir.path() / "h").string(), "image/png=" + (dir.path() / "p").string(),
                            "XML Spreadsheet=" + (dir.path() / "x").string(),
                            "text/uri-list=" + (dir.path() / "u").string()},
                           o);
  // Reading before the owner has taken the selection might find nothing or an earlier test's
  // content, so its "owned" line is awaited first.
  ASSERT_TRUE(testsupport::wait_until([&] { return owner.stdout_so_far().find("owned") != std::string::npos; }));
  auto a = open_access();
  ASSERT_TRUE(a);
  auto r = a->get(CONTENT_FORMATS());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), CONTENT_FORMATS().size());
  const auto& v = *r;
  EXPECT_EQ(v[0], ClipboardData(Text{"plain text"}));
  EXPECT_EQ(v[1], ClipboardData(Html{"<i>it</i>"}));
  EXPECT_FALSE(v[2]) << "no RTF offered";
  EXPECT_FALSE(v[3]) << "X11 carries no raw RGBA";
  EXPECT_EQ(v[4], ClipboardData(Image{ImagePng{png}}));
  EXPECT_FALSE(v[5]);
  EXPECT_EQ(v[6], ClipboardData(FileUrl{{"/tmp/a b", "/c"}}));
  EXPECT_EQ(v[7], ClipboardData(Special{"XML Spreadsheet", Bytes{'<', 'x', 'm', 'l', '/', '>'}}));
  EXPECT_FALSE(v[8]) << "no marker: another program wrote this";

  // An owner that stops answering makes the clipboard busy, not empty.
  owner.signal(SIGSTOP);
  // A stopped process keeps its X connection and so stays the owner, but answers no request.
  // SIGCONT follows before the result is checked.
  auto busy = a->get({{Kind::Text, {}}});
  owner.signal(SIGCONT);
  EXPECT_TRUE(busy.is(vexo_common::ErrorKind::WouldBlock)) << busy.error();
}

TEST_F(X11Access, LargeContentGoesInIncrStepsBothWays) {
  const Bytes png = noisy_png(700, 500);  // well over one step
  // 700 x 500 pixels are 1,400,000 raw bytes; were the PNG to shrink well below 1 MiB, the test
  // might pass without any INCR transfer.
  ASSERT_GT(png.size(), 1024u * 1024);
  auto a = open_access();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->set({Image{ImagePng{png}}}, Selection::Clipboard));
  auto out = cliptest::xclip({"-selection", "clipboard", "-o", "-t", "image/png"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(out.out == std::string(png.begin(), png.end())) << out.out.size() << " bytes";

  // xclip serves large content in INCR steps as well.
  const std::string text(3 * 1024 * 1024 + 17, 'q');
  cliptest::xclip_copy("UTF8_STRING", text);
  auto r = a->get({{Kind::Text, {}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ(std::get<Text>(*(*r)[0]).text.size(), text.size());
  EXPECT_TRUE(std::get<Text>(*(*r)[0]).text == text);
}

TEST_F(X11Access, RgbaIsServedAsPngAndFileListsAsUris) {
  auto a = open_access();
  ASSERT_TRUE(a);
  ImageRgba img{3, 2, Bytes(24, 0)};
  // The bytes run from 0 to 230 without wrapping, so all 24 differ, and the varied alpha values
  // (30, 70, up to 230) would show a loss from premultiplying.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 10);
  ASSERT_TRUE(a->set({Image{img}, FileUrl{{"/tmp/with space/é", "/x%y"}}}, Selection::Clipboard));
  auto png = cliptest::xclip({"-selection", "clipboard", "-o", "-t", "image/png"});
  auto back = decode_png(Bytes(png.out.begin(), png.out.end()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, img);
  auto uris = cliptest::xclip({"-selection", "clipboard", "-o", "-t", "text/uri-list"});
  // é is escaped as its two UTF-8 bytes, C3 A9, and the percent sign as %25, since a bare one
  // would read as the start of an escape; slashes stay.
  EXPECT_EQ(uris.out, "file:///tmp/with%20space/%C3%A9\r\nfile:///x%25y\r\n");
  auto r = a->get({{Kind::FileUrl, {}}});
  ASSERT_TRUE(r && (*r)[0]);
  EXPECT_EQ(*(*r)[0], ClipboardData(FileUrl{{"/tmp/with space/é", "/x%y"}}));
}

// Letting go of what we serve empties the clipboard; a selection another
// program took meanwhile is left as it is.
TEST_F(X11Access, ReleaseGivesUpOnlyTheContentWeServe) {
  auto a = open_access();
  ASSERT_TRUE(a);
  auto paste = [] { return cliptest::xclip({"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}); };
  ASSERT_TRUE(a->set({Text{"ours"}}, Selection::Clipboard));
  ASSERT_EQ(paste().out, "ours");
  a->release();
  EXPECT_NE(paste().exit_code, 0) << "nothing to paste";
  ASSERT_TRUE(a->set({Text{"ours again"}}, Selection::Clipboard));
  // xclip_copy returns once xclip serves the selection, so the release below comes after ours is
  // already lost.
  cliptest::xclip_copy("UTF8_STRING", "theirs");
  a->release();
  EXPECT_EQ(paste().out, "theirs");
}

TEST(UriList, BadLinesAreSkipped) {
  // Dropped in turn: an escape cut short, one that decodes to a NUL byte, and a URI with no path.
  // A bare newline ends a line as well as CRLF does.
  EXPECT_EQ(x11::uri_list_to_paths("file:///a%2\nfile:///b%00c\nfile://\nfile:///ok\n"),
            std::vector<std::string>{"/ok"});
  EXPECT_EQ(x11::uri_list_to_paths(""), std::vector<std::string>{});
}
