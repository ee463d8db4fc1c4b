// The JSON form of the configuration records that `SyncConfig`, `Socks` and
// `SocksWs` carry. Their fields are read leniently: a value of the wrong kind
// gives the field's empty value instead of failing the message, so that a
// peer with an older or newer record layout can still sync. Only the proxy
// settings and the trusted-device grants must be well-formed.
#include <array>
#include <cctype>
#include <cstdlib>

#include "ipc/json_codec.h"

namespace ipc::json {

namespace {

// Runs `read` for a lenient field. On failure the field takes its empty
// value: a scalar of the wrong kind is consumed; a container where a
// different kind is expected (`unconsumed` lists those openers) is left in
// place, so that the record then fails at its separator, except in buffered
// content, where it is skipped whole.
template <class T, class ReadFn>
bool lenient(Reader& r, T& out, std::string_view unconsumed, ReadFn read) {
  const int c = r.peek_ws();
  if (c >= 0 && unconsumed.find(static_cast<char>(c)) != std::string_view::npos) {
    out = T{};
    return r.buffered() ? r.skip_value(true) : true;
  }
  const auto m = r.mark();
  if (read(out)) return true;
  r.clear_error();
  r.reset(m);
  out = T{};
  return r.skip_value(true);
}

bool lenient_text(Reader& r, std::string& out) {
  return lenient(r, out, "[{", [&](std::string& v) { return r.read_text(v); });
}

bool lenient_bool(Reader& r, bool& out) {
  return lenient(r, out, "[{", [&](bool& v) { return r.read_bool(v); });
}

bool lenient_i32(Reader& r, int32_t& out) {
  return lenient(r, out, "[{", [&](int32_t& v) { return Codec<int32_t>::read(r, v); });
}

template <class T>
bool lenient_codec(Reader& r, T& out, std::string_view unconsumed) {
  return lenient(r, out, unconsumed, [&](T& v) { return Codec<T>::read(r, v); });
}

// Reads a record in object or list form; `field(i)` reads field i at the cursor.
template <size_t N, class FieldFn>
bool read_config_record(Reader& r, const std::array<std::string_view, N>& names, std::string_view expecting,
                        FieldFn field) {
  const int c = r.peek_ws();
  if (c == '{') {
    r.bump();
    if (!r.enter()) return false;
    std::array<bool, N> seen{};
    bool first = true, has;
    std::string key;
    for (;;) {
      if (!r.next_key(key, first, has)) return false;
      if (!has) break;
      const size_t idx = find_name(names, key);
      if (idx == kNoName) {
        if (!r.skip_value(false)) return false;
        continue;
      }
      if (seen[idx]) return r.duplicate_field(names[idx]);
      seen[idx] = true;
      if (!field(idx)) return false;
    }
    return r.end_object();
  }
  if (c == '[') {
    r.bump();
    if (!r.enter()) return false;
    bool first = true, has;
    for (size_t i = 0; i < N; ++i) {
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      if (!field(i)) return false;
    }
    return r.end_array(N);
  }
  return r.invalid_type(expecting);
}

constexpr std::array<std::string_view, 3> kSocksFields = {"proxy", "username", "password"};
constexpr std::array<std::string_view, 7> kConfigFields = {"id",       "enc_id",        "password",      "salt",
                                                           "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 8> kConfig2Fields = {
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "trusted_devices_v2", "socks",
    "options"};

constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

// TOML date-times: a date (YYYY-MM-DD), a time (HH:MM:SS[.frac]) or both,
// joined by 'T', 't' or a space, with an optional offset (Z or +HH:MM).
bool valid_toml_datetime(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t n, int& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto time = [&]() {
    int h, m, sec;
    if (!digits(2, h) || !lit(':') || !digits(2, m) || !lit(':') || !digits(2, sec)) return false;
    if (h > 23 || m > 59 || sec > 60) return false;
    if (lit('.')) {
      size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == start) return false;
    }
    return true;
  };
  bool has_date = s.size() >= 10 && s[4] == '-';
  if (has_date) {
    int y, mo, d;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return false;
    if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return false;
    if (i == s.size()) return true;
    if (!(lit('T') || lit('t') || lit(' '))) return false;
    if (!time()) return false;
    if (i == s.size()) return true;
    if (lit('Z') || lit('z')) return i == s.size();
    int oh, om;
    if (!(lit('+') || lit('-')) || !digits(2, oh) || !lit(':') || !digits(2, om)) return false;
    return oh <= 23 && om <= 59 && i == s.size();
  }
  return time() && i == s.size();
}

void debug_text_field(std::string& s, std::string_view name, const std::string& v, bool& first) {
  if (!first) s += ", ";
  first = false;
  s += name;
  s += ": ";
  s += quote(v);
}

void debug_redacted_field(std::string& s, std::string_view name, bool& first) {
  if (!first) s += ", ";
  first = false;
  s += name;
  s += ": ";
  s += kRedacted;
}

}  // namespace

