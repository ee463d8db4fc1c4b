// Keeping a configuration file that could not be read before it is written
// anew, the last good copy of a settings file, and what the user is told of
// a damaged one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "vexo_common/config.h"
#include "vexo_common/config/damaged_file.h"
#include "vexo_common/log.h"

namespace fs = std::filesystem;

namespace vexo_common::config {

Locked<std::vector<SetAsideFile>>& SET_ASIDE_FILES() {
  static Locked<std::vector<SetAsideFile>> files;
  return files;
}

namespace {

fs::path bad_path(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  return bad;
}

// What no main window has named yet of a file set aside: "<file>.bad.untold"
// beside its copy, holding the copy's path (empty when none was kept) on its
// first line and what mending gave (empty: the defaults are used) after it.
// Whichever process of the user set the file aside, the next main window
// reads it, names the file and removes it, so that the user hears of it
// once, where the user looks.
constexpr const char* kUntold = ".untold";
constexpr std::size_t kMaxUntoldBytes = 64 * 1024;

void mark_untold(const SetAsideFile& f) {
  // The settings files of the configuration directory, where the window
  // looks; a peer's record stays this process's to say.
  if (f.file.parent_path() != Config::file_with_suffix("").parent_path()) return;
  fs::path marker = bad_path(f.file);
  marker += kUntold;
  if (auto err = store_text(marker, f.kept.string() + "\n" + f.report, false))
    NV_WARN(LOG_TARGET, "Failed to note '{}' for the main window: {}", f.file.string(), err->text());
}

// Notes the file once, logging it as a warning unless `logged` already did
// (`logged`: the copy was made just now). A file already noted (or mended,
// which says more) is left as it is, unless it was set aside again since:
// that is new damage, said again.
void note_set_aside(const fs::path& path, const fs::path& bad, bool logged) {
  SetAsideFile noted{path, bad, {}, 0, log::enabled(log::Level::Warn, LOG_TARGET), false};
  // Marked under the lock this process's main window takes its list under,
  // so that it never misses its own mark.
  const bool fresh = SET_ASIDE_FILES().with([&](std::vector<SetAsideFile>& files) {
    auto at = std::find_if(files.begin(), files.end(), [&](const SetAsideFile& f) { return f.file == path; });
    if (at != files.end() && !logged) return false;
    if (at == files.end()) {
      files.push_back(noted);
    } else {
      *at = noted;
    }
    mark_untold(noted);
    return true;
  });
  if (fresh && !logged) NV_WARN(LOG_TARGET, "{}", noted.text());
}

std::string listed(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out.empty() ? "nothing" : out;
}

void take_untold_in(const fs::path& dir, std::vector<SetAsideFile>& files) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path marker = it->path();
    const std::string name = marker.filename().string();
    const std::string tail = std::string(".bad") + kUntold;
    if (name.size() <= tail.size() || !name.ends_with(tail)) continue;
    std::error_code gone;
    const auto size = fs::file_size(marker, gone);
    std::string text;
    if (!gone && size <= kMaxUntoldBytes) {
      const ConfigFileText t = read_config_text(marker);
      if (t.state == ConfigFileText::State::Text) text = t.text;
    }
    // Removed first: of two windows asking at once, one names the file.
    if (!fs::remove(marker, gone) || gone) continue;
    SetAsideFile f;
    f.file = dir / name.substr(0, name.size() - tail.size());
    const auto eol = text.find('\n');
    f.kept = text.substr(0, eol);
    if (eol != std::string::npos) f.report = text.substr(eol + 1);
    // The process that set it aside has it in its log.
    f.logged = true;
    // This process's own (its mark is the one just taken) stays as it is.
    if (std::none_of(files.begin(), files.end(), [&](const SetAsideFile& s) { return s.file == f.file; }))
      files.push_back(std::move(f));
  }
}

}  // namespace

std::string SetAsideFile::text() const {
  if (!report.empty()) return report;
  return "Unreadable configuration file '" + file.string() + "' is kept as '" + kept.string() +
         "'; the defaults are used";
}

std::vector<std::string> take_set_aside_lines() {
  return SET_ASIDE_FILES().with([](std::vector<SetAsideFile>& files) {
    std::vector<std::string> lines;
    for (auto& f : files) {
      if (f.shown) continue;
      f.shown = true;
      lines.push_back(f.text());
    }
    return lines;
  });
}

void take_untold_set_aside() {
  const fs::path dir = Config::file_with_suffix("").parent_path();
  if (dir.empty()) return;
  SET_ASIDE_FILES().with([&](std::vector<SetAsideFile>& files) { take_untold_in(dir, files); });
}

fs::path last_good_path(const fs::path& path) {
  fs::path good = path;
  good += ".good";
  return good;
}

