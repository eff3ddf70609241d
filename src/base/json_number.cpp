// Numbers. An integer that fits in 64 bits stays exact; any other number is worked out
// as a float only so that a type error can name it, rounding included.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.h"

namespace vorle::json {

namespace {

constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* OUT_OF_RANGE = "number out of range";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether significand * 10 + digit would pass `max`.
template <class T>
bool would_overflow(T value, int digit, T max) {
  // The test compares against max / 10 and max % 10 instead of multiplying, so it cannot overflow
  // itself. For 64 bits, max / 10 is 1844674407370955161 and max % 10 is 5: that value followed by
  // the digit 5 still fits, but followed by 6 it does not.
  return value >= max / 10 && (value > max / 10 || digit > static_cast<int>(max % 10));
}

double power_of_ten(std::uint32_t exponent) {
  // The power is read from text by strtod rather than built by repeated multiplication. Callers
  // pass at most 308, where the result is finite.
  std::string literal = "1e" + std::to_string(exponent);
  return std::strtod(literal.c_str(), nullptr);
}

// The shortest decimal text that reads back as `value`, never in exponent form. Among
// equally short texts the closest wins, and an exact tie goes to the larger one.
std::string float_text(double value) {
  // Zero is handled first because its sign must show: -0.0 becomes "-0".
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  double magnitude = std::fabs(value);
  // Splits scientific text such as 1.2345e+03 into the digits 12345 and the exponent 3. A
  // one-digit form such as 5e+00 has no point, which is why the e > 1 test is there.
  auto split = [](std::string_view text, std::string& digits, int& exponent) {
    std::size_t e = text.find('e');
    digits.assign(1, text[0]);
    if (e > 1) digits.append(text.substr(2, e - 2));
    std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
    if (text[e + 1] == '-') exponent = -exponent;
  };
  char buffer[1200];
  // Without a precision, to_chars writes the shortest text that reads back as the same value.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string digits;
  int exponent = 0;
  split(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)), digits, exponent);

  // The shortest form breaks exact ties towards an even digit; take the upper one instead
  // when the value lies exactly halfway and the upper one still reads back.
  written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 1100);
  // A double's decimal expansion never needs 1100 digits, so `exact` is the value itself rather
  // than a rounding of it. The equal-exponent test rules out a shortest form that rounded up into
  // the next power of ten.
  std::string exact;
  int exact_exponent = 0;
  split(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)), exact, exact_exponent);
  std::size_t count = digits.size();
  if (exact_exponent == exponent && exact.compare(0, count, digits) == 0 && exact.size() > count &&
      exact[count] == '5' && exact.find_first_not_of('0', count + 1) == std::string::npos) {
    std::string upper = digits;
    ++upper.back();  // the lower candidate of a tie ends in an even digit, never 9
    std::string text = upper.substr(0, 1) + "." + upper.substr(1) + "e" + std::to_string(exponent);
    // The upper text is kept only if strtod reads it back as the same value.
    if (std::strtod(text.c_str(), nullptr) == magnitude) digits = upper;
  }

  std::string out = value < 0 ? "-" : "";
  int length = static_cast<int>(digits.size());
  // Placing the point: digits 15 with exponent 20 give 15 followed by 19 zeros, 12345 with
  // exponent 3 gives 1234.5, and 125 with exponent -3 gives 0.00125.
  if (exponent >= length - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (length - 1)), '0');
  } else if (exponent >= 0) {
    auto point = static_cast<std::size_t>(exponent + 1);
    out += digits.substr(0, point) + "." + digits.substr(point);
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

}  // namespace

std::string Reader::Number::describe() const {
  switch (kind) {
    case Kind::unsigned_integer: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::negative_integer: return "integer `" + std::to_string(negative_value) + "`";
    // A negative zero is read as floating, so `-0` is named as floating point `-0`.
    case Kind::floating: return "floating point `" + float_text(float_value) + "`";
  }
  return {};
}

// Only an integer from 0 to 2^64 - 1 passes. A negative integer is an invalid value; a fraction,
// an exponent or -0 is an invalid type. Either fault is placed after the whole number.
bool Reader::read_u64(std::uint64_t& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_next(EOF_VALUE);
  Number number;
  if (c == '-') {
    ++index_;
    if (!parse_integer(false, number)) return false;
  } else if (is_digit(c)) {
    if (!parse_integer(true, number)) return false;
  } else {
    return fail_type("u64");
  }
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      out = number.unsigned_value;
      return true;
    case Number::Kind::negative_integer:
      return fail_here("invalid value: " + number.describe() + ", expected u64");
    case Number::Kind::floating:
      break;
  }
  return fail_here("invalid type: " + number.describe() + ", expected u64");
}

// The reader stands after a leading minus sign.
bool Reader::parse_integer(bool positive, Number& out) {
  if (index_ >= text_.size()) return fail_here(EOF_VALUE);
  char c = text_[index_++];
  // A leading zero may stand only before a point, an exponent or the end; in 01 the fault points
  // at the 1.
  if (c == '0') {
    if (is_digit(peek())) return fail_next(INVALID_NUMBER);
    return parse_number(positive, 0, out);
  }
  if (!is_digit(c)) return fail_here(INVALID_NUMBER);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Digits are added while they fit. The digit that would overflow is left unread and handed on to
  // parse_long_integer.
  for (int next = peek(); is_digit(next); next = peek()) {
    int digit = next - '0';
    if (would_overflow(significand, digit, max)) return parse_long_integer(positive, significand, out);
    ++index_;
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
  }
  return parse_number(positive, significand, out);
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  int c = peek();
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  if (positive) {
    out.kind = Number::Kind::unsigned_integer;
    out.unsigned_value = significand;
    return true;
  }
  // The negation is done in unsigned arithmetic and then reinterpreted. From 1 to 2^63 the result
  // is negative and exact, -9223372036854775808 included. Zero, and anything above 2^63, come out
  // non-negative and become floating; for example, -9223372036854775809 becomes about -9.22e18.
  auto negative = static_cast<std::int64_t>(0 - significand);
  if (negative >= 0) {  // -0, or below the smallest 64-bit integer
    out.kind = Number::Kind::floating;
    out.float_value = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::negative_integer;
    out.negative_value = negative;
  }
  return true;
}

