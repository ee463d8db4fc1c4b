// The file clipboard's messages and descriptor blocks: a round trip through
// real files, and the blocks a peer may send that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clipboard_file/clipboard_file.h"
#include "test_support.h"

using namespace clipboard_file;

namespace {

// A block of descriptors, each given as (flags, attributes, mode, write
// time, size, name units).
struct Desc {
  std::uint32_t flags = 0x406C;
  std::uint32_t attrs = 0x80;
  std::uint32_t mode = 0644;
  std::uint64_t write_time = 116444736000000000ull + 10000000ull * 1700000000;
  std::uint64_t size = 3;
  std::u16string name = u"a.txt";
  bool terminate = true;
};
std::string block_of(const std::vector<Desc>& descs, std::optional<std::uint32_t> count = std::nullopt) {
  std::string b(4 + kDescriptorSize * descs.size(), '\0');
  auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, count.value_or(static_cast<std::uint32_t>(descs.size())), 4);
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const auto& d = descs[i];
    const std::size_t at = 4 + kDescriptorSize * i;
    put(at, d.flags, 4);
    put(at + 36, d.attrs, 4);
    put(at + 52, d.mode, 4);
    put(at + 56, d.write_time, 8);
    put(at + 64, d.size >> 32, 4);
    put(at + 68, d.size & 0xFFFFFFFF, 4);
    for (std::size_t u = 0; u < d.name.size() && u < kNameUnits; ++u) put(at + 72 + 2 * u, d.name[u], 2);
    if (!d.terminate)
      for (std::size_t u = d.name.size(); u < kNameUnits; ++u) put(at + 72 + 2 * u, 'x', 2);
  }
  return b;
}

}  // namespace

TEST(FileDescriptors, LocalFilesAndFoldersRoundTripThroughABlock) {
  testsupport::TempDir dir("nv-clipfile");
  const auto root = dir.path() / "top dir";
  std::filesystem::create_directories(root / "sub");
  testsupport::write_file(root / "sub" / "é.txt", "abc");
  testsupport::write_file(dir.path() / "single", std::string(70000, 'x'));
  ::chmod((dir.path() / "single").c_str(), 04755);  // setuid on the sender stays there
  // A link back up the tree is not walked round and round.
  std::filesystem::create_directory_symlink(root, root / "sub" / "loop");

  auto files = list_local_files({root.string(), (dir.path() / "single").string()});
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"top dir", "top dir/sub", "top dir/sub/é.txt", "single"}));

  auto block = build_file_descriptors(*files);
  ASSERT_TRUE(block) << block.error();
  auto parsed = parse_file_descriptors(*block, 7);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 4u);
  const auto& file = (*parsed)[2];
  EXPECT_EQ(file.path, "top dir/sub/é.txt");
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(file.size, 3u);
  EXPECT_EQ(file.conn_id, 7);
  EXPECT_EQ(file.list_hash, fnv1a(*block));
  EXPECT_EQ(file.mtime_sec, (*files)[2].mtime_sec);
  EXPECT_TRUE((*parsed)[0].is_dir);
  EXPECT_EQ((*parsed)[3].size, 70000u);
  EXPECT_EQ((*parsed)[3].perm, 0755u) << "no setuid from a peer";
}

// The attributes a block gives each local entry, for peers that do not read
// the mode; and the copies that cannot be listed at all.
TEST(FileDescriptors, LocalEntriesGetTheirAttributesAndUnlistableCopiesAReason) {
  auto attrs_of = [](const LocalFile& f) -> std::uint32_t {
    auto block = build_file_descriptors({f});
    EXPECT_TRUE(block) << block.error();
    if (!block) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(block->data()) + 4 + 36;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  };
  struct Case {
    bool is_dir;
    std::uint32_t perm, attrs;
  };
  for (const Case& c : {Case{false, 0644, 0x80}, Case{false, 0444, 0x01}, Case{false, 0400, 0x01},
                        Case{true, 0755, 0x10}, Case{true, 0555, 0x11}}) {
    LocalFile f;
    f.name = "a";
    f.is_dir = c.is_dir;
    f.perm = c.perm;
    EXPECT_EQ(attrs_of(f), c.attrs) << c.is_dir << " " << std::oct << c.perm;
  }

  auto root = list_local_files({"/"});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "invalid request: empty parent");
  LocalFile longest;
  longest.name = std::string(259, 'n');
  EXPECT_TRUE(build_file_descriptors({longest}));
  LocalFile too_long;
  too_long.name = std::string(260, 'n');
  auto refused = build_file_descriptors({too_long});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("invalid request: clipboard file name exceeds 259 UTF-16 code units", 0), 0u)
      << refused.error();
  // Names the peer would refuse are not sent.
  for (const char* name : {"..", ".", "a/../b"}) {
    LocalFile odd;
    odd.name = name;
    auto bad = build_file_descriptors({odd});
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error(), "invalid request: clipboard file name is not a normalized relative path") << name;
  }
}

