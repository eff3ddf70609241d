#pragma once

// A strict JSON reader (RFC 8259 over UTF-8) that reads straight into records by field
// name. Its fault descriptions and positions are the ones the controller sees for a bad
// manifest, so they are fixed texts: a fault reads "<description> at line L column C",
// L counted from 1 and C the number of bytes since the last line feed.
//
// Errors are sticky: the first fault is kept, and every later call answers false, so a
// caller reads a whole record and asks failed() once at the end.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorle::json {

class Record;

// One field of a record, in declaration order; an absent required field fails the read.
struct Field {
  std::string_view name;
  bool required = true;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Each reads one value of its type into `out`, or records a fault and answers false.
  bool read_u64(std::uint64_t& out);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_string_list(std::vector<std::string>& out);
  // An object of unsigned integers; when a key repeats, the later value counts.
  bool read_u64_map(std::map<std::string, std::uint64_t>& out);
  // For an optional value: consumes a null and answers true. Answers false, consuming
  // nothing, when something else comes next (or a malformed null failed the read).
  bool take_null();
  // Skips one value of any shape. Deep nesting costs heap, never stack.
  bool skip_value();

  // After the top-level value only whitespace may follow. Answers !failed().
  bool finish();

  bool failed() const { return failed_; }
  // The fault with its position suffix; empty while nothing failed.
  std::string error() const;

 private:
  friend class Record;

  // A JSON number as read, before the target type judges it.
  struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;

    std::string describe() const;  // as a type error names it: "integer `5`"
  };

  int peek() const;
  int skip_whitespace();
  bool fail_here(std::string description);  // the fault lies in what was consumed
  bool fail_next(std::string description);  // the fault is the byte about to be read
  bool fail_type(std::string_view expected);
  int next_key(bool& first, std::string& key);
  bool read_colon();

  bool parse_literal();
  bool parse_string(std::string& out, bool skipping = false);
  bool parse_escape(std::string& out, bool skipping);
  bool parse_hex4(std::uint16_t& out);
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  bool float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  bool skip_number();

  std::string_view text_;
  std::size_t index_ = 0;
  bool failed_ = false;
  std::string description_;
  std::size_t error_index_ = 0;
  std::string scratch_;
};

// Walks one JSON object read into a record named `expected` ("struct Manifest"). A key
// that is no field is skipped with its value; a field given twice fails the read with
// "duplicate field `name`"; at the closing brace the first absent required field fails
// it with "missing field `name`". Any other top-level value is a type error.
class Record {
 public:
  Record(Reader& in, std::string_view expected, std::span<const Field> fields);

  // The index in `fields` of the field whose value the reader stands before, or -1 once
  // the object has closed or the read failed.
  int next();

 private:
  bool fail_at_end(std::string description);

  Reader& in_;
  std::span<const Field> fields_;
  std::vector<bool> seen_;
  bool open_ = false;
  bool first_ = true;
};

// The writer's half, for the updater's own files: a string with standard escaping (quote,
// backslash and control characters; everything else as its UTF-8 bytes), and an array of
// them without white space.
void append_string(std::string& out, std::string_view text);
void append_string_list(std::string& out, const std::vector<std::string>& list);

}  // namespace vorle::json
