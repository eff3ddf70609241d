/*
 * Reads a single JSON text by byte offset: each read_* call skips whitespace, checks the first
 * byte, then either consumes one whole value or records one sticky fault through fail_here or
 * fail_next, which keep the first description and an offset that error() later turns into a line
 * and column. Record drives object reads. Its constructor consumes the opening brace, and next()
 * uses next_key and read_colon to stop before each known field's value, passes unknown members to
 * skip_value, and checks for duplicate and missing fields. Type faults go through fail_type, which
 * parses the offending scalar so it can be named, quoting strings with quoted(). Reading and
 * skipping share one string decoder, and scratch_ serves as the buffer for text that is only
 * inspected.
 */
#include "base/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include "base/hex.h"
#include "base/utf8.h"

namespace vorle::json {

namespace {

// These fault texts are used at more than one place and form part of the reported message, so each
// must stay word for word.
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";

// Printable ASCII is never escaped. Any other code point is escaped when it is a grapheme extender
// other than the modifiers U+1F3FB to U+1F3FF, or when its category is control, format, surrogate,
// private use, unassigned, or a line, paragraph or space separator. So U+00A0, a space separator,
// is escaped, while U+00E9 is appended as it is.
bool escaped_in_quotes(std::int32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7f) return false;
  const utf8proc_property_t* property = utf8proc_get_property(code_point);
  bool emoji_modifier = code_point >= 0x1f3fb && code_point <= 0x1f3ff;
  if (property->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !emoji_modifier) return true;
  switch (property->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return true;
    default:
      return false;
  }
}

// A string as type errors quote it: in double quotes, with the short escapes and
// \u{hex} for what would not print (combining marks, controls, separators, unassigned).
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::int32_t code_point = decode_utf8(text, pos);
    if (code_point < 0) {  // the reader only hands over valid UTF-8
      ++pos;
      continue;
    }
    switch (code_point) {
      // A `continue` inside this switch leaves the switch and moves on to the next code point, so
      // the general escaping below is skipped.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
    }
    if (escaped_in_quotes(code_point)) {
      char hex[8];
      auto written = std::to_chars(hex, hex + sizeof hex, code_point, 16);
      out += "\\u{" + std::string(hex, written.ptr) + "}";
    } else {
      append_utf8(out, static_cast<std::uint32_t>(code_point));
    }
  }
  return out + "\"";
}

}  // namespace

