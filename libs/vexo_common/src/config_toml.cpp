#include "vexo_common/config_toml.h"

#include <cstdio>
#include <limits>
#include <sstream>

#include "vexo_common/config.h"
#include "vexo_common/log.h"

namespace vexo_common::config::toml_io {

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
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
