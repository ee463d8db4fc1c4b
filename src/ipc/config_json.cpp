// The JSON form of the configuration records that `SyncConfig`, `Socks` and
// `SocksWs` carry. Their fields are read leniently: a value of the wrong kind
// gives the field's empty value instead of failing the message, so that a
// peer with an older or newer record layout can still sync. Only the proxy
// settings and the trusted-device grants must be well-formed.
#include <cctype>

#include "ipc/channel.h"
#include "ipc/json_codec.h"
#include "vexo_common/log.h"

namespace ipc::json {

namespace {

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

}  // namespace

// --- map fields ----------------------------------------------------------------------------

// A map field: a JSON object whose entries are read one by one. An entry of
// the wrong kind is skipped whole and logged; the others are kept. Malformed
// JSON still fails the read.
template <class V>
struct Codec<EntryMap<V>> {
  using Base = std::unordered_map<std::string, V>;
  static bool read(Reader& r, EntryMap<V>& m) {
    return read_object_entries(r, m, [&](const std::string& key) {
      const auto at = r.mark();
      V value{};
      if (Codec<V>::read(r, value)) {
        m.insert_or_assign(key, std::move(value));
        return true;
      }
      NV_WARN(LOG_TARGET, "Ignoring configuration entry '{}': {}", key, r.message());
      r.clear_error();
      r.reset(at);
      return r.skip_value(true);
    });
  }
  static void write(Writer& w, const EntryMap<V>& m) { Codec<Base>::write(w, m); }
  static void debug(std::string& s, const EntryMap<V>& m) { Codec<Base>::debug(s, m); }
};

template <class V>
inline constexpr int kOpener<EntryMap<V>> = '{';

// --- records -------------------------------------------------------------------------------

// Fields of the records sent by older or newer peers: lenient, and may be missing.
constexpr unsigned kLoose = kAbsentOk | kLenient;

#define F(NAME, ...) field(#NAME, &C::NAME __VA_OPT__(, ) __VA_ARGS__)
NORVALIS_IPC_RECORD(Socks5Server, Named, "Socks5Server", "struct Socks5Server", "", 0, F(proxy, kLoose),
                    F(username, kLoose), F(password, kLoose | kSecret));
NORVALIS_IPC_RECORD(ConfigRecord, Named, "Config", "struct Config", "", 0, F(id, kLoose | kOmitEmpty),
                    F(enc_id, kLoose), F(password, kLoose | kSecret), F(salt, kLoose | kSecret),
                    F(key_pair, kLoose | kSecret), F(key_confirmed, kLoose), F(keys_confirmed, kLoose));
// The grants and the proxy settings must be well-formed.
NORVALIS_IPC_RECORD(Config2Record, Named, "Config2", "struct Config2", "", 0, F(rendezvous_server, kLoose),
                    F(nat_type, kLoose), F(serial, kLoose), F(unlock_pin, kLoose | kSecret),
                    F(trusted_devices, kLoose | kSecret | kOmitEmpty),
                    F(trusted_devices_v2, kAbsentOk | kSecret | kOmitEmpty), F(socks, kAbsentOk),
                    F(options, kLoose));
#undef F

#define NV_RECORD_CODEC(T)                                                           \
  bool Codec<T>::read(Reader& r, T& v) {                                             \
    v = T{};                                                                         \
    return read_record(r, v);                                                        \
  }                                                                                  \
  void Codec<T>::write(Writer& w, const T& v) { write_record(w, v); }                \
  void Codec<T>::debug(std::string& s, const T& v) { debug_record(s, v); }
NV_RECORD_CODEC(Socks5Server)
NV_RECORD_CODEC(ConfigRecord)
NV_RECORD_CODEC(Config2Record)
#undef NV_RECORD_CODEC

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
      TomlValue::Array arr;
      if (!Codec<TomlValue::Array>::read(r, arr)) return false;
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
          Codec<TomlValue::Array>::write(w, x);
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

}  // namespace ipc::json
