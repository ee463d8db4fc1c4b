// Reading and writing the desktop clipboard through the clipboard module:
// echo suppression by the owner marker on a real X server, and the busy
// retries (against a scripted backend: a real owner cannot be made busy a
// set number of times).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "clipboard/clipboard.h"
#include "clipboard/listener.h"
#include "vexo_common/log.h"
#include "peak_memory.h"
#include "zstd_frames.h"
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
  using ClipboardAccess::set;
  vexo_common::Status set(SharedEntries, Selection) override { return {}; }
  void release() override {}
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

// The host types a text it cannot type key by key through Shift+Insert,
// which some programs (xterm among them) paste from PRIMARY: the text is in
// both selections, with the host's marker.
TEST_F(ClipboardModule, TheHostsTypedTextIsInBothSelections) {
  cliptest::xclip_copy("UTF8_STRING", "older clipboard");
  cliptest::xclip_copy("UTF8_STRING", "older primary", true);
  ASSERT_TRUE(write_host_input_text("typed by the host"));
  for (const char* selection : {"clipboard", "primary"}) {
    SCOPED_TRACE(selection);
    EXPECT_EQ(cliptest::xclip({"-selection", selection, "-o", "-t", "UTF8_STRING"}).out, "typed by the host");
  }
  // Written for the peer's typing, so not offered back to it.
  EXPECT_FALSE(get_clipboard_msg(reader_, false));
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

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A zstd frame of `n` bytes of 'a'; its header declares the size when
// `declared`.
std::string frame_of(std::size_t n, bool declared) { return testsupport::zstd_frame_of({}, 'a', n, declared); }

jqb::Clipboard entry(jqb::ClipboardFormat format, std::string content, bool compressed) {
  jqb::Clipboard c;
  c.set_format(format);
  c.set_compress(compressed);
  c.set_content(std::move(content));
  return c;
}

using testsupport::memory_mib;
void reset_peak() { testsupport::reset_peak_memory(); }

// The peak this process may reach while it decodes one message.
const std::size_t kPeakMib = testsupport::with_sanitizer_heap(600);

}  // namespace

// A small message can expand to gigabytes: one frame at the entry limit,
// frames one after another, entries that each stay under the limit, and a
// large plain text. The host decodes each message once, within one bound
// for all its entries, keeps one copy, and lets it go when another program
// takes the clipboard.
TEST_F(ClipboardModule, ExpandingMessagesStayWithinOneBoundInMemory) {
  std::atomic<int> written{0}, dropped{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("clipboard updated on host")) ++written;
    if (message.starts_with("Clipboard entry dropped")) ++dropped;
  });
  struct Case {
    const char* name;
    std::function<std::vector<jqb::Clipboard>()> message;
    int drops;
  };
  const Case cases[] = {
      {"one 256 MiB frame", [] { return std::vector{entry(jqb::Text, frame_of(256 * MiB, true), true)}; }, 0},
      {"four 64 MiB frames",
       [] {
         std::string frames;
         for (int i = 0; i < 4; ++i) frames += frame_of(64 * MiB, false);
         return std::vector{entry(jqb::Text, frames, true)};
       },
       0},
      {"two 255 MiB entries",
       [] {
         return std::vector{entry(jqb::Text, frame_of(255 * MiB, true), true),
                            entry(jqb::Html, frame_of(255 * MiB, false), true)};
       },
       1},
      {"60 MB of plain text", [] { return std::vector{entry(jqb::Text, std::string(60'000'000, 'p'), false)}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = c.message();
    std::size_t sent = 0;
    for (const auto& e : entries) sent += e.content().size();
    EXPECT_LT(sent, 70 * MiB);
    const int written_before = written, dropped_before = dropped;
    reset_peak();
    update_clipboard(std::move(entries), ClipboardSide::Host);
    ASSERT_TRUE(testsupport::wait_until([&] { return written > written_before; }, std::chrono::seconds(120)));
    EXPECT_EQ(dropped - dropped_before, c.drops);
    EXPECT_LT(memory_mib("VmHWM"), kPeakMib);
    EXPECT_TRUE(testsupport::wait_until([] { return testsupport::kept_mib() < 400; }, std::chrono::seconds(30)))
        << testsupport::kept_mib() << " MiB: one copy of the clipboard is kept";
  }
  // Another program takes the clipboard: what was kept for it goes.
  cliptest::xclip_copy("UTF8_STRING", "small");
  EXPECT_TRUE(testsupport::wait_until([] { return testsupport::kept_mib() < 150; }, std::chrono::seconds(30)))
      << testsupport::kept_mib() << " MiB kept";
  vexo_common::log::set_capture_hook({});
}

// Each message follows one the host still serves: what the peer sent before
// goes before the next is decoded, and a plain text moves from the message
// into the clipboard, so the host holds at most half a content more than the
// content and the message that carries it.
TEST_F(ClipboardModule, TheNextContentIsDecodedWithoutTheLastStillHeld) {
  std::atomic<int> written{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("clipboard updated on host")) ++written;
  });
  constexpr std::size_t kContent = 64 * MiB;
  struct Case {
    const char* name;
    std::function<std::vector<jqb::Clipboard>()> message;
  };
  const Case cases[] = {
      {"one frame", [] { return std::vector{entry(jqb::Text, frame_of(kContent, true), true)}; }},
      {"four frames of undeclared size",
       [] {
         std::string frames;
         for (int i = 0; i < 4; ++i) frames += frame_of(kContent / 4, false);
         return std::vector{entry(jqb::Text, frames, true)};
       }},
      {"an entry past what the first left",
       [] {
         return std::vector{entry(jqb::Text, frame_of(kContent, true), true),
                            entry(jqb::Html, frame_of(MAX_CLIPBOARD_MESSAGE_BYTES, true), true)};
       }},
      {"plain text", [] { return std::vector{entry(jqb::Text, std::string(kContent, 'p'), false)}; }},
  };
  auto write = [&](std::vector<jqb::Clipboard> entries) {
    const int before = written;
    update_clipboard(std::move(entries), ClipboardSide::Host);
    return testsupport::wait_until([&] { return written > before; }, std::chrono::seconds(120));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This process's own size, the clipboard taken by another program.
    cliptest::xclip_copy("UTF8_STRING", "small");
    ASSERT_TRUE(testsupport::wait_until([] { return testsupport::kept_mib() < testsupport::with_sanitizer_heap(150); },
                                        std::chrono::seconds(30)));
    const std::size_t start = memory_mib("VmRSS");
    ASSERT_TRUE(write(c.message()));
    // The message as it arrived comes on top: a plain text is its own size.
    auto next = c.message();
    std::size_t sent = 0;
    for (const auto& e : next) sent += e.content().size();
    reset_peak();
    ASSERT_TRUE(write(std::move(next)));
    const std::size_t peak = memory_mib("VmHWM") - start;
    EXPECT_LE(peak, testsupport::with_sanitizer_heap((kContent * 3 / 2 + sent) / MiB))
        << peak << " MiB at the peak for " << kContent / MiB << " MiB of content and " << sent / MiB
        << " MiB sent";
  }
  vexo_common::log::set_capture_hook({});
}

