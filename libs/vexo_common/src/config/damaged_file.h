// Reading the settings files that keep a last good copy (the main file and
// the "2" file): a file whose content is damaged (empty, not UTF-8 text, not
// TOML, a field of the wrong kind, a field its own check refuses) is mended
// from what it still holds and from its last good copy, and what could not
// be mended is said once.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo_common/config.h"
#include "vexo_common/config_toml.h"

namespace vexo_common::config {

template <class R>
struct MendedRead {
  std::optional<R> record;               // none: the file is missing, or `error`
  std::optional<ConfigFileError> error;  // the file could not be read at all (its content is not the fault)
  bool mended = false;                   // the file is damaged: `record` is what was made of it
  bool from_good = false;                // ... with its last good copy
  // `record` is to be written over the file: its damaged content is kept
  // beside it as "<file>.bad", or it was empty and its last good copy gave
  // the rest (an empty file and no copy give the defaults, nothing to write).
  bool rewrite = false;
};

namespace detail {

// Keeps the damaged file at `path` as "<file>.bad" and says once what
// mending it gave (for the same damage: another damage later is said
// again), in the log and for the user (see SET_ASIDE_FILES). `unreadable`:
// the file as a whole is no record. Whether the mended record is to be
// written over the file (MendedRead::rewrite).
bool report_mended(const std::filesystem::path& path, const ConfigFileText& text,
                   const std::optional<ConfigFileError>& unreadable, bool has_good, const toml_io::Mended& mended);

// The table of the last good copy of `path`; none when it is missing or
// cannot be read.
std::optional<toml::table> last_good_table(const std::filesystem::path& path);

bool is_blank(std::string_view text);

// Says that `key`, which no field of the record at `path` reads (a setting
// put at the top of the file instead of in its table), is not kept: the
// next store writes the record whole. (Mending a damaged file names such
// keys among what it lost.)
void log_unknown_key(const std::filesystem::path& path, std::string_view key);

}  // namespace detail

template <class R>
MendedRead<R> read_mended(const std::filesystem::path& path, std::span<const toml_io::Field<R>> fields) {
  MendedRead<R> out;
  const ConfigFileText t = read_config_text(path);
  if (t.state == ConfigFileText::State::Missing) return out;
  if (t.state == ConfigFileText::State::Failed && !t.error.invalid_content()) {
    out.error = t.error;
    return out;
  }
  // What the file holds: all of it, or for a file that is no record as a
  // whole, the statements of it that read on their own.
  std::optional<ConfigFileError> unreadable;
  if (t.state == ConfigFileText::State::Failed) unreadable = t.error;
  bool whole = unreadable || detail::is_blank(t.text);
  std::string reason;
  std::optional<toml::table> table = whole ? std::nullopt : toml_io::parse(t.text, &reason);
  if (!whole && !table) {
    whole = true;
    unreadable = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
    unreadable->reason = reason;
    const std::string readable = toml_io::readable_statements(t.text);
    if (!readable.empty()) table = toml_io::parse(readable);
  }
  if (!table) table.emplace();
  std::vector<std::string> unknown;  // keys no field reads
  for (auto&& entry : *table) {
    const std::string key(entry.first.str());
    const auto reads = [&](const toml_io::Field<R>& f) { return f.key == key; };
    if (std::none_of(fields.begin(), fields.end(), reads)) unknown.push_back(key);
  }
  bool damaged = whole;
  for (const toml_io::Field<R>& f : fields)
    if (const toml::node* n = table->get(f.key);
        n && (!toml_io::well_formed(f, *n) || !toml_io::wrong_entries(f, *n).empty()))
      damaged = true;
  R rec;
  // A value that makes the whole record invalid: nothing of the file is taken.
  if (!damaged && !toml_io::read_fields<R>(*table, rec, fields, &reason)) {
    damaged = whole = true;
    unreadable = ConfigFileError{ConfigFileError::Kind::BadToml, {}, false};
    unreadable->reason = reason;
    table.emplace();
  }
  if (!damaged) {
    for (const std::string& key : unknown) detail::log_unknown_key(path, key);
    out.record = std::move(rec);
    return out;
  }
  const std::optional<toml::table> good = detail::last_good_table(path);
  toml_io::Mended m = toml_io::mend<R>(*table, good ? &*good : nullptr, whole, fields);
  // Written again whole, the file keeps none of them.
  for (const std::string& key : unknown) m.lost.push_back(toml_io::key_text(key));
  out.rewrite = detail::report_mended(path, t, unreadable, good.has_value(), m);
  out.mended = true;
  out.from_good = good.has_value();
  rec = R{};
  if (!toml_io::read_fields<R>(*table, rec, fields)) rec = R{};
  out.record = std::move(rec);
  return out;
}

}  // namespace vexo_common::config
