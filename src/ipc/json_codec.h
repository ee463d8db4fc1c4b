// Internal: the JSON forms of the IPC payload types, shared by the message
// codec (data_json.cpp) and the configuration-record codec (config_json.cpp).
//
// Every type has a Codec<T> with read (strict, from the pull reader), write
// (compact) and debug (a readable line for logs). Records are described once
// by a field table (RecordInfo) from which their reader, writer and debug text
// are derived; enums in the {"t":..,"c":..} form share one envelope reader.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/data.h"
#include "ipc/json_reader.h"
#include "ipc/json_writer.h"

namespace ipc::json {

// A non-owning reference to a callable.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>, int> = 0>
  FnRef(F&& f)  // NOLINT(implicit)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// --- envelopes -----------------------------------------------------------------------

// An enum in the {"t": name, "c": content} form.
struct AdjacentSpec {
  std::string_view enum_name;                // "Data", "FS", ...
  std::string_view expecting;                // "adjacently tagged enum FS"
  std::span<const std::string_view> names;   // variant names in index order
  std::string_view index_text;               // "variant index 0 <= i < 18"; empty: no numeric tags
};

// Reads the enum at the cursor. `content(idx, true)` reads the content of
// variant idx at the cursor; `content(idx, false)` is called when the object
// has no "c" and must either build the variant without content or fail.
bool read_adjacent(Reader& r, const AdjacentSpec& spec, FnRef<bool(size_t, bool)> content);

// Reads an enum in the external form: a bare name string for a variant
// without content, or an object of one key, the name, whose value is the
// content. `has_content(idx)` tells which variants carry content;
// `content(idx, true)` reads it, `content(idx, false)` builds a variant
// without content.
bool read_external(Reader& r, std::span<const std::string_view> names, FnRef<bool(size_t)> has_content,
                   FnRef<bool(size_t, bool)> content);

size_t find_name(std::span<const std::string_view> names, std::string_view name);
inline constexpr size_t kNoName = static_cast<size_t>(-1);

// --- codecs ---------------------------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Redaction mark for secrets in debug texts.
inline constexpr std::string_view kRedacted = "<redacted>";

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void debug(std::string& s, bool v) { s += v ? "true" : "false"; }
};

template <class I, const char* Expect>
struct IntCodec {
  static bool read(Reader& r, I& v) {
    // Set only on success; the initial value keeps g++ from reporting a
    // use before it where the reader's failure paths are inlined (a batch).
    if constexpr (std::is_signed_v<I>) {
      int64_t t = 0;
      if (!r.read_signed(t, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), Expect)) return false;
      v = static_cast<I>(t);
    } else {
      uint64_t t = 0;
      if (!r.read_unsigned(t, std::numeric_limits<I>::max(), Expect)) return false;
      v = static_cast<I>(t);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.i64(v);
    else
      w.u64(v);
  }
  static void debug(std::string& s, I v) { s += std::to_string(v); }
};
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";
inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
template <>
struct Codec<int32_t> : IntCodec<int32_t, kI32> {};
template <>
struct Codec<int64_t> : IntCodec<int64_t, kI64> {};
template <>
struct Codec<uint8_t> : IntCodec<uint8_t, kU8> {};
template <>
struct Codec<uint16_t> : IntCodec<uint16_t, kU16> {};
template <>
struct Codec<uint32_t> : IntCodec<uint32_t, kU32> {};
template <>
struct Codec<uint64_t> : IntCodec<uint64_t, kU64> {};
// A count (a machine word) names itself "usize" in errors.
using CountCodec = IntCodec<uint64_t, kUsize>;

