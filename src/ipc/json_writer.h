// Compact JSON output for IPC messages: no white space anywhere, texts escaped
// byte by byte, integers in plain decimal and reals in their shortest
// round-trip form. Writing cannot fail; the buffer grows as needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ipc::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void ch(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void i64(int64_t v);
  void u64(uint64_t v);
  // A 32-bit real; NaN and the infinities become null.
  void f32(float v);
  // A 64-bit real; NaN and the infinities become null.
  void f64(double v);
  // A JSON string: the quotation mark, the backslash and the bytes below 0x20
  // are escaped, every other byte (slash, 0x7F, UTF-8 sequences) is copied.
  void str(std::string_view s);
  // `"key":`, preceded by a comma unless `first` is set (which it clears).
  void key(std::string_view k, bool& first);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// The shortest decimal form of a 32-bit real as the writer prints it
// ("3.0", "0.1", "1e20", "1.5e-7"); "null" for non-finite values.
std::string format_f32(float v);
// The same rules for a 64-bit real (wider thresholds for the plain form).
std::string format_f64(double v);
// A real in plain positional notation with at least one fractional digit
// ("1.0", "0.00000015", "18446744073709552000.0"), as error texts show numbers.
std::string format_plain(double v);
// `s` as a JSON string (with its quotation marks).
std::string quote(std::string_view s);

}  // namespace ipc::json
