// TOML reading helpers and the small writer the configuration records use.
// Only the records' own sources include this (it pulls in toml++).
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo_common::config::toml_io {

// Parses TOML text; nullopt when it is not valid TOML (a repeated key
// included). The caller has already checked the text is UTF-8.
std::optional<toml::table> parse(std::string_view text);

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

}  // namespace vexo_common::config::toml_io