template <>
struct Codec<float> {
  static bool read(Reader& r, float& v) { return r.read_f32(v); }
  static void write(Writer& w, float v) { w.f32(v); }
  static void debug(std::string& s, float v) { s += format_f32(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_text(v); }
  static void write(Writer& w, const std::string& v) { w.str(v); }
  static void debug(std::string& s, const std::string& v) { s += quote(v); }
};

// Sequences: a JSON array of the elements ("a sequence" when it is not one).
template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence");
    r.bump();
    if (!r.enter()) return false;
    v.clear();
    // Bytes come as long arrays of small numbers: sized once from the
    // text (no more than it holds) rather than grown step by step.
    if constexpr (std::is_same_v<T, uint8_t>) v.reserve(r.array_elements_ahead());
    bool first = true, has;
    for (;;) {
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      v.emplace_back();
      if (!Codec<T>::read(r, v.back())) return false;
    }
    return r.end_array(v.size());
  }
  static void write(Writer& w, const std::vector<T>& v) {
    // At most three digits and a comma a byte: the text grows once.
    if constexpr (std::is_same_v<T, uint8_t>) w.out().reserve(w.out().size() + 4 * v.size() + 2);
    w.ch('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.ch(',');
      Codec<T>::write(w, v[i]);
    }
    w.ch(']');
  }
  static void debug(std::string& s, const std::vector<T>& v) {
    s += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      Codec<T>::debug(s, v[i]);
    }
    s += ']';
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.peek_ws() == 'n') {
      v.reset();
      return r.literal("null");
    }
    v.emplace();
    return Codec<T>::read(r, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static void debug(std::string& s, const std::optional<T>& v) {
    if (!v) {
      s += "None";
      return;
    }
    s += "Some(";
    Codec<T>::debug(s, *v);
    s += ')';
  }
};

template <class T>
struct Codec<Boxed<T>> {
  static bool read(Reader& r, Boxed<T>& v) { return Codec<T>::read(r, *v); }
  static void write(Writer& w, const Boxed<T>& v) { Codec<T>::write(w, *v); }
  static void debug(std::string& s, const Boxed<T>& v) { Codec<T>::debug(s, *v); }
};

// Reads the elements of a fixed-length JSON array one by one; `expecting`
// names the thing in a wrong-type error, `length_text` in a short-array error.
bool begin_tuple(Reader& r, std::string_view expecting);
bool tuple_element(Reader& r, bool& first, size_t index, std::string_view length_text);

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view kExpect = "a tuple of size 2";
  static bool read(Reader& r, std::pair<A, B>& v) {
    bool first = true;
    return begin_tuple(r, kExpect) && tuple_element(r, first, 0, kExpect) && Codec<A>::read(r, v.first) &&
           tuple_element(r, first, 1, kExpect) && Codec<B>::read(r, v.second) && r.end_array(2);
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.ch('[');
    Codec<A>::write(w, v.first);
    w.ch(',');
    Codec<B>::write(w, v.second);
    w.ch(']');
  }
  static void debug(std::string& s, const std::pair<A, B>& v) {
    s += '(';
    Codec<A>::debug(s, v.first);
    s += ", ";
    Codec<B>::debug(s, v.second);
    s += ')';
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static bool read(Reader& r, std::array<T, N>& v) {
    const std::string expect = "an array of length " + std::to_string(N);
    bool first = true;
    if (!begin_tuple(r, expect)) return false;
    for (size_t i = 0; i < N; ++i)
      if (!tuple_element(r, first, i, expect) || !Codec<T>::read(r, v[i])) return false;
    return r.end_array(N);
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.ch('[');
    for (size_t i = 0; i < N; ++i) {
      if (i) w.ch(',');
      Codec<T>::write(w, v[i]);
    }
    w.ch(']');
  }
  static void debug(std::string& s, const std::array<T, N>& v) {
    s += '[';
    for (size_t i = 0; i < N; ++i) {
      if (i) s += ", ";
      Codec<T>::debug(s, v[i]);
    }
    s += ']';
  }
};

