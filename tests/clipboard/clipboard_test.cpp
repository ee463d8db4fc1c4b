// Reading and writing the desktop clipboard through the clipboard module:
// echo suppression by the owner marker on a real X server, and the busy
// retries (against a scripted backend: a real owner cannot be made busy a
// set number of times).
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "x11_env.h"

using namespace clipboard;
using Kind = LocalClipboardFormat::Kind;
using namespace std::chrono_literals;

namespace {

class ClipboardModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cliptest::XEnv::ok()) GTEST_SKIP() << "no Xvfb";
    auto c = ClipboardContext::create();
    ASSERT_TRUE(c) << c.error();
    reader_.emplace(std::move(*c));
  }
  std::optional<ClipboardContext> reader_;
};

// Scripted backend: answers "busy" a given number of times, then the
// entries.
struct ScriptedAccess : ClipboardAccess {
  int busy_left = 0;
  int calls = 0;
  vexo_common::Result<std::vector<std::optional<ClipboardData>>> get(
      const std::vector<LocalClipboardFormat>& formats) override {
    ++calls;
    if (busy_left-- > 0) return vexo_common::Err(vexo_common::ErrorKind::WouldBlock, "busy");
    std::vector<std::optional<ClipboardData>> out(formats.size());
    out[0] = Text{"t"};
    return out;
  }
  vexo_common::Status set(std::vector<ClipboardData>, Selection) override { return {}; }
};

}  // namespace

TEST_F(ClipboardModule, WhatWasWrittenForThePeerIsNotOfferedBack) {
  for (auto side : {ClipboardSide::Host, ClipboardSide::Client}) {
    SCOPED_TRACE(side_name(side));
    set_clipboard({Text{"from the peer"}, Html{"<p>peer</p>"}}, side);
    auto suppressed = read_clipboard_entries(*reader_, CONTENT_FORMATS(), false);
    ASSERT_TRUE(suppressed) << suppressed.error();
    EXPECT_TRUE(suppressed->empty());
    EXPECT_FALSE(get_clipboard_msg(reader_, false));
    // The initial sync offers it all the same, without the marker.
    auto all = read_clipboard_entries(*reader_, CONTENT_FORMATS(), true);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<ClipboardData>{Text{"from the peer"}, Html{"<p>peer</p>"}}));
    auto msg = get_clipboard_msg(reader_, true);
    ASSERT_TRUE(msg && msg->has_multi_clipboards());
    EXPECT_EQ(msg->multi_clipboards().clipboards_size(), 2);
  }
  // A copy by another program is offered.
  cliptest::xclip_copy("UTF8_STRING", "typed here");
  auto msg = get_clipboard_msg(reader_, false);
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->multi_clipboards().clipboards_size(), 1);
  EXPECT_EQ(msg->multi_clipboards().clipboards(0).content(), "typed here");
}

TEST_F(ClipboardModule, EmptyTextAndFilesGiveNoContentMessage) {
  cliptest::xclip_copy("UTF8_STRING", "");
  EXPECT_FALSE(get_clipboard_msg(reader_, false));
  cliptest::xclip_copy("text/uri-list", "file:///tmp/one\r\nfile:///tmp/two\r\n");
  EXPECT_FALSE(get_clipboard_msg(reader_, false));
  auto files = get_clipboard_file_urls(reader_);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"/tmp/one", "/tmp/two"}));
  cliptest::xclip_copy("text/uri-list", "# nothing\r\n");
  EXPECT_FALSE(get_clipboard_file_urls(reader_)) << "an empty list is no list";
  // Paths this system wrote for the peer are not offered back.
  set_clipboard({FileUrl{{"/tmp/mounted/a"}}}, ClipboardSide::Client);
  EXPECT_FALSE(get_clipboard_file_urls(reader_));
}

TEST_F(ClipboardModule, ReceivedEntriesAreWrittenOnTheirOwnThread) {
  jqb::Clipboard bad, good;
  bad.set_format(jqb::Text);
  bad.set_content("\xff");
  good.set_format(jqb::Html);
  good.set_content("<u>u</u>");
  update_clipboard({bad, good}, ClipboardSide::Client);
  ASSERT_TRUE(testsupport::wait_until([] {
    return cliptest::xclip({"-selection", "clipboard", "-o", "-t", "text/html"}).out == "<u>u</u>";
  }));
}