std::string Reader::error() const {
  if (!failed_) return {};
  std::size_t line = 1, column = 0;
  for (char c : text_.substr(0, error_index_)) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return description_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Bytes come back as 0 to 255 and the end of text as -1, so a byte of 0x80 or above is never taken
// for the end.
int Reader::peek() const {
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

int Reader::skip_whitespace() {
  for (;;) {
    int c = peek();
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
}

// Only the first fault is kept, and later calls change nothing. The index is clamped because
// fail_next may land one past the end, so the reported column never exceeds the text's length.
// Answering false lets callers write `return fail_here(...)`.
bool Reader::fail_here(std::string description) {
  if (!failed_) {
    failed_ = true;
    description_ = std::move(description);
    error_index_ = std::min(index_, text_.size());
  }
  return false;
}

// The position is recorded one byte further on, so that the column counts the offending byte
// itself; index_ is then restored, so nothing is consumed. A trailing comma found at offset 5 is
// therefore reported at column 6.
bool Reader::fail_next(std::string description) {
  ++index_;
  fail_here(std::move(description));
  --index_;
  return false;
}

// Names what stands where a value of type `expected` should, consuming it when it is a
// scalar, so that the position points at its last byte.
bool Reader::fail_type(std::string_view expected) {
  // When the scalar is itself malformed, its own fault is kept instead of the type fault, since
  // fail_here keeps only the first. Containers are not entered, and their fault is placed before
  // the opening bracket.
  std::string found;
  Number number;
  int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      if (!parse_literal()) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '-':
      ++index_;
      if (!parse_integer(false, number)) return false;
      found = number.describe();
      break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (!parse_integer(true, number)) return false;
      found = number.describe();
      break;
    case '"':
      ++index_;
      if (!parse_string(scratch_)) return false;
      found = "string " + quoted(scratch_);
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_next("expected value");
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

// Reads null, true or false; the reader stands on its first letter.
bool Reader::parse_literal() {
  // Each letter is checked as it is consumed. So `nul` at the end of the text fails with the EOF
  // text, and `nulx` fails with "expected ident", placed after the x.
  char first = text_[index_++];
  std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail_here(EOF_VALUE);
    if (text_[index_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_next(EOF_VALUE);
  if (c != 't' && c != 'f') return fail_type("a boolean");
  // `out` is set before the literal is checked, so it may hold a value even when the read fails.
  out = c == 't';
  return parse_literal();
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_next(EOF_VALUE);
  if (c != '"') return fail_type("a string");
  ++index_;
  return parse_string(out);
}

bool Reader::read_string_list(std::vector<std::string>& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_next(EOF_VALUE);
  if (c != '[') return fail_type("a sequence");
  ++index_;
  out.clear();
  // `first` stays true until the first element starts, so a comma is taken only after an element.
  // With `["a",]`, the ] after the comma fails as a trailing comma at column 6.
  for (bool first = true;;) {
    c = skip_whitespace();
    if (c == ']') {
      ++index_;
      return true;
    }
    if (c == ',' && !first) {
      ++index_;
      c = skip_whitespace();
    } else if (c >= 0 && first) {
      first = false;
    } else if (c >= 0) {
      return fail_next("expected `,` or `]`");
    } else {
      return fail_next("EOF while parsing a list");
    }
    if (c == ']') return fail_next("trailing comma");
    if (c < 0) return fail_next(EOF_VALUE);
    // The list holds each string read so far, so after a fault its last element may be partial or
    // empty.
    out.emplace_back();
    if (!read_string(out.back())) return false;
  }
}

// Reads up to the next key of an object and the key itself: 1 for a key (the colon not
// yet read), 0 at the closing brace (not consumed), -1 on a fault.
int Reader::next_key(bool& first, std::string& key) {
  // The } test comes first, so `{}` closes without a key. `first` is cleared only once a member
  // begins, and the caller keeps it across calls.
  int c = skip_whitespace();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (c >= 0 && first) {
    first = false;
  } else {
    fail_next(c >= 0 ? "expected `,` or `}`" : EOF_OBJECT);
    return -1;
  }
  if (c == '"') {
    ++index_;
    return parse_string(key) ? 1 : -1;
  }
  fail_next(c == '}' ? "trailing comma" : c >= 0 ? "key must be a string" : EOF_VALUE);
  return -1;
}

bool Reader::read_colon() {
  int c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return true;
  }
  return fail_next(c >= 0 ? "expected `:`" : EOF_OBJECT);
}

// `key` is reused for every member; parse_string clears it before each key.
bool Reader::read_u64_map(std::map<std::string, std::uint64_t>& out) {
  if (failed_) return false;
  int c = skip_whitespace();
  if (c < 0) return fail_next(EOF_VALUE);
  if (c != '{') return fail_type("a map");
  ++index_;
  out.clear();
  std::string key;
  for (bool first = true;;) {
    int found = next_key(first, key);
    if (found < 0) return false;
    if (found == 0) {
      ++index_;
      return true;
    }
    std::uint64_t value = 0;
    if (!read_colon() || !read_u64(value)) return false;
    out[key] = value;
  }
}

bool Reader::take_null() {
  // Whitespace in front of a value that is not null is consumed, and the value that follows is
  // left in place.
  return !failed_ && skip_whitespace() == 'n' && parse_literal();
}

bool Reader::finish() {
  // The check runs only while nothing has failed, so an earlier fault is never replaced.
  if (!failed_ && skip_whitespace() >= 0) fail_next("trailing characters");
  return !failed_;
}

// The reader stands after the opening quote. Skipped strings go through here too, so no
// string of any member may carry invalid UTF-8; their \u escapes are held to the escape
// grammar only, since a skipped value may be any JSON value, a lone surrogate included.
bool Reader::parse_string(std::string& out, bool skipping) {
  // `start` marks where the current run of plain bytes begins; each run is appended whole rather
  // than byte by byte.
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++index_;
    }
    if (index_ == text_.size()) return fail_here(EOF_STRING);
    out.append(text_.substr(start, index_ - start));
    char c = text_[index_++];
    // UTF-8 is checked on the decoded text once the closing quote is reached, so a bad byte is
    // reported just after that quote, not at the byte itself.
    if (c == '"') return is_valid_utf8(out) || fail_here("invalid unicode code point");
    if (c != '\\') {
      if (skipping) --index_;  // a skipped string places this fault before the byte
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!parse_escape(out, skipping)) return false;
    start = index_;
  }
}

bool Reader::parse_escape(std::string& out, bool skipping) {
  if (index_ >= text_.size()) return fail_here(EOF_STRING);
  switch (text_[index_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint16_t first = 0;
  // Outside a surrogate pair, the four digits are the code point itself.
  if (!parse_hex4(first)) return false;
  if (skipping) {
    out += '?';  // keeps the raw bytes on either side apart for the UTF-8 check
    return true;
  }
  std::uint32_t code_point = first;
  if (first >= 0xdc00 && first <= 0xdfff) return fail_here(LONE_SURROGATE);
  if (first >= 0xd800 && first <= 0xdbff) {
    for (char expected : {'\\', 'u'}) {
      if (index_ >= text_.size()) return fail_here(EOF_STRING);
      if (text_[index_++] != expected) return fail_here(END_OF_HEX_ESCAPE);
    }
    std::uint16_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xdc00 || second > 0xdfff) return fail_here(LONE_SURROGATE);
    code_point = (((first - 0xd800u) << 10) | (second - 0xdc00u)) + 0x10000;
  }
  append_utf8(out, code_point);
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  // With fewer than four bytes left, the fault is the end of the text, whatever those bytes are.
  // Otherwise a non-hex byte is reported just after itself.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(EOF_STRING);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[index_++]);
    if (digit < 0) return fail_here("invalid escape");
    out = static_cast<std::uint16_t>(out * 16 + digit);
  }
  return true;
}

// The loop iterates instead of recursing. `open` holds the brackets of the outer containers, and
// `enclosing` holds the innermost one; it is pushed onto `open` when a nested container starts.
// After each value, the inner loop either takes a comma, closes containers one after another, or,
// just after an opening bracket, lets the first member through. A top-level scalar returns at
// once.
bool Reader::skip_value() {
  if (failed_) return false;
  std::string open;     // '[' or '{' of each container entered and not yet closed
  char enclosing = 0;   // the innermost one, while its first member is read
  for (;;) {
    int c = skip_whitespace();
    if (c < 0) return fail_next(EOF_VALUE);
    char frame = 0;
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        if (!parse_literal()) return false;
        break;
      case '-': ++index_; if (!skip_number()) return false; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case '"': ++index_; if (!parse_string(scratch_, true)) return false; break;
      case '[':
      case '{':
        if (enclosing != 0) open += enclosing;
        enclosing = 0;
        ++index_;
        frame = static_cast<char>(c);
        break;
      default: return fail_next("expected value");
    }

    // Just after an opening bracket a comma is refused, so `[,1]` fails as "expected value".
    // Anywhere else, a comma or the matching closer must follow.
    bool accept_comma = true;
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
    } else if (!open.empty()) {
      frame = open.back();
      open.pop_back();
    } else {
      return true;
    }

    for (;;) {
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        ++index_;
        break;
      }
      // A closer returns to the parent, whose next byte must then be a comma or its own closer.
      // When the outermost container closes, the value is done.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++index_;
        if (open.empty()) return true;
        frame = open.back();
        open.pop_back();
        accept_comma = true;
        continue;
      }
      bool list = frame == '[';
      if (c < 0) return fail_next(list ? "EOF while parsing a list" : EOF_OBJECT);
      if (accept_comma) return fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }

    // Keys of skipped objects are read in skipping mode, so their escapes are checked for form
    // only.
    if (frame == '{') {
      c = skip_whitespace();
      if (c != '"') return fail_next(c >= 0 ? "key must be a string" : EOF_OBJECT);
      ++index_;
      if (!parse_string(scratch_, true) || !read_colon()) return false;
    }
    enclosing = frame;
  }
}

