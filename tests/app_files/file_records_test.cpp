// Listings as the peer sends them, the sort orders, the two path styles and
// the checks that keep a download inside its target, and the transfer list's
// texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/file_records.h"

namespace {

using namespace app::models;
using json = nlohmann::json;

// Builds one listing entry as a peer would send it, with the four keys a listing needs. Size and
// time default to integer zeros, so an entry made here is valid as it stands and a case writes out
// only the values it tests.
json entry(std::int64_t type, const std::string& name, std::int64_t size = 0, std::int64_t mtime = 0) {
  return {{"entry_type", type}, {"name", name}, {"size", size}, {"modified_time", mtime}};
}

// Takes the entry by value, so the caller's copy stays as it was. Giving one field a value of
// another JSON type leaves the other three valid, which ties a refusal to that one field.
json with(json e, const char* key, json value) {
  e[key] = std::move(value);
  return e;
}

// Reads the entries in their present order, so after a sort the result is the order itself, and a
// mismatch prints both lists whole.
std::vector<std::string> names(const FileDirectory& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(e.name);
  return out;
}

TEST(FileListing, BadListingsFromThePeerFailAsAWhole) {
  // The control for the table below: a listing of the same shape with nothing spoiled. If this
  // were refused, every expected refusal after it would prove nothing, hence the ASSERT.
  const json good = {{"id", 0}, {"path", "/p"}, {"entries", json::array({entry(4, "a", 1)})}};
  ASSERT_TRUE(FileDirectory::fromJson(good));
  struct Case {
    const char* what;
    // Kept as text rather than as a JSON value, so that broken JSON and empty input can stand in
    // the same table as well-formed listings with a bad field.
    std::string text;
  } cases[] = {
      {"size missing", json{{"id", 0}, {"path", "/p"}, {"entries", {{{"entry_type", 4}, {"name", "a"}, {"modified_time", 0}}}}}.dump()},
      {"size a text", json{{"id", 0}, {"path", "/p"}, {"entries", {with(entry(4, "a"), "size", "1")}}}.dump()},
      {"size a float", json{{"id", 0}, {"path", "/p"}, {"entries", {with(entry(4, "a"), "size", 1.5)}}}.dump()},
      {"name a number", json{{"id", 0}, {"path", "/p"}, {"entries", {with(entry(4, "a"), "name", 3)}}}.dump()},
      {"id missing", json{{"path", "/p"}, {"entries", json::array()}}.dump()},
      {"path null", json{{"id", 0}, {"path", nullptr}, {"entries", json::array()}}.dump()},
      {"entries an object", json{{"id", 0}, {"path", "/p"}, {"entries", json::object()}}.dump()},
      {"entry a text", json{{"id", 0}, {"path", "/p"}, {"entries", {"x"}}}.dump()},
      {"not JSON", "{\"id\":0,"},
      {"empty text", ""},
      {"an array", "[]"},
  };
  for (const auto& c : cases) EXPECT_FALSE(FileDirectory::parse(c.text)) << c.what;
  // A folder without entries is a valid listing, unlike one whose entries are an object. The id is
  // 3, not 0, so that a result left at zero would not pass.
  auto empty = FileDirectory::parse(json{{"id", 3}, {"path", "/q"}, {"entries", json::array()}}.dump());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 3);
  EXPECT_TRUE(empty->entries.empty());
}

