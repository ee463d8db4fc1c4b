// Listings of real directories (links, pipes, hidden and unreadable
// entries) and the check of a listing that comes from the peer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "base/fs/listing.h"
#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;
using namespace base::fs;

void write_file(const stdfs::path& p, std::size_t n) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

std::vector<std::string> names(const std::vector<jqb::FileEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name());
  return out;
}

TEST(FsListing, EntryKindsSizesAndHidden) {
  testsupport::TempDir dir;
  const auto d = dir.path();
  write_file(d / "a.txt", 5);
  write_file(d / ".hidden", 3);
  stdfs::create_directory(d / "sub");
  stdfs::create_directory_symlink(d / "sub", d / "dlink");
  stdfs::create_symlink(d / "a.txt", d / "flink");
  stdfs::create_symlink(d / "missing", d / "dangling");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  std::ofstream(d / std::string("bad\xff", 4)) << "x";

  auto all = read_local_dir(d.string(), true);
  ASSERT_TRUE(all.ok()) << all.error();
  std::map<std::string, jqb::FileEntry> by;
  for (const auto& e : all->entries()) by[e.name()] = e;
  EXPECT_EQ(by.size(), 7u);  // the non-UTF-8 name is left out
  EXPECT_EQ(by["a.txt"].entry_type(), jqb::File);
  EXPECT_EQ(by["a.txt"].size(), 5u);
  EXPECT_GT(by["a.txt"].modified_time(), 0u);
  EXPECT_TRUE(by[".hidden"].is_hidden());
  EXPECT_EQ(by["sub"].entry_type(), jqb::Dir);
  EXPECT_EQ(by["dlink"].entry_type(), jqb::DirLink);
  EXPECT_EQ(by["flink"].entry_type(), jqb::FileLink);
  EXPECT_EQ(by["flink"].size(), 0u);
  EXPECT_EQ(by["dangling"].entry_type(), jqb::FileLink);
  EXPECT_EQ(by["pipe"].entry_type(), jqb::File);
  EXPECT_EQ(all->path(), d.string());

  auto visible = read_local_dir(d.string(), false);
  ASSERT_TRUE(visible.ok());
  EXPECT_EQ(visible->entries_size(), 6);
  EXPECT_FALSE(read_local_dir((d / "nope").string(), true).ok());

  // The listing encoded as it is read is the peer message that holds it,
  // byte for byte, whether or not hidden entries are in it; a folder that
  // cannot be read fails the same way.
  for (const bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden included" : "hidden left out");
    jqb::Message whole;
    *whole.mutable_file_response()->mutable_dir() = *read_local_dir(d.string(), hidden);
    auto bytes = encode_local_dir_message(d.string(), hidden);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), whole.SerializeAsString());
  }
  jqb::Message empty_dir;
  empty_dir.mutable_file_response()->mutable_dir()->set_path((d / "sub").string());
  auto empty = encode_local_dir_message((d / "sub").string(), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::string(empty->begin(), empty->end()), empty_dir.SerializeAsString());
  auto missing = encode_local_dir_message((d / "nope").string(), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), read_local_dir((d / "nope").string(), true).error());
}

TEST(FsListing, RecursiveFilesAndEmptyDirs) {
  testsupport::TempDir dir;
  const auto d = dir.path() / "dir";
  write_file(d / "x", 1);
  write_file(d / "sub/y", 2);
  write_file(d / ".hid/z", 3);
  stdfs::create_directories(d / "empty1");
  stdfs::create_directories(d / "outer/empty2");
  stdfs::create_directory_symlink(d / "outer", d / "link");

  auto files = get_recursive_files(d.string(), false);
  ASSERT_TRUE(files.ok());
  auto n = names(*files);
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"sub/y", "x"}));
  auto with_hidden = get_recursive_files(d.string(), true);
  EXPECT_EQ(with_hidden->size(), 3u);
  // The links left out are counted, with their names below the folder.
  stdfs::create_symlink("/etc/passwd", d / "sub/pw");
  SkippedLinks links;
  ASSERT_EQ(get_recursive_files(d.string(), false, &links)->size(), 2u);
  EXPECT_EQ(links.count, 2u);
  std::sort(links.first.begin(), links.first.end());
  EXPECT_EQ(links.first, (std::vector<std::string>{"link", "sub/pw"}));

  auto single = get_recursive_files((d / "sub/y").string(), false);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].name(), "");
  EXPECT_EQ((*single)[0].size(), 2u);

  // The same files encoded as they are found are the answer that holds
  // them, byte for byte, for a folder and for a single file.
  for (const auto& [root, hidden] : {std::pair{d, true}, std::pair{d, false}, std::pair{d / "sub/y", false}}) {
    SCOPED_TRACE(root.string() + (hidden ? " with hidden" : ""));
    jqb::Message whole;
    auto* answer = whole.mutable_file_response()->mutable_dir();
    answer->set_id(41);
    answer->set_path(root.string());
    auto found = get_recursive_files(root.string(), hidden);
    ASSERT_TRUE(found.ok());
    for (const auto& e : *found) *answer->add_entries() = e;
    std::size_t count = 0;
    auto bytes = encode_recursive_files_message(41, root.string(), hidden, count);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), whole.SerializeAsString());
    EXPECT_EQ(count, static_cast<std::size_t>(answer->entries_size()));
  }
  EXPECT_EQ(get_recursive_files((d / "missing").string(), true).error(), "Not exists");
  EXPECT_EQ(get_empty_dirs_recursive((d / "missing").string(), true).error(), "Not exists");

  auto empty = get_empty_dirs_recursive(d.string(), true);
  ASSERT_TRUE(empty.ok());
  std::vector<std::string> paths;
  for (const auto& e : *empty) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(d / "empty1").string(), (d / "outer/empty2").string()}));
  EXPECT_TRUE(get_empty_dirs_recursive((d / "x").string(), true)->empty());

  if (::geteuid() != 0) {  // root reads every directory
    stdfs::permissions(d / "sub", stdfs::perms::none);
    auto partial = get_recursive_files(d.string(), false);
    EXPECT_TRUE(partial.ok());
    EXPECT_EQ(names(*partial), std::vector<std::string>{"x"});
    stdfs::permissions(d / "sub", stdfs::perms::owner_all);
  }
}

