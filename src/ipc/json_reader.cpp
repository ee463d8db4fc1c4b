#include "ipc/json_reader.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ipc/json_writer.h"
#include "vexo_common/json_read_errors.h"

namespace ipc::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Number parsing must not depend on the process locale (GTK processes set one).
double parse_double(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::string elements_in_sequence(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// What ends a container and how its errors read.
struct ContainerForm {
  int close;
  const char* eof;       // the input ends inside it
  const char* expected;  // neither a comma nor its end follows a member
};
constexpr ContainerForm kArrayForm{']', "EOF while parsing a list", "expected `,` or `]`"};
constexpr ContainerForm kObjectForm{'}', "EOF while parsing an object", "expected `,` or `}`"};

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// --- errors -------------------------------------------------------------------

bool Reader::fail_at(size_t index, std::string msg) {
  if (!failed_) {
    failed_ = true;
    err_index_ = index;
    message_ = std::move(msg);
  }
  return false;
}

bool Reader::fail(std::string msg) { return fail_at(pos_, std::move(msg)); }

bool Reader::fail_peek(std::string msg) { return fail_at(pos_ + 1 < len_ ? pos_ + 1 : len_, std::move(msg)); }

std::string Reader::error_text() const {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < err_index_ && i < len_; ++i) {
    if (data_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool Reader::invalid_value_int(const Number& n, std::string_view expected) {
  std::string v = n.kind == Number::Kind::NegInt ? std::to_string(n.i) : std::to_string(n.u);
  return fail("invalid value: integer `" + v + "`, expected " + std::string(expected));
}

bool Reader::invalid_length(size_t n, std::string_view expected) {
  return fail(vexo_common::json_read::invalid_length_text(n, expected));
}

bool Reader::missing_field(std::string_view name) { return fail(vexo_common::json_read::missing_field_text(name)); }

bool Reader::duplicate_field(std::string_view name) { return fail("duplicate field `" + std::string(name) + "`"); }

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.empty()) {
    msg = "unknown variant `" + std::string(name) + "`, there are no variants";
  } else if (names.size() == 1) {
    msg += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    msg += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    msg += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(names[i]) + "`";
    }
  }
  return fail(std::move(msg));
}

bool Reader::expected_value_error() {
  return peek() < 0 ? fail_peek("EOF while parsing a value") : fail_peek("expected value");
}

bool Reader::describe_next(std::string& what, bool& container) {
  container = false;
  int c = peek_ws();
  switch (c) {
    case 'n':
      if (!literal("null")) return false;
      what = "unit value";
      return true;
    case 't':
      if (!literal("true")) return false;
      what = "boolean `true`";
      return true;
    case 'f':
      if (!literal("false")) return false;
      what = "boolean `false`";
      return true;
    case '"': {
      std::string s;
      if (!string(s, false)) return false;
      what = "string " + quote(s);
      return true;
    }
    case '[':
      what = "sequence";
      container = true;
      return true;
    case '{':
      what = "map";
      container = true;
      return true;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!number(n)) return false;
        if (n.kind == Number::Kind::PosInt)
          what = "integer `" + std::to_string(n.u) + "`";
        else if (n.kind == Number::Kind::NegInt)
          what = "integer `" + std::to_string(n.i) + "`";
        else
          what = "floating point `" + format_plain(n.f) + "`";
        return true;
      }
      return expected_value_error();
  }
}

bool Reader::invalid_type(std::string_view expected) {
  std::string what;
  bool container;
  if (!describe_next(what, container)) return false;
  std::string msg = vexo_common::json_read::invalid_type_text(what, expected);
  // Containers are named without being read: point at their opening bracket.
  return container ? fail_peek(std::move(msg)) : fail(std::move(msg));
}

bool Reader::invalid_type_unit_variant(std::string_view expected) {
  return fail("invalid type: unit variant, expected " + std::string(expected));
}

// --- tokens -------------------------------------------------------------------

size_t Reader::array_elements_ahead() const {
  if (pos_ >= len_) return 0;
  const auto* begin = data_ + pos_;
  const auto* close = static_cast<const uint8_t*>(std::memchr(begin, ']', len_ - pos_));
  if (!close) return 0;
  const auto commas = static_cast<size_t>(std::count(begin, close, static_cast<uint8_t>(',')));
  const bool any = std::any_of(begin, close, [](uint8_t c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
  return std::min(any ? commas + 1 : 0, (static_cast<size_t>(close - begin) + 1) / 2);
}

int Reader::peek_ws() {
  while (pos_ < len_) {
    uint8_t c = data_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return -1;
}

bool Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail("recursion limit exceeded");
  }
  return true;
}

bool Reader::hex4(uint16_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    int c = peek();
    if (c < 0) return fail_peek("EOF while parsing a string");
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return fail_peek("invalid escape");
    bump();
    v = static_cast<uint16_t>((v << 4) | d);
  }
  return true;
}

