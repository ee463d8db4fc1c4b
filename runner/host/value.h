// The value that crosses the in-process method channels between the runner
// and the UI application, and between windows. It keeps integers and doubles
// apart: a caller that sends 3.0 where an integer is expected gets the
// integer rule's answer for a non-integer, never a silent truncation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace host {

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

struct Value {
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>,
                               std::vector<int32_t>, ValueList, ValueMap>;
  Storage v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::vector<uint8_t> b) : v(std::move(b)) {}
  Value(std::vector<int32_t> l) : v(std::move(l)) {}
  Value(ValueList l) : v(std::move(l)) {}
  Value(ValueMap m) : v(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  bool is_double() const { return std::holds_alternative<double>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  bool is_list() const { return std::holds_alternative<ValueList>(v); }
  bool is_map() const { return std::holds_alternative<ValueMap>(v); }

  // Typed reads: the value when it has that kind, else none.
  std::optional<bool> as_bool() const { return get<bool>(); }
  std::optional<int64_t> as_int() const { return get<int64_t>(); }
  std::optional<double> as_double() const { return get<double>(); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&v); }
  const ValueMap* as_map() const { return std::get_if<ValueMap>(&v); }

  // A map's member, or none when this is not a map or has no such key.
  const Value* find(const std::string& key) const {
    const ValueMap* m = as_map();
    if (!m) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  template <class T>
  std::optional<T> get() const {
    if (const T* p = std::get_if<T>(&v)) return *p;
    return std::nullopt;
  }
};

}  // namespace host
