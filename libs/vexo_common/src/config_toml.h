// TOML reading helpers and the small writer the configuration records use.
// Only the records' own sources include this (it pulls in toml++).
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo_common::config::toml_io {

// Parses TOML text; nullopt when it is not valid TOML (a repeated key
// included), with the reader's own account of the fault and where it is
// ("... (line 3, column 7)") in `error` when given. The caller has already
// checked the text is UTF-8.
std::optional<toml::table> parse(std::string_view text, std::string* error = nullptr);

// Exact-type readers: the fallback when the key is absent or of another type.
std::string get_string(const toml::table& t, std::string_view key);
bool get_bool(const toml::table& t, std::string_view key);
// A signed 32-bit integer; 0 for other types or values out of range.
std::int32_t get_i32(const toml::table& t, std::string_view key);

// The entries of the table under `key` whose values are strings (booleans):
// an entry of another kind is left out with a warning naming it, so one bad
// entry never costs the others. Absent gives an empty map; a value that is
// not a table gives an empty map with a warning.
std::map<std::string, std::string> get_string_entries(const toml::table& t, std::string_view key);
std::map<std::string, bool> get_bool_entries(const toml::table& t, std::string_view key);

// A TOML value in canonical inline form (tables as { k = v }, keys sorted).
std::string value_text(const toml::node& n);
// What a value is, as a reader's error names it: "string \"x\"", "integer
// `5`", "floating point `1.5`", "boolean `true`", "datetime", "sequence",
// "map".
std::string kind_text(const toml::node& n);
// Whether value_text of `n` reads back: a dotted key parses into tables
// nested one per part, and their inline form nests no deeper than the
// reader takes.
bool inline_form_reads_back(const toml::node& n);

// Key and string forms as written: bare keys when possible, literal strings
// when the text allows it, else basic strings with escapes.
std::string key_text(std::string_view key);
std::string string_text(std::string_view s);

// Writes TOML text line by line.
class Writer {
 public:
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void raw(std::string_view key, std::string_view toml_value);
  // An array of byte arrays, one element per line, four-space indents and a
  // trailing comma after each element.
  void byte_arrays(std::string_view key, const std::vector<std::vector<std::uint8_t>>& arrays);
  // A table section header "[name]" preceded by a blank line.
  void table(std::string_view name);
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// ---- a record's fields as one table -------------------------------------------
//
// Each row names a field's key and its member: a text, a flag, a 32-bit
// integer, or a table of texts or flags under the key, read with the
// readers above and written with the Writer in row order; a field with a
// form of its own is a row with its own reader and writer. from_toml and
// to_toml of a record are the one table read and written.

template <class R>
struct OwnForm {
  // false: the record is not valid.
  bool (*read)(const toml::table& t, R& rec);
  void (*write)(Writer& w, const R& rec);
  // Whether a value under the key is one this field can hold; null: any.
  bool (*well_formed)(const toml::node& value) = nullptr;
  // Why `read` refused `value` (the value under the key); null: "invalid value".
  std::string (*refusal)(const toml::node& value) = nullptr;
};

enum class WriteRule {
  Always,
  UnlessEmpty,  // a text (or a field of its own form) left out of the file while it is empty
};

template <class R>
struct Field {
  using Member = std::variant<std::string R::*, bool R::*, std::int32_t R::*, std::map<std::string, std::string> R::*,
                              std::map<std::string, bool> R::*, OwnForm<R>>;
  std::string_view key;
  Member member;
  WriteRule rule = WriteRule::Always;
};

// `error`, when given, says why a field made the record invalid.
template <class R>
bool read_fields(const toml::table& t, R& rec, std::span<const Field<R>> fields, std::string* error = nullptr) {
  for (const Field<R>& f : fields) {
    bool ok = true;
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, OwnForm<R>>) {
            ok = m.read(t, rec);
            if (!ok && error) {
              const toml::node* value = t.get(f.key);
              *error = (value && m.refusal ? m.refusal(*value) : std::string("invalid value")) + " for key `" +
                       std::string(f.key) + "`";
            }
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            rec.*m = get_string(t, f.key);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            rec.*m = get_bool(t, f.key);
          } else if constexpr (std::is_same_v<M, std::int32_t R::*>) {
            rec.*m = get_i32(t, f.key);
          } else if constexpr (std::is_same_v<M, std::map<std::string, std::string> R::*>) {
            rec.*m = get_string_entries(t, f.key);
          } else {
            rec.*m = get_bool_entries(t, f.key);
          }
        },
        f.member);
    if (!ok) return false;
  }
  return true;
}

template <class R>
void write_fields(Writer& w, const R& rec, std::span<const Field<R>> fields) {
  for (const Field<R>& f : fields) {
    std::visit(
        [&](auto m) {
          using M = decltype(m);
          if constexpr (std::is_same_v<M, OwnForm<R>>) {
            m.write(w, rec);
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            if (f.rule == WriteRule::Always || !(rec.*m).empty()) w.string(f.key, rec.*m);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            w.boolean(f.key, rec.*m);
          } else if constexpr (std::is_same_v<M, std::int32_t R::*>) {
            w.integer(f.key, rec.*m);
          } else if constexpr (std::is_same_v<M, std::map<std::string, std::string> R::*>) {
            w.table(f.key);
            for (const auto& [k, v] : rec.*m) w.string(k, v);
          } else {
            w.table(f.key);
            for (const auto& [k, v] : rec.*m) w.boolean(k, v);
          }
        },
        f.member);
  }
}

