// The panes' display rules: the file glyph by extension, the transfer card's
// name of a path and the column widths against the window's width.
#include <gtest/gtest.h>

#include <string>

#include "models/file_pane_rules.h"

using namespace app::models;

// Covers the edges of the extension lookup: no dot, a leading dot, a trailing dot and an unknown
// extension all give the generic glyph, and upper-case extensions match like lower-case ones.
TEST(FilePaneRules, FileIconByLastExtension) {
  const struct {
    const char* name;
    const char* glyph;
  } cases[] = {
      {"README", "insert_drive_file"},   {".bashrc", "insert_drive_file"}, {"notes.", "insert_drive_file"},
      {"Photo.JPG", "image"},            {"setup.EXE", "now_widgets"},      {"a.tar.gz", "folder_zip"},
      {"data.parquet", "insert_drive_file"}, {"clip.webm", "movie"},        {"song.m4a", "audio_file"},
      {"paper.pdf", "picture_as_pdf"},   {"sheet.ods", "table_chart"},      {"log.log", "description"},
      {"talk.key", "slideshow"},         {"main.rs", "code"},               {"x.c", "code"},
      {".config.json", "code"},          {"archive.7z", "folder_zip"},      {"pic.tiff", "image"},
  };
  for (const auto& c : cases) EXPECT_EQ(vqFileIconFor(c.name), c.glyph) << c.name;
}

// Both separators are accepted and trailing ones are dropped, so "dir/sub//" gives "sub"; a path
// that is only a separator comes back as it is, so the shown name is not empty.
TEST(FilePaneRules, TransferBaseNameAndEntryKinds) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {{"C:\\Users\\me\\", "me"}, {"/home/me/report.pdf", "report.pdf"}, {"dir/sub//", "sub"},
               {"/", "/"},                {"\\", "\\"},                        {"report.pdf", "report.pdf"}};
  for (const auto& c : cases) EXPECT_EQ(transferBaseName(c.path), c.shown) << c.path;
  EXPECT_EQ(fileKindOf(3), VqFileKind::drive);
  EXPECT_EQ(fileKindOf(0), VqFileKind::folder);
  EXPECT_EQ(fileKindOf(2), VqFileKind::folder);
  EXPECT_EQ(fileKindOf(4), VqFileKind::file);
  EXPECT_EQ(platformLabel("Mac OS"), "macOS");
  EXPECT_EQ(platformLabel("Linux"), "Linux");
}

TEST(FilePaneRules, ColumnWidthsFollowTheWindowAndTheDividers) {
  FileColumnWidths w;
  EXPECT_FALSE(w.fit(0));  // not laid out yet
  ASSERT_TRUE(w.fit(1000));
  EXPECT_DOUBLE_EQ(w.name, 170);
  EXPECT_DOUBLE_EQ(w.modified, 124);  // 0.1 x 1000 is below 124
  EXPECT_DOUBLE_EQ(w.size, 115);
  EXPECT_NEAR(w.minimum, 38.333, 0.001);
  // The same width again reports no change.
  EXPECT_FALSE(w.fit(1000));
  // A later fit scales the current widths by new over old width: 124 x 2000 / 1000 = 248, where a
  // fresh 0.1 x 2000 would give 200. The minimum stays a third of the size column, 230 / 3.
  ASSERT_TRUE(w.fit(2000));
  EXPECT_DOUBLE_EQ(w.name, 340);
  EXPECT_DOUBLE_EQ(w.modified, 248);
  EXPECT_DOUBLE_EQ(w.size, 230);
  EXPECT_NEAR(w.minimum, 76.667, 0.001);

  FileColumnWidths d;
  d.fit(1000);
  // The name column would become exactly the minimum: refused.
  EXPECT_FALSE(d.drag(&FileColumnWidths::name, &FileColumnWidths::modified, d.minimum - d.name));
  // A refused drag must leave both columns untouched, since the drags below start from 170 and
  // 124.
  EXPECT_DOUBLE_EQ(d.name, 170);
  EXPECT_DOUBLE_EQ(d.modified, 124);
  // The partner would reach it: refused too.
  EXPECT_FALSE(d.drag(&FileColumnWidths::name, &FileColumnWidths::modified, 124 - d.minimum));
  // What one column gains its partner loses, so the sum stays 294: 170 + 30 and 124 - 30.
  ASSERT_TRUE(d.drag(&FileColumnWidths::name, &FileColumnWidths::modified, 30));
  EXPECT_DOUBLE_EQ(d.name, 200);
  EXPECT_DOUBLE_EQ(d.modified, 94);
  // A negative delta shrinks the first column, starting from the 94 left by the previous drag.
  ASSERT_TRUE(d.drag(&FileColumnWidths::modified, &FileColumnWidths::size, -10));
  EXPECT_DOUBLE_EQ(d.modified, 84);
  EXPECT_DOUBLE_EQ(d.size, 125);
}