bool Reader::escape(std::string& out) {
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a string");
  bump();
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  uint16_t n1;
  if (!hex4(n1)) return false;
  uint32_t cp = n1;
  if (vexo_common::is_low_surrogate(n1)) return fail("lone leading surrogate in hex escape");
  if (vexo_common::is_high_surrogate(n1)) {
    if (peek() < 0) return fail_peek("EOF while parsing a string");
    if (peek() != '\\') return fail_peek("unexpected end of hex escape");
    bump();
    if (peek() < 0) return fail_peek("EOF while parsing a string");
    if (peek() != 'u') return fail_peek("unexpected end of hex escape");
    bump();
    uint16_t n2;
    if (!hex4(n2)) return false;
    if (!vexo_common::is_low_surrogate(n2)) return fail("lone leading surrogate in hex escape");
    cp = vexo_common::combine_surrogates(n1, n2);
  }
  append_utf8(out, cp);
  return true;
}

bool Reader::string(std::string& out, bool check_utf8) {
  bump();  // opening quotation mark
  out.clear();
  size_t run = pos_;
  for (;;) {
    if (pos_ >= len_) return fail_peek("EOF while parsing a string");
    uint8_t c = data_[pos_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(data_ + run), pos_ - run);
      bump();
      break;
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(data_ + run), pos_ - run);
      bump();
      if (!escape(out)) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      bump();
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    bump();
  }
  if (check_utf8 && !valid_utf8(out)) return fail("invalid unicode code point");
  return true;
}

bool Reader::number(Number& n) {
  const size_t start = pos_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    bump();
  }
  int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  bool overflow = false;
  uint64_t mag = 0;
  if (c == '0') {
    bump();
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(c = peek())) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10)
        overflow = true;
      else
        mag = mag * 10 + d;
      bump();
    }
  } else {
    return fail_peek("invalid number");
  }
  bool is_float = false;
  c = peek();
  if (c == '.') {
    bump();
    if (!digit_run()) return false;
    is_float = true;
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    bump();
    c = peek();
    if (c == '+' || c == '-') bump();
    if (!digit_run()) return false;
    is_float = true;
  }
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = Number::Kind::PosInt;
      n.u = mag;
      return true;
    }
    constexpr uint64_t kMinMag = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    if (mag != 0 && mag <= kMinMag) {
      n.kind = Number::Kind::NegInt;
      n.i = mag == kMinMag ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      return true;
    }
  }
  double f = parse_double(std::string(reinterpret_cast<const char*>(data_ + start), pos_ - start));
  if (std::isinf(f)) return fail("number out of range");
  n.kind = Number::Kind::Float;
  n.f = f;
  return true;
}

bool Reader::digit_run() {
  const int c = peek();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (!is_digit(c)) return fail_peek("invalid number");
  while (is_digit(peek())) bump();
  return true;
}

bool Reader::literal(std::string_view word) {
  for (char w : word) {
    int c = peek();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != static_cast<unsigned char>(w)) return fail_peek("expected ident");
    bump();
  }
  return true;
}

bool Reader::skip_value(bool limited) {
  std::vector<Container> open;  // innermost last
  for (;;) {
    int c = peek_ws();
    switch (c) {
      case '"':
        if (!string(scratch_, false)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      case '[':
        bump();
        if (limited && !enter()) return false;
        if (peek_ws() == ']') {
          bump();
          if (limited) leave();
          break;
        }
        open.push_back(Container::Array);
        continue;  // the first element
      case '{':
        bump();
        if (limited && !enter()) return false;
        c = peek_ws();
        if (c == '}') {
          bump();
          if (limited) leave();
          break;
        }
        if (!skip_key(c)) return false;
        open.push_back(Container::Object);
        continue;  // the first member's value
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!number(n)) return false;
          break;
        }
        return expected_value_error();
    }
    // A value is complete: close what ends here, or go to the next member.
    for (;;) {
      if (open.empty()) return true;
      const Container kind = open.back();
      const ContainerForm& form = kind == Container::Array ? kArrayForm : kObjectForm;
      c = peek_ws();
      if (c == form.close) {
        bump();
        if (limited) leave();
        open.pop_back();
        continue;
      }
      if (c != ',') return c < 0 ? fail_peek(form.eof) : fail_peek(form.expected);
      bump();
      c = peek_ws();
      if (c == form.close) return fail_peek("trailing comma");
      if (kind == Container::Object && !skip_key(c)) return false;
      break;
    }
  }
}

