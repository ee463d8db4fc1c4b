#include "vexo_common/config_toml.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include "vexo_common/config.h"
#include "vexo_common/json_read_errors.h"
#include "vexo_common/log.h"

namespace vexo_common::config::toml_io {

std::optional<toml::table> parse(std::string_view text, std::string* error) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) {
      const toml::source_position at = e.source().begin;
      // One line: it ends up in a log line and in a command's one-line answer.
      std::string what(e.description());
      std::replace(what.begin(), what.end(), '\n', ' ');
      *error = what + " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
    }
    return std::nullopt;
  }
}

std::string get_string(const toml::table& t, std::string_view key) {
  if (auto* n = t.get(key); n && n->is_string()) return n->as_string()->get();
  return {};
}

bool get_bool(const toml::table& t, std::string_view key) {
  if (auto* n = t.get(key); n && n->is_boolean()) return n->as_boolean()->get();
  return false;
}

std::int32_t get_i32(const toml::table& t, std::string_view key) {
  if (auto* n = t.get(key); n && n->is_integer()) {
    std::int64_t v = n->as_integer()->get();
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(v);
  }
  return 0;
}

namespace {

// The kind of a TOML value, for log lines.
std::string_view kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date-time";
  }
}

template <class V>
std::map<std::string, V> get_entries(const toml::table& t, std::string_view key, std::string_view wanted) {
  std::map<std::string, V> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  const toml::table* table = n->as_table();
  if (!table) {
    NV_WARN(LOG_TARGET, "Ignoring configuration entry '{}': {} where a table belongs", key, kind_name(*n));
    return out;
  }
  for (auto&& [k, v] : *table) {
    if (auto* value = v.template as<V>()) {
      out.emplace(std::string(k.str()), value->get());
    } else {
      NV_WARN(LOG_TARGET, "Ignoring configuration entry '{}.{}': {} where {} belongs", key, k.str(), kind_name(v),
              wanted);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> get_string_entries(const toml::table& t, std::string_view key) {
  return get_entries<std::string>(t, key, "a string");
}

std::map<std::string, bool> get_bool_entries(const toml::table& t, std::string_view key) {
  return get_entries<bool>(t, key, "a boolean");
}

std::string key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : string_text(key);
}

std::string string_text(std::string_view s) {
  bool literal = true;
  for (unsigned char c : s) {
    if (c == '\'' || (c < 0x20 && c != '\t') || c == 0x7F) {
      literal = false;
      break;
    }
  }
  if (literal) return "'" + std::string(s) + "'";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// The reader's limit on nested arrays and inline tables, with room to spare.
constexpr int kMaxInlineDepth = 200;

// Whether `n` nests at most `left` levels more; stops descending there.
bool nests_within(const toml::node& n, int left) {
  if (left < 0) return false;
  if (auto* a = n.as_array()) {
    for (auto& e : *a)
      if (!nests_within(e, left - 1)) return false;
  } else if (auto* t = n.as_table()) {
    for (auto&& [k, v] : *t)
      if (!nests_within(v, left - 1)) return false;
  }
  return true;
}

}  // namespace

bool inline_form_reads_back(const toml::node& n) { return nests_within(n, kMaxInlineDepth); }

std::string kind_text(const toml::node& n) {
  if (auto* s = n.as_string()) return json_read::unexpected(nlohmann::json(s->get()));
  if (n.is_integer()) return "integer `" + value_text(n) + "`";
  if (n.is_floating_point()) return "floating point `" + value_text(n) + "`";
  if (n.is_boolean()) return "boolean `" + value_text(n) + "`";
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "datetime";
}

std::string value_text(const toml::node& n) {
  if (auto* s = n.as_string()) return string_text(s->get());
  if (auto* i = n.as_integer()) return std::to_string(i->get());
  if (auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto* a = n.as_array()) {
    std::string out = "[";
    bool first = true;
    for (auto& e : *a) {
      if (!first) out += ", ";
      first = false;
      out += value_text(e);
    }
    return out + "]";
  }
  if (auto* t = n.as_table()) {
    if (t->empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (auto&& [k, v] : *t) {
      if (!first) out += ", ";
      first = false;
      out += key_text(k.str()) + " = " + value_text(v);
    }
    return out + " }";
  }
  // Floats and date-times: toml++ prints their TOML form.
  std::ostringstream os;
  n.visit([&](auto&& v) { os << v; });
  return os.str();
}

void Writer::string(std::string_view key, std::string_view value) {
  out_ += key_text(key) + " = " + string_text(value) + "\n";
}

void Writer::integer(std::string_view key, std::int64_t value) {
  out_ += key_text(key) + " = " + std::to_string(value) + "\n";
}

void Writer::boolean(std::string_view key, bool value) {
  out_ += key_text(key) + " = " + (value ? "true" : "false") + "\n";
}

void Writer::raw(std::string_view key, std::string_view toml_value) {
  out_ += key_text(key) + " = " + std::string(toml_value) + "\n";
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '\'' || c == '"' || c == ' ';
}

// "[name]" alone on its line (an array's opening "[" or "[5]," is not).
bool is_table_header(std::string_view line) {
  line = trimmed(line);
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  const std::string_view name = trimmed(line.substr(1, line.size() - 2));
  if (name.empty() || name.front() == '[') return false;
  for (char c : name)
    if (!is_key_char(c)) return false;
  return true;
}

// "key = ..." (a statement's first line).
bool starts_statement(std::string_view line) {
  line = trimmed(line);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view key = trimmed(line.substr(0, eq));
  if (key.empty()) return false;
  for (char c : key)
    if (!is_key_char(c)) return false;
  // A quoted key is closed before its "=" (an array's "a=b" text is no key).
  if (key.front() == '"' || key.front() == '\'') return key.size() >= 2 && key.back() == key.front();
  return true;
}

// How many brackets and braces a line opens less those it closes, outside
// quotes and comments: a value goes on over the next lines while some are
// open.
int bracket_depth(std::string_view line) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return depth;
}

}  // namespace

// The largest damaged text whose clashing statements are sorted out one by
// one.
constexpr std::size_t kMaxStatementsRetried = 64 * 1024;

std::string readable_statements(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return {};
  struct Statement {
    std::string header;  // "[name]" or empty for the top level
    std::string text;
  };
  std::vector<Statement> statements;
  std::string header;
  int open = 0;  // brackets the last statement left open
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A value's further lines, up to a line that starts anew (the value
    // was left open by the damage).
    if (open > 0 && !statements.empty() && !is_table_header(line) && !starts_statement(line)) {
      statements.back().text += std::string(line) + "\n";
      open += bracket_depth(line);
    } else if (is_table_header(line)) {
      header = std::string(trimmed(line));
      open = 0;
    } else if (starts_statement(line)) {
      statements.push_back({header, std::string(line) + "\n"});
      open = bracket_depth(line.substr(line.find('=') + 1));
    }
  }
  // Each statement on its own; a key seen again replaces the earlier one.
  std::vector<std::string> ids(statements.size());
  std::map<std::string, std::size_t> last;  // header and key -> its last readable statement
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    if (!parse(st.header.empty() ? st.text : st.header + "\n" + st.text)) continue;
    ids[i] = st.header + "\n" + std::string(trimmed(std::string_view(st.text).substr(0, st.text.find('='))));
    last[ids[i]] = i;
  }
  const auto kept = [&](std::size_t i) {
    auto it = ids[i].empty() ? last.end() : last.find(ids[i]);
    return it != last.end() && it->second == i;
  };
  // Back together, the top level first, each table's statements under one
  // header.
  std::string out;
  std::vector<std::string> headers;                          // in their first order
  std::map<std::string, std::vector<std::size_t>> in_table;  // header -> its statements
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!kept(i)) continue;
    const std::string& h = statements[i].header;
    if (h.empty()) {
      out += statements[i].text;
      continue;
    }
    auto& list = in_table[h];
    if (list.empty()) headers.push_back(h);
    list.push_back(i);
  }
  std::string tables;
  for (const std::string& h : headers) {
    tables += h + "\n";
    for (std::size_t i : in_table[h]) tables += statements[i].text;
  }
  if (parse(out + tables)) return out + tables;
  // Statements that read on their own may still clash together (a dotted
  // key at the top naming a table that also has its header): each is then
  // taken only while what was taken before still reads with it, the
  // tables' statements first, where a record keeps its maps. One parse per
  // statement: only for a text of the size settings files have.
  if (text.size() > kMaxStatementsRetried) return {};
  tables.clear();
  for (const std::string& h : headers) {
    bool opened = false;
    for (std::size_t i : in_table[h]) {
      std::string with = tables + (opened ? "" : h + "\n") + statements[i].text;
      if (!parse(with)) continue;
      tables = std::move(with);
      opened = true;
    }
  }
  std::string top;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!kept(i) || !statements[i].header.empty()) continue;
    if (parse(top + statements[i].text + tables)) top += statements[i].text;
  }
  return top + tables;
}

void Writer::byte_arrays(std::string_view key, const std::vector<std::vector<std::uint8_t>>& arrays) {
  auto inner = [](const std::vector<std::uint8_t>& a, const std::string& indent) {
    if (a.empty()) return std::string("[]");
    if (a.size() == 1) return "[" + std::to_string(a[0]) + "]";
    std::string s = "[\n";
    for (auto b : a) s += indent + "    " + std::to_string(b) + ",\n";
    return s + indent + "]";
  };
  out_ += key_text(key) + " = ";
  if (arrays.size() < 2) {
    out_ += "[";
    if (!arrays.empty()) out_ += inner(arrays[0], "");
    out_ += "]\n";
    return;
  }
  out_ += "[\n";
  for (auto& a : arrays) out_ += "    " + inner(a, "    ") + ",\n";
  out_ += "]\n";
}

void Writer::table(std::string_view name) {
  if (!out_.empty()) out_ += "\n";
  out_ += "[" + key_text(name) + "]\n";
}

}  // namespace vexo_common::config::toml_io