// Reads a JSON object into the map `m` (emptied first): after each key,
// `entry(key)` reads the value; its false fails the whole read.
template <class M, class Entry>
bool read_object_entries(Reader& r, M& m, Entry&& entry) {
  if (r.peek_ws() != '{') return r.invalid_type("a map");
  r.bump();
  if (!r.enter()) return false;
  m.clear();
  bool first = true, has;
  std::string key;
  for (;;) {
    if (!r.next_key(key, first, has)) return false;
    if (!has) break;
    if (!entry(key)) return false;
  }
  return r.end_object();
}

// Maps from text: a JSON object; a key given again replaces the earlier entry.
template <class V>
struct Codec<std::unordered_map<std::string, V>> {
  static bool read(Reader& r, std::unordered_map<std::string, V>& m) {
    return read_object_entries(r, m, [&](const std::string& key) {
      V value{};
      if (!Codec<V>::read(r, value)) return false;
      m.insert_or_assign(key, std::move(value));
      return true;
    });
  }
  static void write(Writer& w, const std::unordered_map<std::string, V>& m) {
    w.ch('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      w.key(k, first);
      Codec<V>::write(w, v);
    }
    w.ch('}');
  }
  static void debug(std::string& s, const std::unordered_map<std::string, V>& m) {
    s += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) s += ", ";
      first = false;
      s += quote(k);
      s += ": ";
      Codec<V>::debug(s, v);
    }
    s += '}';
  }
};

// --- records --------------------------------------------------------------------------

enum class Form {
  Struct,  // the content of a struct variant: a JSON object only
  Named,   // a named record: a JSON object or an array of its fields in order
  Tuple,   // a tuple content: a JSON array of exactly its fields
};

enum FieldFlags : unsigned {
  kRequired = 0,
  kAbsentOk = 1,        // optional or defaulted: may be missing
  kBytesOrString = 2,   // bytes also taken from a JSON string
  kSecret = 4,          // redacted in debug texts
  kLenient = 8,         // a value of the wrong kind gives the empty value (read_lenient)
  kOmitEmpty = 16,      // left out of the JSON while empty
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*ptr;
  unsigned flags;
};
template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view name, M C::*ptr, unsigned flags = kRequired) {
  return {name, ptr, flags};
}

template <class T>
struct RecordInfo;  // form, name, expecting, length_text, min_len, fields

template <class T>
concept Record = requires { RecordInfo<T>::fields; };

bool read_bytes_or_string(Reader& r, Bytes& out);

// The opening bracket of a container field's JSON form; 0 for other fields.
template <class M>
inline constexpr int kOpener = 0;
template <class A, class B>
inline constexpr int kOpener<std::pair<A, B>> = '[';
template <class V>
inline constexpr int kOpener<std::unordered_map<std::string, V>> = '{';

// Reads a lenient field. On failure the field takes its empty value: a
// scalar of the wrong kind is consumed; a container of the other kind than
// the field's is left in place, so that the record then fails at its
// separator, except in buffered content, where it is skipped whole.
template <class M>
bool read_lenient(Reader& r, M& out) {
  const int c = r.peek_ws();
  if ((c == '[' || c == '{') && c != kOpener<M>) {
    out = M{};
    return r.buffered() ? r.skip_value(true) : true;
  }
  const auto m = r.mark();
  if (Codec<M>::read(r, out)) return true;
  r.clear_error();
  r.reset(m);
  out = M{};
  return r.skip_value(true);
}

template <class C, class M>
bool read_field(Reader& r, C& obj, const FieldDesc<C, M>& f) {
  if constexpr (std::is_same_v<M, Bytes>)
    if (f.flags & kBytesOrString) return read_bytes_or_string(r, obj.*f.ptr);
  if (f.flags & kLenient) return read_lenient(r, obj.*f.ptr);
  return Codec<M>::read(r, obj.*f.ptr);
}

// An optional without a value or an empty text, map or sequence.
template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