TEST(FileDescriptors, BadBlocksFromAPeerAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string block;
    std::string error;  // empty: accepted
  };
  Desc no_attrs;
  no_attrs.flags = 0x4068;
  Desc unterminated;
  unterminated.terminate = false;
  Desc surrogate;
  surrogate.name = std::u16string(1, u'\xD800') + u"a";
  const std::string bad_path = "clipboard file name is not a normalized relative path";
  auto named = [](std::u16string n) {
    Desc d;
    d.name = std::move(n);
    return d;
  };
  const std::vector<Case> cases = {
      {"three bytes", std::string(3, '\0'), "file descriptor request with infficient length"},
      {"empty list", std::string(4, '\0'), ""},
      {"count says two, one sent", block_of({Desc{}}, 2), "file descriptor request with invalid length"},
      {"count overflowing the block", block_of({Desc{}}, 0xFFFFFFFF), "file descriptor request with invalid length"},
      {"attributes not valid", block_of({no_attrs}), "file description must have valid attributes"},
      {"name without NUL", block_of({unterminated}), "clipboard file name is not null-terminated"},
      {"unpaired surrogate", block_of({surrogate}), "conversion failure"},
      {"parent folder", block_of({named(u"..\\etc\\passwd")}), bad_path},
      {"parent inside", block_of({named(u"a\\..\\..\\b")}), bad_path},
      {"absolute", block_of({named(u"\\etc\\passwd")}), bad_path},
      {"drive letter", block_of({named(u"C:\\x")}), bad_path},
      {"empty name", block_of({named(u"")}), bad_path},
      {"dot component", block_of({named(u"a\\.\\b")}), bad_path},
      {"double separator", block_of({named(u"a\\\\b")}), bad_path},
      {"good then bad", block_of({Desc{}, named(u"..")}), bad_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_file_descriptors(c.block, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FileDescriptors, PermissionsAndTimesFollowTheFlags) {
  struct Case {
    const char* name;
    Desc d;
    std::uint32_t perm;
    std::int64_t mtime;
  };
  auto with = [](std::uint32_t flags, std::uint32_t attrs, std::uint32_t mode, std::uint64_t wt = 0) {
    Desc d;
    d.flags = flags;
    d.attrs = attrs;
    d.mode = mode;
    d.write_time = wt;
    return d;
  };
  const std::vector<Case> cases = {
      {"mode given", with(0x406C, 0x80, 0640, 116444736000000000ull + 50000000ull), 0640, 5},
      {"mode with setuid and type bits", with(0x406C, 0x80, 0104755), 0755, 0},
      {"normal file, no mode", with(0x4064, 0x80, 0), 0755, 0},
      {"folder, no mode", with(0x4064, 0x10, 0), 0755, 0},
      {"read-only", with(0x4064, 0x01, 0), 0444, 0},
      {"hidden", with(0x4064, 0x02, 0), 0400, 0},
      {"plain", with(0x4064, 0x20, 0), 0644, 0},
      {"before 1970", with(0x406C, 0x80, 0644, 1000), 0644, 0},
      {"time flag off", with(0x404C, 0x80, 0644, 116444736000000000ull + 50000000ull), 0644, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_file_descriptors(block_of({c.d}), 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)[0].perm, c.perm);
    EXPECT_EQ((*r)[0].mtime_sec, c.mtime);
  }
}

TEST(FileClipMessages, EveryKindRoundTripsAndFilesSummariesAreNotEvents) {
  const std::vector<FileClipEvent> events = {
      ev::MonitorReady{},
      file_format_list(),
      ev::FormatListResponse{1},
      ev::FormatDataRequest{49334},
      ev::FormatDataResponse{1, ""},
      ev::FileContentsRequest{3, 1, 2, 10, 1, 4096, true, 77},
      ev::FileContentsResponse{2, 3, "data"},
      ev::TryEmpty{},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.index());
    auto msg = event_to_message(e);
    ASSERT_TRUE(msg.has_cliprdr());
    auto back = message_to_event(msg.cliprdr());
    ASSERT_TRUE(back);
    EXPECT_EQ(event_to_message(*back).SerializeAsString(), msg.SerializeAsString());
  }
  auto list = event_to_message(file_format_list());
  ASSERT_EQ(list.cliprdr().format_list().formats_size(), 2);
  EXPECT_EQ(list.cliprdr().format_list().formats(0).id(), 49334);
  EXPECT_EQ(list.cliprdr().format_list().formats(0).format(), "FileGroupDescriptorW");
  EXPECT_EQ(list.cliprdr().format_list().formats(1).format(), "FileContents");
  EXPECT_FALSE(message_to_event(event_to_message(ev::Files{{{"a", 1}}}).cliprdr()));
  EXPECT_FALSE(message_to_event(jqb::Cliprdr{}));
  auto note = event_to_message(ev::NotifyCallback{"info", "t", "x"});
  EXPECT_TRUE(note.has_message_box());
  EXPECT_EQ(note.message_box().text(), "x");
}
