// A strict pull reader of JSON text, positioned value by value by its caller.
// Errors carry the reason and the line and column of the failing character;
// the first error ends the reading and is kept until cleared. Nesting of the
// values being read is limited (127 levels in one message); values skipped
// under unknown keys are only checked for well-formedness, iteratively and
// without a nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vexo_common/utf8.h"

namespace ipc::json {

// A JSON number as it was written: integers without fraction or exponent
// keep their exact value (non-negative ones as u64, negative ones as i64);
// everything else, and integers beyond those ranges, become a double.
struct Number {
  enum class Kind { PosInt, NegInt, Float } kind = Kind::PosInt;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;  // opening the 128th level fails

  explicit Reader(std::string_view input)
      : data_(reinterpret_cast<const uint8_t*>(input.data())), len_(input.size()) {}
  explicit Reader(std::span<const uint8_t> input) : data_(input.data()), len_(input.size()) {}

  // Position and nesting state, for reading a stretch of input again.
  struct Mark {
    size_t pos;
    int remaining_depth;
  };
  Mark mark() const { return {pos_, remaining_depth_}; }
  void reset(Mark m) {
    pos_ = m.pos;
    remaining_depth_ = m.remaining_depth;
  }

  // True while a content that arrived before its tag is being read again.
  // A few acceptance rules differ for such buffered content.
  bool buffered() const { return buffered_; }
  void set_buffered(bool b) { buffered_ = b; }

  // --- errors ---------------------------------------------------------------
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  // The reason followed by " at line L column C".
  std::string error_text() const;
  void clear_error() { failed_ = false; message_.clear(); }
  // Records an error at the last consumed character and returns false.
  bool fail(std::string msg);
  // Records an error at the next (unconsumed) character and returns false.
  bool fail_peek(std::string msg);

  bool invalid_value_int(const Number& n, std::string_view expected);
  bool invalid_length(size_t n, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> names);
  // "invalid type: <what the next value is>, expected <expected>". Consumes
  // the scalar it describes; containers are described without reading them.
  bool invalid_type(std::string_view expected);
  bool invalid_type_unit_variant(std::string_view expected);

  // --- tokens -----------------------------------------------------------------
  // Skips space, tab, line feed and carriage return; returns the next byte or
  // -1 at the end of the input.
  int peek_ws();
  int peek() const { return pos_ < len_ ? data_[pos_] : -1; }
  // After the opening bracket of an array of numbers: the count of elements
  // up to its closing bracket (commas plus one), 0 when none is in the
  // input. Never more than half the input left.
  size_t array_elements_ahead() const;
  void bump() { ++pos_; }
  bool at_end() { return peek_ws() < 0; }

  // One nesting level in or out.
  bool enter();
  void leave() { ++remaining_depth_; }

  // Reads the string at the cursor (which must be a quotation mark). With
  // `check_utf8` the unescaped bytes must be valid UTF-8.
  bool string(std::string& out, bool check_utf8 = true);
  // Reads the number at the cursor (a minus sign or a digit).
  bool number(Number& n);
  // Reads true, false or null at the cursor.
  bool literal(std::string_view word);

  // Skips one well-formed value of any kind. `limited` counts its nesting
  // against the depth limit (for buffered content); otherwise any depth passes.
  bool skip_value(bool limited);

  // --- containers ---------------------------------------------------------------
  // Sequence access: call `next_element` before each element; `has` tells
  // whether one follows. `first` starts true.
  bool next_element(bool& first, bool& has);
  // Ends a sequence of which `count` elements were read: a closing bracket must
  // follow (for buffered content, the extra elements are counted into an
  // invalid-length error).
  bool end_array(size_t count);
  // Object access: reads the next key (and the colon after it) into `key`;
  // `has` is false at the closing brace, which stays unconsumed.
  bool next_key(std::string& key, bool& first, bool& has);
  bool colon();
  // Consumes the closing brace of an object whose members were all read.
  bool end_object();

  // --- typed values ---------------------------------------------------------------
  bool read_bool(bool& v);
  bool read_null(std::string_view expected);  // the literal null, else invalid type
  bool read_f32(float& v);
  bool read_text(std::string& v);
  // Any JSON integer within [min, max] (given as i64/u64 bounds).
  bool read_signed(int64_t& v, int64_t min, int64_t max, std::string_view expected);
  bool read_unsigned(uint64_t& v, uint64_t max, std::string_view expected);

 private:
  enum class Container : uint8_t { Array, Object };

  bool escape(std::string& out);
  bool hex4(uint16_t& v);
  bool fail_at(size_t index, std::string msg);
  bool expected_value_error();
  // Names the next value for an invalid-type error; `container` tells that it
  // is an array or object, which is named without being read.
  bool describe_next(std::string& what, bool& container);
  // Moves to the next member of the container `kind`: `has` is false at its
  // closing bracket (left unconsumed); otherwise the comma before the member
  // is consumed and `c` is the member's first byte.
  bool next_member(Container kind, bool& first, bool& has, int& c);
  // Closes the container `kind` when its closing bracket is next.
  bool end_container(Container kind);
  // Skips the key at the cursor (its first byte `c`) of an object being
  // skipped, and the colon after it.
  bool skip_key(int c);
  // An integer at the cursor for a reader that expects `expected`.
  bool integer(Number& n, std::string_view expected);
  // The digits of a fraction or an exponent: at least one.
  bool digit_run();

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  bool buffered_ = false;
  bool failed_ = false;
  size_t err_index_ = 0;
  std::string message_;
  std::string scratch_;
};

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF are written as U+FFFD.
using vexo_common::append_utf8;

}  // namespace ipc::json