// The listing reader that goes entry by entry gives what reading the whole
// JSON tree gives: the same entries for odd names and escapes, keys in any
// order and keys it does not know, and a refusal wherever the tree's checks
// refuse.
TEST(FileListing, TheEntryReaderAgreesWithTheJsonTree) {
  // The three integer fields shared by many cases, without braces and without a name, so a case
  // can close the object with a name of its own. The raw strings keep the backslashes, so the
  // escapes reach the reader as JSON escapes.
  const std::string e = R"("entry_type":4,"modified_time":5,"size":7)";
  const std::string cases[] = {
      R"({"id":1,"path":"/p","entries":[{)" + e + R"(,"name":"plain"}]})",
      R"({"entries":[{"name":"\"quoted\" \\ back\/slash\n\t","size":1,"entry_type":0,"modified_time":0}],"path":"/p","id":2})",
      R"({"id":0,"path":"\u00e9t\u00e9","entries":[{)" + e + R"(,"name":"\ud83d\ude00 \u0000 nul"}]})",
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":""},{)" + e + R"(,"name":"{\"entry_type\":[1,2]}"}]})",
      R"({"id":0,"path":"/p","extra":{"entries":[1,2],"id":"x"},"more":[{"path":3}],"entries":[{)" + e +
          R"(,"name":"a","icon":{"k":[null,true,1.5]}}]})",
      R"({"id":-9,"path":"","entries":[{"entry_type":-1,"modified_time":-3,"size":-4,"name":"neg"}]})",
      R"(  {"id":0,"path":"/p","entries":[]}  )",
      // Refused by both.
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":"a"},7]})",
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":"a"},[]]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4.5,"modified_time":5,"size":7,"name":"a"}]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4,"modified_time":5,"size":true,"name":"a"}]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4,"modified_time":null,"size":7,"name":"a"}]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4,"modified_time":5,"size":18446744073709551615,"name":"a"}]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4,"modified_time":5,"size":7,"name":["a"]}]})",
      R"({"id":0,"path":"/p","entries":[{"entry_type":4,"modified_time":5,"size":7}]})",
      R"({"id":"0","path":"/p","entries":[]})",
      R"({"id":0,"path":["/p"],"entries":[]})",
      R"({"id":0,"path":"/p","entries":"[]"})",
      R"({"id":0,"path":"/p"})",
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":"\ud800"}]})",
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":"a"}]} trailing)",
      R"({"id":0,"path":"/p","entries":[{)" + e + R"(,"name":"a"}])",
      "\"a listing\"",
      "null",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next line turns into a refusal instead of handing it to fromJson.
    const auto tree = nlohmann::json::parse(text, nullptr, false);
    const auto want = tree.is_discarded() ? Result<FileDirectory>(vexo_common::Err("not JSON")) : FileDirectory::fromJson(tree);
    const auto got = FileDirectory::parse(text);
    // Only success or refusal is compared. Two refusals agree whatever their messages say, so
    // either reader may word its errors in its own way.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << (got ? std::string("read") : got.error());
    // Both refused at this point, so there is no listing to dereference below.
    if (!got) continue;
    EXPECT_EQ(got->id, want->id);
    EXPECT_EQ(got->path, want->path);
    // Must stop the test on a mismatch, because the loop indexes both lists by the length of one.
    ASSERT_EQ(got->entries.size(), want->entries.size());
    for (std::size_t i = 0; i < got->entries.size(); ++i) {
      EXPECT_EQ(got->entries[i].name, want->entries[i].name);
      EXPECT_EQ(got->entries[i].entryType, want->entries[i].entryType);
      EXPECT_EQ(got->entries[i].size, want->entries[i].size);
      EXPECT_EQ(got->entries[i].modifiedTime, want->entries[i].modifiedTime);
    }
  }
}

TEST(FileListing, SortOrdersKeepFoldersOnTopExceptByDate) {
  // All seven times differ, and so do the sizes of the entries of type 4 and 5, so those orders
  // have no ties among them. Types 0 and 3 are grouped as folders. Upper and lower case are mixed
  // in the names to show that "C:" sorts after "b" and "A.zip" before "b.TXT".
  const json listing = {{"id", 0},
                        {"path", "/x"},
                        {"entries",
                         {entry(4, "b.TXT", 10, 5), entry(0, "b", 0, 1), entry(4, "A.zip", 300, 9), entry(3, "C:", 0, 0),
                          entry(0, "a", 0, 7), entry(5, "c", 20, 3), entry(4, "d.", 5, 2)}}};
  const auto d = *FileDirectory::fromJson(listing);
  struct Case {
    SortBy by;
    // For name and type, true means A to Z. For size and date it puts the largest or newest first:
    // A.zip (300), c (20), b.TXT (10), d. (5). Under a size sort the folders go by name instead,
    // and false reverses each group on its own, so the folders stay on top.
    bool ascending;
    std::vector<std::string> order;
  } cases[] = {
      {SortBy::name, true, {"a", "b", "C:", "A.zip", "b.TXT", "c", "d."}},
      {SortBy::name, false, {"C:", "b", "a", "d.", "c", "b.TXT", "A.zip"}},
      // Extension keys: "" (d.), "c" (no dot: the whole name), "txt", "zip".
      {SortBy::type, true, {"a", "b", "C:", "d.", "c", "b.TXT", "A.zip"}},
      {SortBy::size, true, {"a", "b", "C:", "A.zip", "c", "b.TXT", "d."}},
      {SortBy::size, false, {"C:", "b", "a", "d.", "b.TXT", "c", "A.zip"}},
      {SortBy::modified, true, {"A.zip", "a", "b.TXT", "c", "d.", "b", "C:"}},
      {SortBy::modified, false, {"C:", "b", "d.", "c", "b.TXT", "a", "A.zip"}},
  };
  for (const auto& c : cases) {
    // Each case sorts a fresh copy in the listing's order, so no result depends on the sort before
    // it.
    auto copy = d;
    copy.changeSortStyle(c.by, c.ascending);
    EXPECT_EQ(names(copy), c.order) << sortByText(c.by) << (c.ascending ? " up" : " down");
  }
}