// A reader that has already failed leaves the record closed, so next() answers -1 at once.
Record::Record(Reader& in, std::string_view expected, std::span<const Field> fields)
    : in_(in), fields_(fields), seen_(fields.size()) {
  if (in.failed_) return;
  int c = in.skip_whitespace();
  if (c < 0) {
    in.fail_next(EOF_VALUE);
  } else if (c != '{') {
    in.fail_type(expected);
  } else {
    ++in.index_;
    open_ = true;
  }
}

// next() returns with the colon consumed. The caller must read that field's value before calling
// it again; otherwise next_key meets the value where it expects a comma and fails.
int Record::next() {
  std::string key;
  while (open_ && !in_.failed_) {
    int found = in_.next_key(first_, key);
    if (found < 0) break;
    if (found == 0) {
      open_ = false;
      // Fields are checked in declaration order. For example, `{"a":1}` with a required field b
      // absent fails at column 7, just past the brace.
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].required && !seen_[i]) {
          fail_at_end("missing field `" + std::string(fields_[i].name) + "`");
          return -1;
        }
      }
      ++in_.index_;
      return -1;
    }
    auto field = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return f.name == key; });
    // An unknown key is not an error: its colon and value are consumed, and the walk goes on to
    // the next key.
    if (field == fields_.end()) {
      if (!in_.read_colon() || !in_.skip_value()) break;
      continue;
    }
    auto index = static_cast<std::size_t>(field - fields_.begin());
    // A duplicate is caught before its colon is read, so its fault lands after the repeated key
    // and any whitespace that follows it.
    if (seen_[index]) {
      fail_at_end("duplicate field `" + key + "`");
      break;
    }
    seen_[index] = true;
    if (!in_.read_colon()) break;
    return static_cast<int>(index);
  }
  open_ = false;
  return -1;
}

// Record-level faults are placed where the reader stands once it has tried to close the
// object: past the closing brace when one follows.
bool Record::fail_at_end(std::string description) {
  // Only a } that follows directly after whitespace is consumed; for a duplicate key the next byte
  // is the colon, so nothing moves.
  if (in_.skip_whitespace() == '}') ++in_.index_;
  return in_.fail_here(std::move(description));
}

}  // namespace vorle::json