namespace detail {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

void log_unknown_key(const fs::path& path, std::string_view key) {
  NV_WARN(LOG_TARGET, "Ignoring configuration entry '{}' of '{}': no setting of this file reads it, and it is not kept",
          toml_io::key_text(key), path.string());
}

std::optional<toml::table> last_good_table(const fs::path& path) {
  const ConfigFileText t = read_config_text(last_good_path(path));
  if (t.state != ConfigFileText::State::Text) return std::nullopt;
  return toml_io::parse(t.text);
}

std::optional<ConfigFileError> store_last_good(const fs::path& path, const std::optional<std::string>& text) {
  // A path that is no file's ("/", "") gets no copy: its own store refuses it.
  if (path.empty() || !path.has_filename()) return std::nullopt;
  const fs::path good = last_good_path(path);
  // Not waited for on disk: the file written next is, and the copy only
  // stands in for it when it is damaged later; waiting twice made every
  // settings change twice as slow.
  auto err = store_text(good, text, false);
  if (!err) return std::nullopt;
  std::error_code ec;
  fs::remove(good, ec);
  if (!ec) {
    NV_WARN(LOG_TARGET, "Failed to write the last good copy '{}' of '{}': {}; it is removed", good.string(),
            path.string(), err->text());
    return std::nullopt;
  }
  return err;
}

bool report_mended(const fs::path& path, const ConfigFileText& text, const std::optional<ConfigFileError>& unreadable,
                   bool has_good, const toml_io::Mended& mended) {
  // An empty file holds nothing to keep.
  const bool keep = !(text.state == ConfigFileText::State::Text && text.text.empty());
  const KeptCopy kept = keep ? keep_copy(path) : KeptCopy::Nothing;
  const bool have_copy = kept == KeptCopy::Now || kept == KeptCopy::Already;
  const std::size_t damage = std::hash<std::string>{}(text.text) ^ static_cast<std::size_t>(text.state);
  // Claimed here, so that of the threads meeting the same damage one says it.
  const bool fresh = SET_ASIDE_FILES().with([&](std::vector<SetAsideFile>& files) {
    auto it = std::find_if(files.begin(), files.end(), [&](const SetAsideFile& f) { return f.file == path; });
    if (it != files.end() && !it->report.empty() && it->damage == damage) return false;
    SetAsideFile claim{path, {}, "Configuration file '" + path.string() + "' is damaged", damage, true, true};
    if (it == files.end())
      files.push_back(std::move(claim));
    else
      *it = std::move(claim);
    return true;
  });
  if (!fresh) return have_copy || (!keep && has_good);
  if (unreadable) NV_ERROR(LOG_TARGET, "Failed to load config '{}': {}", path.string(), unreadable->text());
  std::string report = "Configuration file '" + path.string() + "' is damaged: read back from it: " +
                       listed(mended.read) + "; ";
  if (has_good)
    report += "taken from its last good copy '" + last_good_path(path).string() + "': " + listed(mended.recovered);
  else
    report += "there is no last good copy to take the rest from";
  report += "; lost: " + listed(mended.lost);
  if (std::find(mended.lost.begin(), mended.lost.end(), "key_pair") != mended.lost.end())
    report += "; the device gets a new key pair";
  if (have_copy) report += "; the damaged file is kept as '" + bad_path(path).string() + "'";
  const SetAsideFile said{path, have_copy ? bad_path(path) : fs::path(), report, damage,
                          log::enabled(log::Level::Warn, LOG_TARGET), false};
  SET_ASIDE_FILES().with([&](std::vector<SetAsideFile>& files) {
    for (auto& f : files)
      if (f.file == path) f = said;
    mark_untold(said);
  });
  NV_WARN(LOG_TARGET, "{}", report);
  return have_copy || (!keep && has_good);
}

KeptCopy keep_unreadable(const fs::path& path) {
  const KeptCopy kept = keep_copy(path);
  if (kept == KeptCopy::Now || kept == KeptCopy::Already) note_set_aside(path, bad_path(path), kept == KeptCopy::Now);
  return kept;
}

KeptCopy keep_copy(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return KeptCopy::Nothing;

  const fs::path bad = bad_path(path);
  // Kept when it was loaded (here or by another process of the user): the
  // store that follows finds the same file.
  if (fs::equivalent(path, bad, ec)) return KeptCopy::Already;
  // A name of this thread's own beside the copy, then one rename: an older
  // copy is replaced whole and a reader of ".bad" never sees half a file.
  fs::path tmp = bad;
  tmp += "." + std::to_string(::getpid()) + "_" + std::to_string(::gettid());
  ::unlink(tmp.c_str());
  // A second link needs no read access and keeps the owner and the mode;
  // where links are refused, a copy.
  std::string why;
  if (::link(path.c_str(), tmp.c_str()) != 0) {
    why = std::strerror(errno);
    fs::copy_file(path, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ::unlink(tmp.c_str());
      NV_ERROR(LOG_TARGET, "Failed to keep unreadable configuration file '{}' as '{}': {}; {}; leaving it unchanged",
               path.string(), bad.string(), why, ec.message());
      return KeptCopy::Failed;
    }
  }
  if (::rename(tmp.c_str(), bad.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    NV_ERROR(LOG_TARGET, "Failed to keep unreadable configuration file '{}' as '{}': {}; leaving it unchanged",
             path.string(), bad.string(), why);
    return KeptCopy::Failed;
  }
  NV_WARN(LOG_TARGET, "Kept unreadable configuration file '{}' as '{}'", path.string(), bad.string());
  return KeptCopy::Now;
}

}  // namespace detail

bool keep_unreadable_file(const fs::path& path) { return detail::keep_unreadable(path) != detail::KeptCopy::Failed; }

}  // namespace vexo_common::config