TEST(FilePaths, StylesJoinSplitAndClimb) {
  using namespace path_util;
  EXPECT_EQ(join("/home/a", "x", false), "/home/a/x");
  // A root already ends in its separator, so none is added; otherwise this would give "//x".
  EXPECT_EQ(join("/", "x", false), "/x");
  EXPECT_EQ(join("C:\\", "x", true), "C:\\x");
  EXPECT_EQ(join("C:\\in", "x", true), "C:\\in\\x");
  // The parent of a root is the root itself, which is where climbing upwards comes to rest.
  EXPECT_EQ(dirname("C:\\", true), "C:\\");
  EXPECT_EQ(dirname("C:\\a", true), "C:\\");
  // The Windows style splits at forward slashes too, and leaves those in the path as they were.
  EXPECT_EQ(dirname("C:/a/b", true), "C:/a");
  EXPECT_EQ(dirname("/a", false), "/");
  EXPECT_EQ(dirname("/", false), "/");
  // For a network path the server and share together form the root, which keeps its closing
  // backslash as "C:\\" does.
  EXPECT_EQ(dirname("\\\\srv\\share\\x", true), "\\\\srv\\share\\");
  EXPECT_EQ(split("C:\\a\\b", true), (std::vector<std::string>{"C:\\", "a", "b"}));
  // What lies below the first root is carried over part by part: "/home/a/x/y" under "/home/a"
  // leaves x and y, which are joined to "D:\\in" with the other side's separator.
  EXPECT_EQ(getOtherSidePath("/home/a", "/home/a/x/y", false, "D:\\in", true), "D:\\in\\x\\y");
  EXPECT_EQ(getOtherSidePath("C:\\src", "C:\\src\\p\\q", true, "/dst", false), "/dst/p/q");

  // The path bar's crumbs: each opens the path up to it; a Windows side's
  // drive list is "This PC".
  using Crumbs = std::vector<BreadCrumb>;
  // The third value of a crumb marks the last one, the folder being shown. "/" is the drive list
  // on a Windows side but an ordinary root elsewhere, so the same path gets two different texts.
  EXPECT_EQ(breadCrumbs("/", true), (Crumbs{{"This PC", "/", true}}));
  EXPECT_EQ(breadCrumbs("/", false), (Crumbs{{"/", "/", true}}));
  EXPECT_EQ(breadCrumbs("/home/me", false), (Crumbs{{"/", "/", false}, {"home", "/home", false}, {"me", "/home/me", true}}));
  EXPECT_EQ(breadCrumbs("C:\\a\\b", true),
            (Crumbs{{"C:\\", "C:\\", false}, {"a", "C:\\a", false}, {"b", "C:\\a\\b", true}}));
  // No path yet means no crumbs, not a crumb for the root.
  EXPECT_TRUE(breadCrumbs("", false).empty());

  struct NameCase {
    std::string name;
    // The same name is judged by two checks, each in two styles. The download check is the
    // stricter: it also turns down "." and "..", which would step out of or stay in the folder,
    // and for Windows a trailing dot or space. The rename check lets these pass.
    bool posixRename, windowsRename, posixDownload, windowsDownload;
  } cases[] = {
      {"ok.txt", true, true, true, true},
      {"", false, false, false, false},
      {".", true, true, false, false},
      {"..", true, true, false, false},
      {"a\\b", true, false, true, false},
      {"a:b", true, false, true, false},
      {"a/b", false, false, false, false},
      {std::string("a\0b", 3), false, true, false, false},
      {"trailing.", true, true, true, false},
      {"trailing ", true, true, true, false},
      {"q?", true, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validName(c.name, false), c.posixRename) << c.name;
    EXPECT_EQ(validName(c.name, true), c.windowsRename) << c.name;
    EXPECT_EQ(download_paths::validName(c.name, false), c.posixDownload) << c.name;
    EXPECT_EQ(download_paths::validName(c.name, true), c.windowsDownload) << c.name;
  }
}