template <class T, size_t... Is>
bool read_field_at(Reader& r, T& obj, size_t idx, std::index_sequence<Is...>) {
  constexpr auto& fields = RecordInfo<T>::fields;
  bool ok = false;
  (void)((idx == Is ? (ok = read_field(r, obj, std::get<Is>(fields)), true) : false) || ...);
  return ok;
}

template <class T>
bool read_record(Reader& r, T& obj) {
  using I = RecordInfo<T>;
  constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(I::fields)>>;
  constexpr auto seq = std::make_index_sequence<N>{};
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, I::fields);
  static constexpr auto flags =
      std::apply([](const auto&... f) { return std::array<unsigned, N>{f.flags...}; }, I::fields);
  const int c = r.peek_ws();
  if (c == '{' && I::form != Form::Tuple) {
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
      if (!read_field_at(r, obj, idx, seq)) return false;
    }
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && !(flags[i] & kAbsentOk)) return r.missing_field(names[i]);
    return r.end_object();
  }
  if (c == '[' && I::form != Form::Struct) {
    r.bump();
    if (!r.enter()) return false;
    bool first = true, has;
    for (size_t i = 0; i < N; ++i) {
      if (!r.next_element(first, has)) return false;
      if (!has) {
        if (i < I::min_len) return r.invalid_length(i, I::length_text);
        break;
      }
      if (!read_field_at(r, obj, i, seq)) return false;
    }
    return r.end_array(N);
  }
  return r.invalid_type(I::expecting);
}

template <class T>
void write_record(Writer& w, const T& obj) {
  using I = RecordInfo<T>;
  if constexpr (I::form == Form::Tuple) {
    w.ch('[');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((first ? (void)(first = false) : w.ch(','), Codec<std::decay_t<decltype(obj.*f.ptr)>>::write(w, obj.*f.ptr)),
           ...);
        },
        I::fields);
    w.ch(']');
  } else {
    w.ch('{');
    bool first = true;
    if constexpr (requires { I::tag; }) {
      w.key("t", first);
      w.str(I::tag);
    }
    auto member = [&](const auto& f) {
      if ((f.flags & kOmitEmpty) && is_empty_value(obj.*f.ptr)) return;
      w.key(f.name, first);
      Codec<std::decay_t<decltype(obj.*f.ptr)>>::write(w, obj.*f.ptr);
    };
    std::apply([&](const auto&... f) { (member(f), ...); }, I::fields);
    w.ch('}');
  }
}

template <class T>
void debug_record(std::string& s, const T& obj) {
  using I = RecordInfo<T>;
  s += I::name;
  bool first = true;
  if constexpr (I::form == Form::Tuple) {
    s += '(';
    std::apply(
        [&](const auto&... f) {
          (((first ? (void)(first = false) : (void)(s += ", ")),
            (f.flags & kSecret) ? (void)(s += kRedacted)
                                : Codec<std::decay_t<decltype(obj.*f.ptr)>>::debug(s, obj.*f.ptr)),
           ...);
        },
        I::fields);
    s += ')';
  } else {
    s += " { ";
    std::apply(
        [&](const auto&... f) {
          (((first ? (void)(first = false) : (void)(s += ", ")), (void)(s += f.name), (void)(s += ": "),
            (f.flags & kSecret) ? (void)(s += kRedacted)
                                : Codec<std::decay_t<decltype(obj.*f.ptr)>>::debug(s, obj.*f.ptr)),
           ...);
        },
        I::fields);
    s += " }";
  }
}

template <Record T>
struct Codec<T> {
  static bool read(Reader& r, T& v) { return read_record(r, v); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
  static void debug(std::string& s, const T& v) { debug_record(s, v); }
};

// The field table of a record type: its form, its name in debug texts, the
// expected thing named in its errors, the length text and the least number
// of elements of its array form, and its fields (`field(...)` entries, in
// order; `C` names the record type inside them).
#define NORVALIS_IPC_RECORD(T, FORM, NAME, EXPECTING, LENGTH_TEXT, MIN_LEN, ...) \
  NORVALIS_IPC_RECORD_HEAD(T, FORM, NAME, EXPECTING, LENGTH_TEXT, MIN_LEN, __VA_ARGS__) \
  }