// A peer sending messages faster than they decode: the host decodes one at a
// time and keeps only the latest waiting.
TEST_F(ClipboardModule, AFloodOfExpandingMessagesIsDecodedOneAtATime) {
  std::atomic<int> written{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("clipboard updated on host")) ++written;
  });
  const std::string bomb = frame_of(200 * MiB, true);
  reset_peak();
  for (int i = 0; i < 40; ++i) update_clipboard({entry(jqb::Text, bomb, true)}, ClipboardSide::Host);
  // The last one is written in the end.
  update_clipboard({entry(jqb::Text, "the last", false)}, ClipboardSide::Host);
  ASSERT_TRUE(testsupport::wait_until(
      [] { return cliptest::xclip({"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).out == "the last"; },
      std::chrono::seconds(120)));
  EXPECT_LT(written.load(), 41) << "waiting messages are replaced by later ones";
  EXPECT_LT(memory_mib("VmHWM"), kPeakMib);
  vexo_common::log::set_capture_hook({});
}

// What a peer sent is written and then, as for any change, read by the
// host's own clipboard loop: the loop finds it marked without reading the
// content, so the host holds one decoded copy beside the compressed message,
// also when the message holds more than its bound lets through.
TEST_F(ClipboardModule, WrittenContentIsNotCopiedAgainByTheReaderThatSeesIt) {
  std::atomic<int> written{0};
  vexo_common::log::set_capture_hook([&](vexo_common::log::Level, std::string_view, std::string_view message) {
    if (message.starts_with("clipboard updated on host")) ++written;
  });
  struct Case {
    const char* name;
    int entries;
    std::size_t each;
  };
  const std::string one = frame_of(256 * MiB, true), part = frame_of(255 * MiB, true);
  for (const Case& c : {Case{"one 256 MiB entry", 1, 256 * MiB}, Case{"8 x 255 MiB entries", 8, 255 * MiB}}) {
    SCOPED_TRACE(c.name);
    std::vector<jqb::Clipboard> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back(entry(i % 2 ? jqb::Html : jqb::Text, c.entries == 1 ? one : part, true));
    // Back to this process's own size first: the last case's copy goes.
    cliptest::xclip_copy("UTF8_STRING", "small");
    ASSERT_TRUE(testsupport::wait_until([] { return memory_mib("VmRSS") < testsupport::with_sanitizer_heap(150); },
                                        std::chrono::seconds(30)));
    const std::size_t start = memory_mib("VmRSS");
    const int before = written;
    reset_peak();
    update_clipboard(std::move(entries), ClipboardSide::Host);
    ASSERT_TRUE(testsupport::wait_until([&] { return written > before; }, std::chrono::seconds(120)));
    EXPECT_FALSE(get_clipboard_msg(reader_, false));
    const std::size_t bound = MAX_CLIPBOARD_MESSAGE_BYTES / MiB;
    EXPECT_LT(memory_mib("VmHWM") - start, testsupport::with_sanitizer_heap(bound * 3 / 2));
  }
  vexo_common::log::set_capture_hook({});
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
  ASSERT_TRUE((*listener::ready_receiver())->ready_for(*vexo_common::system_clock(), 5000ms));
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