// --- proxy settings ---------------------------------------------------------------------

bool Codec<Socks5Server>::read(Reader& r, Socks5Server& v) {
  v = Socks5Server{};
  std::string* fields[] = {&v.proxy, &v.username, &v.password};
  return read_config_record(r, kSocksFields, "struct Socks5Server",
                            [&](size_t i) { return lenient_text(r, *fields[i]); });
}

void Codec<Socks5Server>::write(Writer& w, const Socks5Server& v) {
  w.raw("{\"proxy\":");
  w.str(v.proxy);
  w.raw(",\"username\":");
  w.str(v.username);
  w.raw(",\"password\":");
  w.str(v.password);
  w.ch('}');
}

void Codec<Socks5Server>::debug(std::string& s, const Socks5Server& v) {
  bool first = true;
  s += "Socks5Server { ";
  debug_text_field(s, "proxy", v.proxy, first);
  debug_text_field(s, "username", v.username, first);
  debug_redacted_field(s, "password", first);
  s += " }";
}

// --- TOML values --------------------------------------------------------------------------

bool Codec<TomlValue>::read(Reader& r, TomlValue& v) {
  const int c = r.peek_ws();
  switch (c) {
    case '"': {
      std::string s;
      if (!r.string(s)) return false;
      v.v = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.read_bool(b)) return false;
      v.v = b;
      return true;
    }
    case 'n':
      return r.invalid_type("any valid TOML value");
    case '[': {
      r.bump();
      if (!r.enter()) return false;
      TomlValue::Array arr;
      bool first = true, has;
      for (;;) {
        if (!r.next_element(first, has)) return false;
        if (!has) break;
        arr.emplace_back();
        if (!read(r, arr.back())) return false;
      }
      if (!r.end_array(arr.size())) return false;
      v.v = std::move(arr);
      return true;
    }
    case '{': {
      r.bump();
      if (!r.enter()) return false;
      TomlValue::Table table;
      bool first = true, has;
      std::string key;
      for (;;) {
        if (!r.next_key(key, first, has)) return false;
        if (!has) break;
        if (key == kDatetimeKey && table.empty()) {
          // A date-time is an object whose first key is the marker.
          if (r.peek_ws() != '"') return r.invalid_type("string containing a datetime");
          std::string text;
          if (!r.string(text)) return false;
          if (!valid_toml_datetime(text)) return r.fail("failed to parse datetime");
          const int e = r.peek_ws();
          if (e == ',') return r.fail_peek("trailing comma");
          if (e != '}') return e < 0 ? r.fail_peek("EOF while parsing an object") : r.fail_peek("trailing characters");
          r.bump();
          r.leave();
          v.v = TomlDatetime{std::move(text)};
          return true;
        }
        if (table.count(key)) return r.fail("duplicate key: `" + key + "`");
        TomlValue item;
        if (!read(r, item)) return false;
        table.emplace(key, std::move(item));
      }
      if (!r.end_object()) return false;
      v.v = std::move(table);
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.number(n)) return false;
        if (n.kind == Number::Kind::Float) {
          v.v = n.f;
        } else if (n.kind == Number::Kind::NegInt) {
          v.v = n.i;
        } else {
          if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return r.fail("u64 value was too large");
          v.v = static_cast<int64_t>(n.u);
        }
        return true;
      }
      return r.invalid_type("any valid TOML value");
  }
}

void Codec<TomlValue>::write(Writer& w, const TomlValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          w.str(x);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          w.i64(x);
        } else if constexpr (std::is_same_v<X, double>) {
          w.f64(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<X, TomlDatetime>) {
          w.raw("{");
          w.str(kDatetimeKey);
          w.ch(':');
          w.str(x.text);
          w.ch('}');
        } else if constexpr (std::is_same_v<X, TomlValue::Array>) {
          w.ch('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) w.ch(',');
            write(w, x[i]);
          }
          w.ch(']');
        } else {
          w.ch('{');
          bool first = true;
          for (const auto& [k, item] : x) {
            w.key(k, first);
            write(w, item);
          }
          w.ch('}');
        }
      },
      v.v);
}

void Codec<TomlValue>::debug(std::string& s, const TomlValue& v) {
  std::string json;
  Writer w(json);
  write(w, v);
  s += json;
}

// --- configuration records ----------------------------------------------------------------

bool Codec<ConfigRecord>::read(Reader& r, ConfigRecord& v) {
  v = ConfigRecord{};
  return read_config_record(r, kConfigFields, "struct Config", [&](size_t i) {
    switch (i) {
      case 0: return lenient_text(r, v.id);
      case 1: return lenient_text(r, v.enc_id);
      case 2: return lenient_text(r, v.password);
      case 3: return lenient_text(r, v.salt);
      case 4: return lenient_codec(r, v.key_pair, "{");
      case 5: return lenient_bool(r, v.key_confirmed);
      default: return lenient_codec(r, v.keys_confirmed, "[");
    }
  });
}

