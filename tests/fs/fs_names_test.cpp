// Every name and destination a peer supplies, against the checks that keep
// it inside the destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/names.h"
#include "test_support.h"

namespace {

using base::fs::resolve_download_path;
using base::fs::safe_join;
using base::fs::validate_download_file_name;
using base::fs::validate_file_name;
using base::fs::validate_path_components;

struct NameCase {
  std::string name;
  std::string error;  // empty: passes
};

TEST(FsNames, FileNameTable) {
  const std::vector<NameCase> cases = {
      {"a.txt", ""},
      {"", ""},
      {"a..b", ""},
      {"...", ""},
      {"./a", ""},
      {"dir/sub/file", ""},
      {"a\\..\\b", ""},  // the backslash is no separator here
      {"C:\\Windows\\x", ""},
      {"a/../b", "path traversal detected in file name"},
      {"..", "path traversal detected in file name"},
      {"a/..", "path traversal detected in file name"},
      {"/etc/passwd", "absolute path detected in file name"},
      {"/", "absolute path detected in file name"},
      {std::string("a\0b", 3), "file name contains null bytes"},
      {std::string("../\0", 4), "file name contains null bytes"},  // NUL is checked first
  };
  for (const auto& c : cases) {
    auto st = validate_file_name(c.name);
    EXPECT_EQ(st.error(), c.error) << "name: " << c.name;
    EXPECT_EQ(st.ok(), c.error.empty()) << c.name;
  }
}

TEST(FsNames, DownloadFileNameTable) {
  struct C {
    std::string name;
    bool backslash;
    std::string error;
  };
  const std::vector<C> cases = {
      {"dir/", false, ""},
      {"/home/u/file.txt", false, ""},
      {"/", false, "invalid download file name: "},
      {"a/.", false, "invalid download file name: ."},
      {"a/..", false, "path traversal detected in file name"},
      {"C:\\Users\\me\\doc.txt\\", true, ""},
      {"C:\\Users\\..", true, "path traversal detected in file name"},
      {"C:\\", true, ""},  // "C:" is an ordinary name on this side
      {"\\\\", true, "invalid download file name: "},
      {"a\\..", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_download_file_name(c.name, c.backslash).error(), c.error) << c.name;
}

TEST(FsNames, PathComponentsRefuseLinksButNotMissingParts) {
  testsupport::TempDir dir;
  const auto base = dir.path();
  std::filesystem::create_directory(base / "real");
  std::filesystem::create_directory_symlink("/tmp", base / "link");
  std::ofstream(base / "plain") << "x";

  EXPECT_TRUE(validate_path_components(base, "sub/file").ok());
  EXPECT_TRUE(validate_path_components(base, "./real/file").ok());
  EXPECT_EQ(validate_path_components(base, "link/file").error(), "symlink path component is not allowed");
  EXPECT_EQ(validate_path_components(base, "real/../x").error(), "invalid file name component");
  EXPECT_EQ(validate_path_components(base, "/abs").error(), "invalid file name component");
  const auto st = validate_path_components(base, "plain/file");
  EXPECT_EQ(st.error().rfind("failed to validate path component '" + (base / "plain/file").string() + "': ", 0), 0u)
      << st.error();

  EXPECT_EQ(safe_join(base, "").value(), base);
  EXPECT_EQ(safe_join(base, "a/b").value(), base / "a/b");
  EXPECT_FALSE(safe_join(base, "link/x").ok());
}

TEST(FsNames, DownloadDestinationRefusesLinksOnTheWay) {
  testsupport::TempDir dir;
  const auto base = dir.path();
  std::filesystem::create_directory(base / "dest");
  std::filesystem::create_directory_symlink(base / "dest", base / "dest-link");
  std::filesystem::create_directory(base / "dest/sub");
  std::filesystem::create_symlink("/etc/passwd", base / "dest/f.txt.download");
  std::filesystem::create_symlink("/etc/passwd", base / "dest/g.txt.digest");

  EXPECT_EQ(resolve_download_path((base / "dest").string(), "sub/ok.txt").value(), base / "dest/sub/ok.txt");
  EXPECT_EQ(resolve_download_path((base / "dest").string(), "").value(), base / "dest");
  EXPECT_EQ(resolve_download_path((base / "dest-link").string(), "ok.txt").error(),
            "symlink path component is not allowed");
  EXPECT_EQ(resolve_download_path((base / "dest").string(), "f.txt").error(), "symlink path component is not allowed");
  EXPECT_EQ(resolve_download_path((base / "dest").string(), "g.txt").error(), "symlink path component is not allowed");
  EXPECT_EQ(resolve_download_path((base / "dest").string(), "../x").error(), "path traversal detected in file name");
  EXPECT_EQ(resolve_download_path("/", "x").error(), "download destination has no parent");
  // A name that ends in no file: the staging file would be "dest/..download".
  EXPECT_EQ(resolve_download_path((base / "dest").string(), ".").error(), "invalid download file name: .");
  EXPECT_EQ(resolve_download_path((base / "dest").string(), "sub/.").error(), "invalid download file name: .");
  EXPECT_EQ(resolve_download_path((base / "dest/..").string(), "x").error(), "invalid download destination");
}

}  // namespace