TEST(ClipboardRetries, BusyClipboardIsAskedThreeTimes33MsApart) {
  auto clock = std::make_shared<vexo_common::ManualClock>();
  CLIPBOARD_CLOCK().set(clock);
  auto* scripted = new ScriptedAccess();
  std::unique_ptr<ClipboardAccess> owned(scripted);
  ACCESS_FACTORY().set([&]() -> vexo_common::Result<std::unique_ptr<ClipboardAccess>> { return std::move(owned); });
  auto ctx = ClipboardContext::create();
  ASSERT_TRUE(ctx);
  struct Case {
    int busy;
    bool ok;
    int calls;
    std::size_t sleeps;
  };
  for (const Case& c : {Case{0, true, 1, 0}, Case{1, true, 2, 1}, Case{3, false, 3, 3}}) {
    SCOPED_TRACE(c.busy);
    scripted->busy_left = c.busy;
    scripted->calls = 0;
    const auto before = clock->sleeps().size();
    auto r = get_formats_with_retry(*ctx, {{Kind::Text, {}}});
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(scripted->calls, c.calls);
    EXPECT_EQ(clock->sleeps().size() - before, c.sleeps);
    for (auto i = before; i < clock->sleeps().size(); ++i) EXPECT_EQ(clock->sleeps()[i], 33ms);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Failed to get clipboard formats, clipboard is occupied, 3 retries failed");
    }
  }
  // Creation that keeps failing tries five times, 300 ms of pauses in all.
  ACCESS_FACTORY().set([] { return vexo_common::Result<std::unique_ptr<ClipboardAccess>>(vexo_common::Err("no")); });
  const auto before = clock->now();
  EXPECT_FALSE(ClipboardContext::create());
  EXPECT_EQ(clock->now() - before, 300ms);
  ACCESS_FACTORY().set({});
  CLIPBOARD_CLOCK().set({});
}

TEST_F(ClipboardModule, ACopyAfterOurOwnWritesIsSeenAndOffered) {
  namespace listener = clipboard::clipboard_listener;
  listener::set_source_for_tests({});
  auto events = std::make_shared<listener::EventChannel>();
  ASSERT_TRUE(listener::subscribe("reader", events));
  // The first write races the listener's first arming, as on a host whose
  // peer sends its clipboard at login.
  set_clipboard({Text{"peer zero"}}, ClipboardSide::Host);
  ASSERT_TRUE((*listener::ready_receiver())->wait(5000ms));
  auto changed_within = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (auto e = events->receive_for(*vexo_common::system_clock(), 20ms);
          e && std::holds_alternative<listener::Changed>(*e))
        return true;
    return false;
  };
  set_clipboard({Text{"peer one"}}, ClipboardSide::Host);
  EXPECT_TRUE(changed_within(1500ms));
  EXPECT_FALSE(get_clipboard_msg(reader_, false));
  // A copy right after our own write (inside the listener's pause) is not
  // lost: the change is reported after it.
  set_clipboard({Text{"peer two"}}, ClipboardSide::Host);
  cliptest::xclip_copy("UTF8_STRING", "local copy");
  EXPECT_TRUE(changed_within(2000ms));
  auto msg = get_clipboard_msg(reader_, false);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->multi_clipboards().clipboards(0).content(), "local copy");
  listener::unsubscribe("reader");
}

TEST_F(ClipboardModule, EmptyingPastedFilesReplacesOnlyPathsUnderTheMount) {
  const std::string mount = "/run/user/0/NorValis/cliprdr-client";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool replaced;
  };
  for (const Case& c : {Case{"one path under the mount among others", {"/home/a", mount + "/b"}, true},
                        Case{"files copied here", {"/home/a"}, false}}) {
    SCOPED_TRACE(c.name);
    cliptest::xclip_copy("text/uri-list", x11::paths_to_uri_list(c.paths));
    ASSERT_TRUE(empty_clipboard_files(ClipboardSide::Client, mount));
    auto all = read_clipboard_entries(*reader_, {{Kind::FileUrl, {}}, {Kind::Special, OWNER_MARKER_NAME}}, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->empty(), c.replaced) << "the files are gone from the clipboard";
    if (c.replaced) {
      auto marked = read_clipboard_entries(*reader_, CONTENT_FORMATS(), false);
      EXPECT_TRUE(marked && marked->empty()) << "the replacement carries the marker";
    }
  }
  // On KDE (its daemon runs) under X11 the replacement is a text of its own.
  {
    testsupport::TempDir bin;
    std::filesystem::copy_file("/bin/sleep", bin / "kded5");
    testsupport::Child kded({(bin / "kded5").string(), "60"});
    testsupport::ScopedEnv forced_x11("NORVALIS_FORCED_DISPLAY_SERVER", "x11");
    cliptest::xclip_copy("text/uri-list", x11::paths_to_uri_list({mount + "/b"}));
    ASSERT_TRUE(empty_clipboard_files(ClipboardSide::Client, mount));
    EXPECT_EQ(cliptest::xclip({"-selection", "clipboard", "-o"}).out, KDE_FILE_CLIPBOARD_PLACEHOLDER);
    auto marked = read_clipboard_entries(*reader_, CONTENT_FORMATS(), false);
    EXPECT_TRUE(marked && marked->empty()) << "the placeholder carries the marker";
  }
  // Text alone is left as it is.
  cliptest::xclip_copy("UTF8_STRING", "just text");
  ASSERT_TRUE(empty_clipboard_files(ClipboardSide::Client, mount));
  EXPECT_EQ(cliptest::xclip({"-selection", "clipboard", "-o"}).out, "just text");
}