TEST(FilePaths, DownloadedFoldersStayBelowTheTarget) {
  using download_paths::mapDirectory;
  struct Case {
    std::string remoteRoot, remoteDir, localRoot;
    // The local style picks the separator and the name rules of the result, the remote style how
    // the peer's path is split. So "bad:name" and "dot." are refused for a Windows target, and
    // "C:\\r\\a/b" from a Windows peer gives the two parts a and b. A ".." is refused as a part,
    // even in "/r/d/a/..", which would resolve to the root itself.
    bool localWin, remoteWin;
    std::string expected;  // empty: refused
  } cases[] = {
      {"/r/d", "/r/d", "/l/d", false, false, "/l/d"},
      {"/r/d", "/r/d/a/b", "/l/d", false, false, "/l/d/a/b"},
      {"C:\\r", "C:\\r\\a\\b", "/l", false, true, "/l/a/b"},
      {"/r/d", "/r/d/a/b", "D:\\l", true, false, "D:\\l\\a\\b"},
      {"/r/d", "/r/other", "/l/d", false, false, ""},
      {"/r/d", "/r/d/../../etc", "/l/d", false, false, ""},
      {"/r/d", "/r/d/a/..", "/l/d", false, false, ""},
      {"/r/d", "/etc", "/l/d", false, false, ""},
      {"/r/d", std::string("/r/d/a\0b", 8), "/l/d", false, false, ""},
      {"/r/d", "/r/d/bad:name", "D:\\l", true, false, ""},
      {"/r/d", "/r/d/dot.", "D:\\l", true, false, ""},
      {"C:\\r", "C:\\r\\a/b", "/l", false, true, "/l/a/b"},
  };
  for (const auto& c : cases) {
    auto r = mapDirectory(c.remoteRoot, c.remoteDir, c.localRoot, c.localWin, c.remoteWin);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << c.remoteDir;
      // The message quotes the peer's path as it was sent, not a local path built from it.
      EXPECT_EQ(r.error(), "Invalid download directory: " + c.remoteDir);
    } else {
      ASSERT_TRUE(r) << c.remoteDir << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(FilePaths, LinksBelowTheTargetAreRefusedOnRealFolders) {
  // A writable array, because mkdtemp replaces the six X characters in place; the root is
  // therefore read from it only after the call.
  char tmpl[] = "/tmp/files_links_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "real" / "sub");
  std::filesystem::create_directories(root / "outside");
  std::filesystem::create_directory_symlink(root / "outside", root / "real" / "link");
  const std::string r = (root / "real").string();
  // "sub" exists while "new" and "deeper" do not: parts still to be created are no reason to
  // refuse.
  EXPECT_TRUE(download_paths::ensureNoLinks(r, r + "/sub/new/deeper"));
  auto linked = download_paths::ensureNoLinks(r, r + "/link/new");
  ASSERT_FALSE(linked);
  // The error names the link itself, not the deeper path that was asked for.
  EXPECT_EQ(linked.error(), "Download directory contains a link: " + r + "/link");
  // The root alone is refused here, although mapDirectory accepts the root and maps it to the
  // local one. A caller has to treat that case apart.
  auto same = download_paths::ensureNoLinks(r, r);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Invalid download directory: " + r);
  EXPECT_FALSE(download_paths::ensureNoLinks(r, (root / "outside").string()));
  // The root itself may be a link: only what lies below it is examined.
  EXPECT_TRUE(download_paths::ensureNoLinks(r + "/link", r + "/link/x"));
  // Removes the link as a link; what it points to is not followed.
  std::filesystem::remove_all(root);
}

TEST(FilePaths, DroppedPathsBecomeFileEntriesOfRealSizes) {
  char tmpl[] = "/tmp/files_drop_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "folder");
  { std::ofstream(root / "a.txt") << std::string(1536, 'a'); }
  std::filesystem::create_symlink(root / "a.txt", root / "link.txt");
  // The stream that wrote a.txt was a temporary, closed at the end of its statement, so the full
  // 1536 bytes are there when the size is read.
  auto got = droppedLocalEntries({(root / "a.txt").string(), (root / "folder").string(), (root / "link.txt").string()});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  const struct {
    const char* name;
    // A link counts with the size of the file it points to, 1536 here, and a folder with 0.
    std::int64_t size;
  } want[] = {{"a.txt", 1536}, {"folder", 0}, {"link.txt", 1536}};
  for (std::size_t i = 0; i < 3; ++i) {
    // The entries come back in the order the paths were dropped, each named by the last part of
    // its path.
    EXPECT_EQ((*got)[i].name, want[i].name);
    EXPECT_EQ((*got)[i].size, want[i].size) << want[i].name;
    EXPECT_EQ((*got)[i].entryType, 4);  // a folder too: the upload lists it
  }
  // One unreadable path abandons the drop.
  EXPECT_FALSE(droppedLocalEntries({(root / "a.txt").string(), (root / "gone").string()}));
  std::filesystem::remove_all(root);
}

TEST(TransferRow, SizesStatesAndStatusLines) {
  EXPECT_EQ(readableFileSize(512), "512.00 B");
  EXPECT_EQ(readableFileSize(1023), "1023.00 B");
  EXPECT_EQ(readableFileSize(1536), "1.50 KB");
  EXPECT_EQ(readableFileSize(1048576), "1.00 MB");
  EXPECT_EQ(readableFileSize(1073741824), "1.00 GB");
  // GB is the largest unit: 2199023255552 / 1073741824 = 2048, which stays "2048.00 GB".
  EXPECT_EQ(readableFileSize(2199023255552.0), "2048.00 GB");

  struct Case {
    JobType type;
    JobState state;
    std::string err;
    // Whether progress has been reported. Until then a running job counts no file, so it reads 0
    // of its files and not 1.
    bool reported;
    // The file number counts from zero, so 1 of 3 shows as "2/3 files", and the shown number stops
    // at the count: 5 of 2 gives "2/2". A running job shows finished and total size, an ended one
    // the total alone, and a total of zero leaves the size out.
    std::int64_t fileNum, fileCount, finished, total;
    // The percentage is finished over total, 10 of 30 giving "33%", and "0%" when the total is
    // zero. For a transfer that is done, the error texts "skipped" and "cancel" replace
    // "Finished"; a folder deletion that is done keeps "Finished" even with "cancel".
    std::string display, status, percent;
    // This and the next field stand last with defaults, so rows about neither can end early.
    std::int64_t skipped = 0;
    std::uint64_t links = 0;
  } cases[] = {
      {JobType::transfer, JobState::done, "skipped", true, 0, 1, 2048, 2048, "Skipped", "Skipped, 1/1 files, 2.00 KB", "100%"},
      // Files skipped, as "job_done" counts them: all of them, or some.
      {JobType::transfer, JobState::done, "", true, 2, 3, 30, 30, "Skipped", "Skipped, 3/3 files, 30.00 B", "100%", 3},
      {JobType::transfer, JobState::done, "", true, 2, 3, 30, 30, "Finished", "Finished, 3/3 files, 30.00 B", "100%", 2},
      {JobType::transfer, JobState::done, "cancel", true, 0, 1, 0, 0, "Cancel", "Cancel, 1/1 files", "0%"},
      // Links a sent folder held, left out: while it runs and once it ends.
      {JobType::transfer, JobState::done, "", true, 1, 2, 30, 30, "Finished",
       "Finished, 2/2 files, 30.00 B, 3 symbolic links skipped (links are not followed)", "100%", 0, 3},
      {JobType::transfer, JobState::inProgress, "", true, 0, 2, 10, 30, "Transfer file",
       "1/2 files, 10.00 B / 30.00 B, 1 symbolic link skipped (links are not followed)", "33%", 0, 1},
      {JobType::transfer, JobState::inProgress, "", true, 1, 3, 1024, 4096, "Transfer file", "2/3 files, 1.00 KB / 4.00 KB", "25%"},
      {JobType::transfer, JobState::inProgress, "", false, 0, 0, 0, 0, "Transfer file", "0/0 files", "0%"},
      {JobType::transfer, JobState::error, "boom", true, 5, 2, 10, 100, "Error", "Error, 2/2 files, 100.00 B", "10%"},
      {JobType::transfer, JobState::paused, "", false, 0, 0, 0, 0, "", "0/0 files", "0%"},
      {JobType::deleteDir, JobState::done, "cancel", true, 3, 4, 0, 0, "Finished", "Finished 4/4 files", "0%"},
      {JobType::deleteDir, JobState::none, "", false, 0, 4, 0, 2048, "Waiting", "0/4 files, 2.00 KB", "0%"},
      {JobType::deleteFile, JobState::error, "cancel", true, 0, 0, 0, 0, "Cancel", "Cancel", "0%"},
      {JobType::deleteFile, JobState::done, "", true, 0, 0, 0, 0, "Finished", "Finished", "0%"},
  };
  for (const auto& c : cases) {
    JobProgress j;
    j.type = c.type;
    j.state = c.state;
    j.err = c.err;
    j.progressReported = c.reported;
    j.fileNum = c.fileNum;
    j.fileCount = c.fileCount;
    j.finishedSize = c.finished;
    j.totalSize = c.total;
    j.skippedCount = c.skipped;
    j.linksSkipped = c.links;
    EXPECT_EQ(j.display(), c.display) << c.status;
    EXPECT_EQ(j.percentText(), c.percent) << c.status;
    EXPECT_EQ(j.getStatus(), c.status);
  }

  // The card's words come from the window's translation.
  const std::map<std::string, std::string> de{{"Finished", "Fertig"}, {"vq-ft-files-unit", "Dateien"}, {"Cancel", "Abbrechen"}};
  // An unknown key comes back unchanged. The word for files is looked up as "vq-ft-files-unit",
  // though the untranslated status says "files", so the key and the default text differ.
  const auto tr = [&](const std::string& k) { return de.count(k) ? de.at(k) : k; };
  // No file number or progress is set, yet the status reads 2/2: being done counts all files. The
  // running job further down, set up the same way, reads 0/2.
  JobProgress done;
  done.state = JobState::done;
  done.fileCount = 2;
  done.totalSize = 30;
  EXPECT_EQ(done.getStatus(tr), "Fertig, 2/2 Dateien, 30.00 B");
  // No state is set either: for a single file's deletion the "cancel" text alone decides, and the
  // status is one word without counts or sizes.
  JobProgress removal;
  removal.type = JobType::deleteFile;
  removal.err = "cancel";
  EXPECT_EQ(removal.getStatus(tr), "Abbrechen");
  // Its sizes, and a running job's "done / total" as one, go through the
  // window's way of showing a value inside a sentence; the rest does not.
  const auto sized = [](const std::string& s) { return "<" + s + ">"; };
  EXPECT_EQ(done.getStatus(tr, sized), "Fertig, 2/2 Dateien, <30.00 B>");
  JobProgress running;
  running.state = JobState::inProgress;
  running.fileCount = 2;
  running.totalSize = 30;
  running.finishedSize = 10;
  EXPECT_EQ(running.getStatus(tr, sized), "0/2 Dateien, <10.00 B / 30.00 B>");
}

// The prefix counts only at the start of a path. A root has exactly two non-empty parts after
// "/@norvalis/tree/": "x/y" is one, "x" is too short, "x/y/z" lies below one, and "/y" has an
// empty first part.
TEST(FilePaths, DocumentTreesOfAMobilePeer) {
  EXPECT_TRUE(android_documents::isPath("/@norvalis/tree/a"));
  EXPECT_FALSE(android_documents::isPath("/home/@norvalis/"));
  EXPECT_TRUE(android_documents::isRoot("/@norvalis/tree/x/y"));
  EXPECT_FALSE(android_documents::isRoot("/@norvalis/tree/x/y/z"));
  EXPECT_FALSE(android_documents::isRoot("/@norvalis/tree/x"));
  EXPECT_FALSE(android_documents::isRoot("/@norvalis/tree//y"));
}

}  // namespace