// A tree that still holds a file is not reported as removed; a tree of
// empty directories and links is.
TEST(FsListing, RemoveAllEmptyDirsReportsWhatIsLeft) {
  testsupport::TempDir dir;
  const auto d = dir.path() / "t";
  write_file(d / "keep/f", 1);
  stdfs::create_directories(d / "a/b/c");
  stdfs::create_symlink("/etc/hostname", d / "a/link");
  EXPECT_FALSE(remove_all_empty_dirs(d.string()).ok());
  EXPECT_TRUE(stdfs::exists(d / "keep/f"));
  EXPECT_FALSE(stdfs::exists(d / "a"));
  EXPECT_TRUE(stdfs::exists("/etc/hostname"));

  stdfs::remove(d / "keep/f");
  EXPECT_TRUE(remove_all_empty_dirs(d.string()).ok());
  EXPECT_FALSE(stdfs::exists(d));
}

TEST(FsListing, RemoteListingNamesTable) {
  struct C {
    std::string name;
    jqb::FileType type;
    bool ok_from_linux;
    bool ok_from_windows;
  };
  const std::vector<C> cases = {
      {"C:", jqb::DirDrive, true, true},     {"C:", jqb::Dir, true, false},
      {"a\\b", jqb::File, true, false},      {"", jqb::File, false, false},
      {".", jqb::Dir, false, false},         {"..", jqb::Dir, false, false},
      {"a/b", jqb::File, false, false},      {std::string("a\0", 2), jqb::File, false, false},
      {"...", jqb::File, true, true},        {"ok.txt", jqb::File, true, true},
      {"1:", jqb::DirDrive, true, true},     {"z:rest", jqb::File, true, false},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<jqb::FileEntry> entries;
    auto* e = entries.Add();
    e->set_name(c.name);
    e->set_entry_type(c.type);
    auto lin = validate_remote_dir_entries(entries, false);
    auto win = validate_remote_dir_entries(entries, true);
    EXPECT_EQ(lin.ok(), c.ok_from_linux) << c.name;
    EXPECT_EQ(win.ok(), c.ok_from_windows) << c.name;
    if (!win.ok()) {
      EXPECT_EQ(win.error(), "invalid file name in remote directory listing: " + c.name);
    }
  }
  EXPECT_TRUE(validate_remote_dir_entries({}, true).ok());
}

// Runs `fn` on a thread whose stack is `bytes` long.
void on_small_stack(std::size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr, [](void* f) -> void* { (*static_cast<std::function<void()>*>(f))(); return nullptr; }, &fn),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A peer can make a tree as deep as a path may be long, one folder at a
// time: its listings, empty folders and removal walk it without running a
// small stack out.
TEST(FsListing, ADeepTreeIsWalkedOnASmallStack) {
  constexpr int kDepth = 1200;
  testsupport::TempDir dir;
  const auto top = dir.path() / "deep";
  stdfs::create_directory(top);
  stdfs::path deepest = top;
  for (int i = 0; i < kDepth; ++i) {
    deepest /= "d";
    ASSERT_EQ(::mkdir(deepest.c_str(), 0700), 0) << deepest.string().size();
  }
  write_file(deepest / "f", 4);
  write_file(top / "d/g", 1);
  on_small_stack(128 * 1024, [&] {
    auto files = get_recursive_files(top.string(), false);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    // Each folder's files come before those of its subfolders.
    EXPECT_EQ((*files)[0].name(), "d/g");
    EXPECT_EQ((*files)[1].name().size(), kDepth * 2u + 1);
    stdfs::remove(deepest / "f");
    auto empty = get_empty_dirs_recursive(top.string(), false);
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0].path(), deepest.string());
    EXPECT_FALSE(remove_all_empty_dirs(top.string()).ok()) << "g is still there";
    EXPECT_FALSE(stdfs::exists(deepest));
    stdfs::remove(top / "d/g");
    EXPECT_TRUE(remove_all_empty_dirs(top.string()).ok());
  });
  EXPECT_FALSE(stdfs::exists(top));
}

}  // namespace