bool Reader::skip_key(int c) {
  if (c != '"') return c < 0 ? fail_peek(kObjectForm.eof) : fail_peek("key must be a string");
  return string(scratch_, false) && colon();
}

// --- containers -------------------------------------------------------------------

bool Reader::next_member(Container kind, bool& first, bool& has, int& c) {
  const ContainerForm& form = kind == Container::Array ? kArrayForm : kObjectForm;
  has = false;
  c = peek_ws();
  if (c == form.close) return true;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c < 0) {
    return fail_peek(form.eof);
  } else if (!first) {
    return fail_peek(form.expected);
  }
  first = false;
  if (c == form.close) return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  has = true;
  return true;
}

bool Reader::next_element(bool& first, bool& has) {
  int c;
  return next_member(Container::Array, first, has, c);
}

bool Reader::end_container(Container kind) {
  const ContainerForm& form = kind == Container::Array ? kArrayForm : kObjectForm;
  const int c = peek_ws();
  if (c == form.close) {
    bump();
    leave();
    return true;
  }
  return c < 0 ? fail_peek(form.eof) : fail_peek(form.expected);
}

bool Reader::end_array(size_t count) {
  const int c = peek_ws();
  if (c == ']' || c < 0) return end_container(Container::Array);
  if (buffered_ && c == ',') {
    // Buffered content is whole already: say how long the sequence really is.
    size_t total = count;
    while (peek_ws() == ',') {
      bump();
      if (!skip_value(true)) return false;
      ++total;
    }
    return invalid_length(total, elements_in_sequence(count));
  }
  if (c == ',') {
    bump();
    if (peek_ws() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool Reader::next_key(std::string& key, bool& first, bool& has) {
  int c;
  if (!next_member(Container::Object, first, has, c)) return false;
  if (!has) return true;
  if (c != '"') return fail_peek("key must be a string");
  return string(key) && colon();
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  return c < 0 ? fail_peek(kObjectForm.eof) : fail_peek("expected `:`");
}

bool Reader::end_object() { return end_container(Container::Object); }

// --- typed values -------------------------------------------------------------------

bool Reader::read_bool(bool& v) {
  int c = peek_ws();
  if (c == 't') {
    v = true;
    return literal("true");
  }
  if (c == 'f') {
    v = false;
    return literal("false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_null(std::string_view expected) {
  if (peek_ws() == 'n') return literal("null");
  return invalid_type(expected);
}

bool Reader::read_f32(float& v) {
  int c = peek_ws();
  if (c != '-' && !is_digit(c)) return invalid_type("f32");
  Number n;
  if (!number(n)) return false;
  switch (n.kind) {
    case Number::Kind::PosInt: v = static_cast<float>(n.u); break;
    case Number::Kind::NegInt: v = static_cast<float>(n.i); break;
    case Number::Kind::Float: v = static_cast<float>(n.f); break;
  }
  return true;
}

bool Reader::read_text(std::string& v) {
  if (peek_ws() == '"') return string(v);
  return invalid_type("a string");
}

bool Reader::integer(Number& n, std::string_view expected) {
  const int c = peek_ws();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  if (!number(n)) return false;
  if (n.kind == Number::Kind::Float)
    return fail("invalid type: floating point `" + format_plain(n.f) + "`, expected " + std::string(expected));
  return true;
}

bool Reader::read_signed(int64_t& v, int64_t min, int64_t max, std::string_view expected) {
  Number n;
  if (!integer(n, expected)) return false;
  if (n.kind == Number::Kind::PosInt) {
    if (n.u > static_cast<uint64_t>(max)) return invalid_value_int(n, expected);
    v = static_cast<int64_t>(n.u);
    return true;
  }
  if (n.i < min) return invalid_value_int(n, expected);
  v = n.i;
  return true;
}

bool Reader::read_unsigned(uint64_t& v, uint64_t max, std::string_view expected) {
  Number n;
  if (!integer(n, expected)) return false;
  if (n.kind == Number::Kind::NegInt || n.u > max) return invalid_value_int(n, expected);
  v = n.u;
  return true;
}

}  // namespace ipc::json