// Digits past 64 bits are not kept; each one raises the decimal exponent by one. So
// 184467440737095516150 keeps 18446744073709551615 with exponent 1.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  std::int32_t exponent = 0;
  for (;;) {
    int c = peek();
    if (is_digit(c)) {
      ++index_;
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return float_from_parts(positive, significand, exponent, out);
    }
  }
}

// The reader stands on the decimal point. Digits past what 64 bits hold are dropped.
bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent,
                           Number& out) {
  ++index_;
  const std::size_t first_digit = index_;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  bool dropping = false;
  for (int c = peek(); is_digit(c); c = peek()) {
    int digit = c - '0';
    // Once one digit is dropped, every later one is dropped too, so no later digit lands in the
    // wrong decimal place. For example, 12.5 becomes significand 125 with exponent -1.
    if (dropping || would_overflow(significand, digit, max)) {
      dropping = true;
      ++index_;
      continue;
    }
    ++index_;
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
    --exponent;
  }
  // A point needs a digit after it, however long the integer before it was.
  if (index_ == first_digit) return fail_next(peek() >= 0 ? INVALID_NUMBER : EOF_VALUE);
  int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return float_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t exponent,
                            Number& out) {
  ++index_;
  bool positive_exponent = true;
  if (peek() == '+' || peek() == '-') positive_exponent = text_[index_++] == '+';
  if (index_ >= text_.size()) return fail_here(EOF_VALUE);
  char c = text_[index_++];
  if (!is_digit(c)) return fail_here(INVALID_NUMBER);
  std::int32_t value = c - '0';
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  for (int next = peek(); is_digit(next); next = peek()) {
    ++index_;
    int digit = next - '0';
    // The overflow test follows the increment, so an out-of-range fault is placed right after the
    // digit that overflowed, not at the end of the number.
    if (would_overflow(value, digit, max)) {
      // Too large to be anything but zero or out of range.
      if (significand != 0 && positive_exponent) return fail_here(OUT_OF_RANGE);
      while (is_digit(peek())) ++index_;
      // A huge negative exponent, or any exponent on a zero significand, yields a zero carrying
      // the number's sign once the remaining digits are consumed.
      out.kind = Number::Kind::floating;
      out.float_value = positive ? 0.0 : -0.0;
      return true;
    }
    value = value * 10 + digit;
  }
  // The written exponent and the shift from the point are added in 64 bits, then clamped to 32
  // bits. For example, 1.5e3 gives significand 15, shift -1 and total 2.
  std::int64_t total = positive_exponent ? std::int64_t{exponent} + value : std::int64_t{exponent} - value;
  total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), max);
  return float_from_parts(positive, significand, static_cast<std::int32_t>(total), out);
}

bool Reader::float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                              Number& out) {
  // Converting the significand to double may already round once it passes 2^53.
  auto value = static_cast<double>(significand);
  for (;;) {
    // Taking 0u minus the unsigned exponent gets the magnitude without negating a signed value, so
    // the clamped minimum is handled too.
    std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent)
                                           : static_cast<std::uint32_t>(exponent);
    if (magnitude <= 308) {
      if (exponent >= 0) {
        value *= power_of_ten(magnitude);
        if (std::isinf(value)) return fail_here(OUT_OF_RANGE);
      } else {
        value /= power_of_ten(magnitude);
      }
      break;
    }
    // Exponents past 308 are worked off in steps. A positive one on a non-zero value is out of
    // range, and a negative one divides by 1e308 and tries again: 5e-320 becomes 5e-308 with
    // exponent -12, and then 5e-320.
    if (value == 0.0) break;
    if (exponent >= 0) return fail_here(OUT_OF_RANGE);
    value /= 1e308;
    exponent += 308;
  }
  out.kind = Number::Kind::floating;
  out.float_value = positive ? value : -value;
  return true;
}

// Numbers that are skipped are checked for form only, not for range.
bool Reader::skip_number() {
  // At the end of the text `c` is 0, so a lone minus fails as an invalid number.
  int c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_next(INVALID_NUMBER);
  } else if (is_digit(c)) {
    while (is_digit(peek())) ++index_;
  } else {
    return fail_here(INVALID_NUMBER);
  }
  // Both 1. and 1.e5 fail at the byte after the point, while 1e and 1e+ fail at the end of the
  // text or at the first non-digit.
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) return fail_next(INVALID_NUMBER);
    while (is_digit(peek())) ++index_;
  }
  if (peek() != 'e' && peek() != 'E') return true;
  ++index_;
  if (peek() == '+' || peek() == '-') ++index_;
  c = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (!is_digit(c)) return fail_here(INVALID_NUMBER);
  while (is_digit(peek())) ++index_;
  return true;
}

}  // namespace vorle::json