// The same for a record whose object form opens with a "t" key naming it, as
// peers write the whiteboard's cursor record; readers skip that key as any
// unknown one, so objects without it read the same.
#define NORVALIS_IPC_TAGGED_RECORD(T, TAG, EXPECTING, LENGTH_TEXT, MIN_LEN, ...) \
  NORVALIS_IPC_RECORD_HEAD(T, Named, TAG, EXPECTING, LENGTH_TEXT, MIN_LEN, __VA_ARGS__) \
  static constexpr std::string_view tag = TAG;                                  \
  }

#define NORVALIS_IPC_RECORD_HEAD(T, FORM, NAME, EXPECTING, LENGTH_TEXT, MIN_LEN, ...) \
  template <>                                                                   \
  struct RecordInfo<T> {                                                        \
    using C = T;                                                                \
    static constexpr Form form = Form::FORM;                                    \
    static constexpr std::string_view name = NAME;                              \
    static constexpr std::string_view expecting = EXPECTING;                    \
    static constexpr std::string_view length_text = LENGTH_TEXT;                \
    static constexpr size_t min_len = MIN_LEN;                                  \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);

// --- enums in the {"t":..,"c":..} form ---------------------------------------------

template <class V>
struct AdjacentInfo;  // enum_name, expecting, index_text

template <class V>
concept Adjacent = requires { AdjacentInfo<V>::enum_name; };

// Counts are read and named as "usize".
template <class A>
inline constexpr bool kCountContent = false;
template <>
inline constexpr bool kCountContent<portable::ConnCount> = true;
template <>
inline constexpr bool kCountContent<data::VideoConnCount> = true;
template <>
inline constexpr bool kCountContent<data::ControllingSessionCount> = true;
template <>
inline constexpr bool kCountContent<data::TerminalSessionCount> = true;

// Variants whose whole content is secret in debug texts.
template <class A>
inline constexpr bool kSecretContent = false;
template <>
inline constexpr bool kSecretContent<portable::AuthToken> = true;
template <>
inline constexpr bool kSecretContent<data::ConfirmedKey> = true;

template <class A>
bool read_alt_content(Reader& r, A& a, std::string_view enum_name) {
  if constexpr (std::is_empty_v<A>) {
    return r.read_null("unit variant " + std::string(enum_name) + "::" + std::string(A::kName));
  } else if constexpr (Record<A>) {
    return read_record(r, a);
  } else if constexpr (kCountContent<A>) {
    if constexpr (is_optional<decltype(a.value)>::value) {
      if (r.peek_ws() == 'n') {
        a.value.reset();
        return r.literal("null");
      }
      a.value.emplace();
      return CountCodec::read(r, *a.value);
    } else {
      return CountCodec::read(r, a.value);
    }
  } else {
    return Codec<std::decay_t<decltype(a.value)>>::read(r, a.value);
  }
}

template <class A>
bool absent_alt(Reader& r, A& a) {
  if constexpr (std::is_empty_v<A>) {
    return true;
  } else if constexpr (!Record<A>) {
    if constexpr (is_optional<decltype(a.value)>::value) {
      a.value.reset();
      return true;
    }
  }
  return r.missing_field("c");
}

template <class A>
void write_alt_content(Writer& w, const A& a) {
  if constexpr (Record<A>)
    Codec<A>::write(w, a);
  else
    Codec<std::decay_t<decltype(a.value)>>::write(w, a.value);
}

template <class A>
void debug_alt(std::string& s, const A& a) {
  if constexpr (std::is_empty_v<A>) {
    s += A::kName;
  } else if constexpr (Record<A>) {
    Codec<A>::debug(s, a);
  } else {
    s += A::kName;
    s += '(';
    if constexpr (kSecretContent<A>)
      s += kRedacted;
    else
      Codec<std::decay_t<decltype(a.value)>>::debug(s, a.value);
    s += ')';
  }
}

