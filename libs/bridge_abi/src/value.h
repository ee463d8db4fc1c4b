// The value tree the core hands to the UI, as C++ sees it: what an operation
// returns, what a stream sink carries and what the test client reads back
// from a posted WireValue. Header-only, so a program that only loads the core
// library (the test client) shares the type without linking the bridge.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge_abi/wire_types.h"

namespace bridge {

struct Value {
  using List = std::vector<Value>;
  using Variant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, List,
                               std::vector<int32_t>, std::vector<uint8_t>>;
  Variant v;

  Value() = default;
  Value(std::nullptr_t) {}                                        // NOLINT(implicit)
  Value(std::monostate) {}                                        // NOLINT(implicit)
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : v(b) {}                                            // NOLINT(implicit)
  Value(int32_t i) : v(i) {}                                      // NOLINT(implicit)
  Value(int64_t i) : v(i) {}                                      // NOLINT(implicit)
  Value(double d) : v(d) {}                                       // NOLINT(implicit)
  Value(std::string s) : v(std::move(s)) {}                       // NOLINT(implicit)
  Value(std::string_view s) : v(std::string(s)) {}                // NOLINT(implicit)
  Value(const char* s) : v(std::string(s)) {}                     // NOLINT(implicit)
  Value(List l) : v(std::move(l)) {}                              // NOLINT(implicit)
  Value(std::vector<int32_t> l) : v(std::move(l)) {}              // NOLINT(implicit)
  Value(std::vector<uint8_t> l) : v(std::move(l)) {}              // NOLINT(implicit)

  bool operator==(const Value&) const = default;

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  // The held value of type T; throws std::bad_variant_access for another kind.
  template <class T>
  const T& as() const { return std::get<T>(v); }
  const std::string& text() const { return std::get<std::string>(v); }
  const List& list() const { return std::get<List>(v); }
};

// A readable form of a value, for logs and test messages: null, true, 7,
// 7i64, 1.5, "text", [a, b], i32[1, 2], bytes(3).
inline std::string describe(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(int64_t i) const { return std::to_string(i) + "i64"; }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const Value::List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + describe(l[i]);
      return out + "]";
    }
    std::string operator()(const std::vector<int32_t>& l) const {
      std::string out = "i32[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + std::to_string(l[i]);
      return out + "]";
    }
    std::string operator()(const std::vector<uint8_t>& l) const { return "bytes(" + std::to_string(l.size()) + ")"; }
  };
  return std::visit(Visitor{}, value.v);
}

// ---- results of operations as values ----------------------------------------
// A record is the list of its fields in order: build it as Value::List.

inline Value to_value(std::monostate) { return {}; }
inline Value to_value(bool b) { return Value(b); }
inline Value to_value(int32_t i) { return Value(i); }
inline Value to_value(uint32_t i) { return Value(static_cast<int64_t>(i)); }
inline Value to_value(int64_t i) { return Value(i); }
inline Value to_value(long long i) { return Value(static_cast<int64_t>(i)); }
// Unsigned sizes cross as 64-bit integers (values above INT64_MAX wrap).
inline Value to_value(uint64_t i) { return Value(static_cast<int64_t>(i)); }
inline Value to_value(unsigned long long i) { return Value(static_cast<int64_t>(i)); }
inline Value to_value(double d) { return Value(d); }
inline Value to_value(const char* s) { return Value(s); }
inline Value to_value(std::string_view s) { return Value(s); }
inline Value to_value(const std::string& s) { return Value(s); }
inline Value to_value(std::string&& s) { return Value(std::move(s)); }
inline Value to_value(const Value& v) { return v; }
inline Value to_value(Value&& v) { return std::move(v); }
inline Value to_value(const std::vector<int32_t>& l) { return Value(l); }
inline Value to_value(std::vector<int32_t>&& l) { return Value(std::move(l)); }
inline Value to_value(const std::vector<uint8_t>& l) { return Value(l); }
inline Value to_value(std::vector<uint8_t>&& l) { return Value(std::move(l)); }
inline Value to_value(const Value::List& l) { return Value(l); }
inline Value to_value(Value::List&& l) { return Value(std::move(l)); }

template <class T>
Value to_value(const std::optional<T>& o) {
  if (!o) return {};
  return to_value(*o);
}
template <class T>
Value to_value(std::optional<T>&& o) {
  if (!o) return {};
  return to_value(std::move(*o));
}
// Any other list (texts, records) is a list of its elements' values.
template <class T>
  requires(!std::same_as<T, int32_t> && !std::same_as<T, uint8_t> && !std::same_as<T, Value>)
Value to_value(const std::vector<T>& l) {
  Value::List out;
  out.reserve(l.size());
  for (const auto& e : l) out.push_back(to_value(e));
  return Value(std::move(out));
}

// ---- reading a WireValue ------------------------------------------------------

// The C++ copy of a boxed value (the box stays the caller's). An unknown kind
// reads as null.
inline Value from_wire(const WireValue& w) {
  switch (w.kind) {
    case WIRE_VALUE_BOOL: return Value(w.as.boolean);
    case WIRE_VALUE_INT32: return Value(w.as.int32);
    case WIRE_VALUE_INT64: return Value(w.as.int64);
    case WIRE_VALUE_DOUBLE: return Value(w.as.float64);
    case WIRE_VALUE_TEXT: return Value(std::string(w.as.text, w.len));
    case WIRE_VALUE_LIST: {
      Value::List out;
      out.reserve(w.len);
      for (uint64_t i = 0; i < w.len; ++i) out.push_back(from_wire(w.as.list[i]));
      return Value(std::move(out));
    }
    case WIRE_VALUE_INT32_LIST:
      return Value(std::vector<int32_t>(w.as.int32s, w.as.int32s + w.len));
    case WIRE_VALUE_BYTES:
      return Value(std::vector<uint8_t>(w.as.bytes, w.as.bytes + w.len));
    default:
      return {};
  }
}

}  // namespace bridge
