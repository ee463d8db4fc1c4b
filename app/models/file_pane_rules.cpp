#include "models/file_pane_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace app::models {

namespace {

struct IconRow {
  std::string_view glyph;
  std::initializer_list<std::string_view> extensions;
};

const std::array<IconRow, 10>& iconTable() {
  static const std::array<IconRow, 10> table{{
      {"image", {"png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "svg", "tif", "tiff"}},
      {"movie", {"mp4", "mov", "mkv", "avi", "webm"}},
      {"audio_file", {"mp3", "wav", "flac", "aac", "m4a", "ogg"}},
      {"folder_zip", {"zip", "rar", "7z", "gz", "tgz", "tar", "xz", "bz2", "dmg", "iso"}},
      {"picture_as_pdf", {"pdf"}},
      {"table_chart", {"xls", "xlsx", "csv", "ods"}},
      {"description", {"doc", "docx", "txt", "md", "rtf", "odt", "log"}},
      {"slideshow", {"ppt", "pptx", "key"}},
      {"now_widgets", {"exe", "msi", "app", "apk", "deb", "rpm", "pkg"}},
      {"code", {"rs",   "js",   "ts",  "py",  "go",  "c",    "h",   "cpp", "java", "kt",  "swift",
                "json", "yaml", "yml", "toml", "xml", "html", "css", "sh",  "ps1",  "bat", "sql",
                "hpp",  "cc",   "rb"}},
  }};
  return table;
}

}  // namespace

std::string vqFileIconFor(const std::string& name) {
  static constexpr std::string_view kPlain = "insert_drive_file";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string(kPlain);
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  for (const auto& row : iconTable())
    for (const auto e : row.extensions)
      if (e == ext) return std::string(row.glyph);
  return std::string(kPlain);
}

VqFileKind fileKindOf(std::int64_t entryType) {
  if (entryType == 3) return VqFileKind::drive;
  return entryType < 4 ? VqFileKind::folder : VqFileKind::file;
}

std::string transferBaseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const auto sep = p.find_last_of("/\\");
  if (sep != std::string_view::npos) p = p.substr(sep + 1);
  return p.empty() ? path : std::string(p);
}

std::string platformLabel(const std::string& platform) { return platform == "Mac OS" ? "macOS" : platform; }

bool FileColumnWidths::fit(double w) {
  // Nothing laid out yet: no width to fit to.
  if (w <= 0) return false;
  if (!fittedTo) {
    fittedTo = w;
    minimum = w * 0.115 / 3;
    name = w * 0.17;
    modified = std::max(w * 0.1, 124.0);
    size = w * 0.115;
    return true;
  }
  if (w == *fittedTo) return false;
  const double ratio = w / *fittedTo;
  fittedTo = w;
  minimum *= ratio;
  name *= ratio;
  modified *= ratio;
  size *= ratio;
  return true;
}

bool FileColumnWidths::drag(double FileColumnWidths::*first, double FileColumnWidths::*second, double dx) {
  double& a = this->*first;
  double& b = this->*second;
  // A column that would end at the minimum, give or take the rounding of
  // the sums, is refused.
  constexpr double kSlack = 1e-9;
  if (a + dx <= minimum + kSlack || b - dx <= minimum + kSlack) return false;
  a = std::max(a + dx, minimum);
  b = std::max(b - dx, minimum);
  return true;
}

}  // namespace app::models