template <class V, size_t... Is>
constexpr auto variant_names(std::index_sequence<Is...>) {
  return std::array<std::string_view, sizeof...(Is)>{std::variant_alternative_t<Is, V>::kName...};
}

template <class V>
inline constexpr auto kVariantNames = variant_names<V>(std::make_index_sequence<std::variant_size_v<V>>{});

// The index of the alternative A of the variant type V.
template <class V, class A, size_t I = 0>
constexpr size_t alt_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, A>)
    return I;
  else
    return alt_index<V, A, I + 1>();
}

template <class V, class Out, size_t I>
bool read_alt(Reader& r, Out& out, bool present) {
  using A = std::variant_alternative_t<I, V>;
  A a{};
  if (!(present ? read_alt_content(r, a, AdjacentInfo<V>::enum_name) : absent_alt(r, a))) return false;
  out.template emplace<I>(std::move(a));
  return true;
}

template <class V, class Out, size_t... Is>
constexpr auto alt_readers(std::index_sequence<Is...>) {
  return std::array<bool (*)(Reader&, Out&, bool), sizeof...(Is)>{&read_alt<V, Out, Is>...};
}

// Reads an enum of variant type V into `out` (V itself, or a type derived from it).
template <class V, class Out>
bool read_variant(Reader& r, Out& out) {
  static constexpr auto readers = alt_readers<V, Out>(std::make_index_sequence<std::variant_size_v<V>>{});
  static const AdjacentSpec spec{AdjacentInfo<V>::enum_name, AdjacentInfo<V>::expecting, kVariantNames<V>,
                                 AdjacentInfo<V>::index_text};
  return read_adjacent(r, spec, [&](size_t idx, bool present) { return readers[idx](r, out, present); });
}

template <class V>
void write_variant(Writer& w, const V& v) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        w.raw("{\"t\":");
        w.str(A::kName);
        if constexpr (!std::is_empty_v<A>) {
          w.raw(",\"c\":");
          write_alt_content(w, a);
        }
        w.ch('}');
      },
      v);
}

template <class V>
void debug_variant(std::string& s, const V& v) {
  std::visit([&](const auto& a) { debug_alt(s, a); }, v);
}

template <Adjacent V>
struct Codec<V> {
  static bool read(Reader& r, V& v) { return read_variant<V>(r, v); }
  static void write(Writer& w, const V& v) { write_variant(w, v); }
  static void debug(std::string& s, const V& v) { debug_variant(s, v); }
};

// --- types with a form of their own (data_json.cpp, config_json.cpp) ------------

#define NORVALIS_IPC_CODEC(T)                        \
  template <>                                        \
  struct Codec<T> {                                  \
    static bool read(Reader& r, T& v);               \
    static void write(Writer& w, const T& v);        \
    static void debug(std::string& s, const T& v);   \
  }
NORVALIS_IPC_CODEC(InputKey);
NORVALIS_IPC_CODEC(MouseButton);
NORVALIS_IPC_CODEC(SwitchUuidAction);
NORVALIS_IPC_CODEC(PrivacyModeState);
NORVALIS_IPC_CODEC(TrustedDeviceAction);
NORVALIS_IPC_CODEC(TrustedDeviceResult);
NORVALIS_IPC_CODEC(TrustedDeviceReply);
NORVALIS_IPC_CODEC(FileListResult);
NORVALIS_IPC_CODEC(Cursor);
NORVALIS_IPC_CODEC(Socks5Server);
NORVALIS_IPC_CODEC(TomlValue);
NORVALIS_IPC_CODEC(ConfigRecord);
NORVALIS_IPC_CODEC(Config2Record);
#undef NORVALIS_IPC_CODEC

}  // namespace ipc::json