void Codec<ConfigRecord>::write(Writer& w, const ConfigRecord& v) {
  bool first = true;
  w.ch('{');
  if (!v.id.empty()) {
    w.key("id", first);
    w.str(v.id);
  }
  w.key("enc_id", first);
  w.str(v.enc_id);
  w.key("password", first);
  w.str(v.password);
  w.key("salt", first);
  w.str(v.salt);
  w.key("key_pair", first);
  Codec<std::pair<Bytes, Bytes>>::write(w, v.key_pair);
  w.key("key_confirmed", first);
  w.boolean(v.key_confirmed);
  w.key("keys_confirmed", first);
  Codec<std::unordered_map<std::string, bool>>::write(w, v.keys_confirmed);
  w.ch('}');
}

void Codec<ConfigRecord>::debug(std::string& s, const ConfigRecord& v) {
  bool first = true;
  s += "Config { ";
  debug_text_field(s, "id", v.id, first);
  debug_text_field(s, "enc_id", v.enc_id, first);
  debug_redacted_field(s, "password", first);
  debug_redacted_field(s, "salt", first);
  debug_redacted_field(s, "key_pair", first);
  s += ", key_confirmed: ";
  s += v.key_confirmed ? "true" : "false";
  s += ", keys_confirmed: ";
  Codec<std::unordered_map<std::string, bool>>::debug(s, v.keys_confirmed);
  s += " }";
}

bool Codec<Config2Record>::read(Reader& r, Config2Record& v) {
  v = Config2Record{};
  return read_config_record(r, kConfig2Fields, "struct Config2", [&](size_t i) {
    switch (i) {
      case 0: return lenient_text(r, v.rendezvous_server);
      case 1: return lenient_i32(r, v.nat_type);
      case 2: return lenient_i32(r, v.serial);
      case 3: return lenient_text(r, v.unlock_pin);
      case 4: return lenient_text(r, v.trusted_devices);
      case 5: return Codec<std::optional<TomlValue>>::read(r, v.trusted_devices_v2);
      case 6: return Codec<std::optional<Socks5Server>>::read(r, v.socks);
      default: return lenient_codec(r, v.options, "[");
    }
  });
}

void Codec<Config2Record>::write(Writer& w, const Config2Record& v) {
  bool first = true;
  w.ch('{');
  w.key("rendezvous_server", first);
  w.str(v.rendezvous_server);
  w.key("nat_type", first);
  w.i64(v.nat_type);
  w.key("serial", first);
  w.i64(v.serial);
  w.key("unlock_pin", first);
  w.str(v.unlock_pin);
  if (!v.trusted_devices.empty()) {
    w.key("trusted_devices", first);
    w.str(v.trusted_devices);
  }
  if (v.trusted_devices_v2) {
    w.key("trusted_devices_v2", first);
    Codec<TomlValue>::write(w, *v.trusted_devices_v2);
  }
  w.key("socks", first);
  Codec<std::optional<Socks5Server>>::write(w, v.socks);
  w.key("options", first);
  Codec<std::unordered_map<std::string, std::string>>::write(w, v.options);
  w.ch('}');
}

void Codec<Config2Record>::debug(std::string& s, const Config2Record& v) {
  bool first = true;
  s += "Config2 { ";
  debug_text_field(s, "rendezvous_server", v.rendezvous_server, first);
  s += ", nat_type: " + std::to_string(v.nat_type) + ", serial: " + std::to_string(v.serial);
  debug_redacted_field(s, "unlock_pin", first);
  debug_redacted_field(s, "trusted_devices", first);
  debug_redacted_field(s, "trusted_devices_v2", first);
  s += ", socks: ";
  Codec<std::optional<Socks5Server>>::debug(s, v.socks);
  s += ", options: ";
  Codec<std::unordered_map<std::string, std::string>>::debug(s, v.options);
  s += " }";
}

// The two records of `SyncConfig`, as a two-element array.
bool Codec<ConfigPair>::read(Reader& r, ConfigPair& v) {
  static constexpr std::string_view kExpect = "a tuple of size 2";
  bool first = true;
  return begin_tuple(r, kExpect) && tuple_element(r, first, 0, kExpect) && Codec<ConfigRecord>::read(r, v.first) &&
         tuple_element(r, first, 1, kExpect) && Codec<Config2Record>::read(r, v.second) && r.end_array(2);
}

void Codec<ConfigPair>::write(Writer& w, const ConfigPair& v) {
  w.ch('[');
  Codec<ConfigRecord>::write(w, v.first);
  w.ch(',');
  Codec<Config2Record>::write(w, v.second);
  w.ch(']');
}

void Codec<ConfigPair>::debug(std::string& s, const ConfigPair& v) {
  s += '(';
  Codec<ConfigRecord>::debug(s, v.first);
  s += ", ";
  Codec<Config2Record>::debug(s, v.second);
  s += ')';
}

}  // namespace ipc::json
