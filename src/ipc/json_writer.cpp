#include "ipc/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ipc::json {

namespace {

// Shortest round-trip digits and the decimal exponent of their first digit:
// value = 0.d1d2d3... * 10^(exp + 1). `neg` tells the sign.
template <class F>
void shortest_digits(F v, bool& neg, std::string& digits, int& exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Drop trailing zeros of the mantissa (to_chars gives none, but be safe).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// The writer's rules: plain form while the point stays within `max_kk`
// digits and the value is not smaller than 10^(min_kk), else exponent form.
template <class F>
std::string format_real(F v, int max_kk, int min_kk) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  bool neg;
  std::string digits;
  int exp;
  shortest_digits(v, neg, digits, exp);
  const int d = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point
  const int k = kk - d;    // value = digits * 10^k
  std::string out;
  if (neg) out.push_back('-');
  if (k >= 0 && kk <= max_kk) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (d > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

void Writer::i64(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void Writer::u64(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
}

void Writer::f32(float v) { out_ += format_f32(v); }
void Writer::f64(double v) { out_ += format_f64(v); }

void Writer::str(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case 0x08: esc = "\\b"; break;
      case 0x0C: esc = "\\f"; break;
      case 0x0A: esc = "\\n"; break;
      case 0x0D: esc = "\\r"; break;
      case 0x09: esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out_.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out_.append(esc);
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(u, 6);
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

void Writer::key(std::string_view k, bool& first) {
  if (!first) out_.push_back(',');
  first = false;
  str(k);
  out_.push_back(':');
}

std::string format_f32(float v) { return format_real(v, 13, -6); }
std::string format_f64(double v) { return format_real(v, 16, -5); }

std::string format_plain(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  bool neg;
  std::string digits;
  int exp;
  shortest_digits(v, neg, digits, exp);
  std::string out;
  if (neg) out.push_back('-');
  const int d = static_cast<int>(digits.size());
  if (exp >= 0) {
    const int int_digits = exp + 1;
    if (d <= int_digits) {
      out += digits;
      out.append(static_cast<size_t>(int_digits - d), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(int_digits));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(int_digits));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  Writer(out).str(s);
  return out;
}

}  // namespace ipc::json