// Whether `value` has the kind the field reads: a text, a flag, an integer
// of 32 bits, a table (its entries are checked one by one as they are read),
// or what a field of its own form accepts.
template <class R>
bool well_formed(const Field<R>& f, const toml::node& value) {
  return std::visit(
      [&](auto m) {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, OwnForm<R>>) {
          return !m.well_formed || m.well_formed(value);
        } else if constexpr (std::is_same_v<M, std::string R::*>) {
          return value.is_string();
        } else if constexpr (std::is_same_v<M, bool R::*>) {
          return value.is_boolean();
        } else if constexpr (std::is_same_v<M, std::int32_t R::*>) {
          auto* i = value.as_integer();
          return i && i->get() >= std::numeric_limits<std::int32_t>::min() &&
                 i->get() <= std::numeric_limits<std::int32_t>::max();
        } else {
          return value.is_table();
        }
      },
      f.member);
}

// The keys of the entries of a table field's value that are not of the kind
// its map holds (a number where a text belongs); none for other fields or a
// value that is no table.
template <class R>
std::vector<std::string> wrong_entries(const Field<R>& f, const toml::node& value) {
  std::vector<std::string> out;
  const toml::table* t = value.as_table();
  if (!t) return out;
  std::visit(
      [&](auto m) {
        using M = decltype(m);
        constexpr bool texts = std::is_same_v<M, std::map<std::string, std::string> R::*>;
        constexpr bool flags = std::is_same_v<M, std::map<std::string, bool> R::*>;
        if constexpr (texts || flags) {
          for (auto&& [k, v] : *t)
            if (texts ? !v.is_string() : !v.is_boolean()) out.emplace_back(k.str());
        }
      },
      f.member);
  return out;
}

// What mending a damaged record's table gave: the keys read from the file
// as they were, those taken from the last good copy, and those lost (an
// entry of a table lost alone as "<field>.<entry>").
struct Mended {
  std::vector<std::string> read, recovered, lost;
};

// Mends `damaged`, the table of a damaged file (what could be read of it):
// a field it holds with a value of the wrong kind, and, when the file was
// damaged `whole` (empty, not text, not TOML), every field it does not hold,
// is taken from `good` (the last good copy, when there is one) where that
// holds it well formed. A field of the wrong kind that cannot be taken is
// dropped and lost, as is, for a file damaged whole, a field the record
// always writes; an entry of the wrong kind in a table read from the file
// is dropped and lost alone.
template <class R>
Mended mend(toml::table& damaged, const toml::table* good, bool whole, std::span<const Field<R>> fields) {
  Mended out;
  for (const Field<R>& f : fields) {
    toml::node* have = damaged.get(f.key);
    if (have && well_formed(f, *have)) {
      // An entry of the wrong kind costs only itself: the table's others
      // are the user's settings as they were.
      for (const std::string& entry : wrong_entries(f, *have)) {
        (void)have->as_table()->erase(entry);
        out.lost.push_back(std::string(f.key) + "." + key_text(entry));
      }
      out.read.emplace_back(f.key);
      continue;
    }
    if (!have && !whole) continue;
    const toml::node* kept = good ? good->get(f.key) : nullptr;
    if (kept && well_formed(f, *kept)) {
      kept->visit([&](const auto& v) { damaged.insert_or_assign(f.key, v); });
      out.recovered.emplace_back(f.key);
      continue;
    }
    if (have) damaged.erase(f.key);
    if (have || f.rule == WriteRule::Always) out.lost.emplace_back(f.key);
  }
  return out;
}

// A record's from_toml and to_toml: its table read from the text (nullopt
// when the text is not TOML or a row finds the record invalid, with the
// reason in `error` when given) and written.
template <class R>
std::optional<R> record_from_toml(std::string_view text, std::span<const Field<R>> fields,
                                  std::string* error = nullptr) {
  auto parsed = parse(text, error);
  if (!parsed) return std::nullopt;
  R rec;
  if (!read_fields(*parsed, rec, fields, error)) return std::nullopt;
  return rec;
}

// What can still be read of a text that is not valid TOML as a whole: its
// statements (a key and its value, a multi-line array included, under its
// table header) each checked on its own, a repeated key taken at its last
// place, put together again. Empty when nothing of it reads or the text is
// past `max_bytes` (such a file is no configuration file of ours).
std::string readable_statements(std::string_view text, std::size_t max_bytes = 1 << 20);

template <class R>
std::string record_to_toml(const R& rec, std::span<const Field<R>> fields) {
  Writer w;
  write_fields(w, rec, fields);
  return w.text();
}

}  // namespace vexo_common::config::toml_io
