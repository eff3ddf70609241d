#pragma once

// Property lists, binary ("bplist00") and XML, read into one small value type. The binary
// reader copies nothing: ASCII strings and data values are views into the document, which
// must outlive the value. So does the XML reader when it may decode into the document.
// Both readers keep every dictionary member in document order, repeated keys included, so
// that a caller can see a key that occurs twice.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vorle::plist {

// Far above any Info.plist or release archive (one of 1000 files holds 7003 values), and
// low enough that a hostile document cannot make the readers exhaust the stack or take
// more than a few MiB: a value costs about a hundred bytes.
inline constexpr std::size_t VALUE_LIMIT = 1 << 15;
inline constexpr std::size_t DEPTH_LIMIT = 128;

// Bytes borrowed from the document, or owned where they had to be decoded elsewhere (the
// text and base64 data of a read-only XML document, UTF-16 strings). Moving keeps view()
// valid; a borrowed view only as long as the document lives.
class Bytes {
 public:
  Bytes() = default;
  static Bytes borrow(std::string_view bytes) {
    Bytes b;
    b.borrowed_ = bytes;
    return b;
  }
  static Bytes own(std::string bytes) {
    Bytes b;
    b.owned_ = std::move(bytes);
    b.is_owned_ = true;
    return b;
  }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }

 private:
  std::string owned_;
  std::string_view borrowed_;
  bool is_owned_ = false;
};

enum class Kind : std::uint8_t { boolean, integer, real, date, string, data, array, dict };

class Value {
 public:
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t n);
  static Value signed_integer(std::int64_t n);
  static Value real(double d);
  static Value date(double seconds_since_2001);
  static Value string(Bytes text);
  static Value string(std::string text) { return string(Bytes::own(std::move(text))); }
  static Value data(Bytes bytes);
  static Value array(std::vector<Value> items = {});
  static Value dict(std::vector<std::pair<std::string, Value>> members = {});

  Kind kind() const { return kind_; }

  bool as_bool() const { return bits_ != 0; }
  bool is_negative() const { return negative_; }
  // The integer when it is not negative; the integer's two's-complement bits otherwise.
  std::uint64_t integer_bits() const { return bits_; }
  double as_real() const;
  // String text (UTF-8, except that a binary 8-bit string is kept byte for byte) or data.
  std::string_view bytes() const { return bytes_.view(); }
  Bytes& bytes_storage() { return bytes_; }

  // Arrays: the elements. Dictionaries: keys and values alternate, key first.
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  std::size_t member_count() const { return items_.size() / 2; }
  std::string_view key(std::size_t i) const { return items_[2 * i].bytes(); }
  const Value& member(std::size_t i) const { return items_[2 * i + 1]; }
  Value& member(std::size_t i) { return items_[2 * i + 1]; }
  // The value of a dictionary's key; nothing when the key is absent or occurs more
  // than once, since a repeated key has no single meaning.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::boolean;
  bool negative_ = false;
  std::uint64_t bits_ = 0;  // boolean, integer, or the bits of a real or date
  Bytes bytes_;
  std::vector<Value> items_;
};

// Reads a whole document: binary when it begins "bplist00", XML otherwise. Fails with
// "invalid property list: ..." on anything malformed, including content after the
// top-level value.
Result<Value> parse(std::string_view document);
Result<Value> parse_binary(std::string_view document);
Result<Value> parse_xml(std::string_view document);
// The same for a document the caller no longer needs as it is: the XML form's text and data
// are decoded into the document's own bytes, which the value then borrows, so that reading
// costs no second copy of them. The document's bytes are overwritten; it must outlive the
// value, as with the binary form.
Result<Value> parse_in_place(std::span<char> document);
Result<Value> parse_xml_in_place(std::span<char> document);
// A value read from a temporary would borrow from freed bytes; a literal lives on.
Result<Value> parse(std::string&& document) = delete;
Result<Value> parse_binary(std::string&& document) = delete;
inline Result<Value> parse(const char* document) { return parse(std::string_view(document)); }

// "invalid type for `field`: expected a string", and so on.
Failure type_error(std::string_view field, Kind expected);

// Maps a dictionary onto a record: `take(i, value)` is called for each member whose key
// is fields[i], in document order. Other keys are skipped whatever their value. A listed
// key that occurs twice fails with "duplicate field `key`", and after the walk the first
// absent one, in the listed order, with "missing field `key`".
template <class Take>
Result<void> read_record(Value& dict, std::initializer_list<std::string_view> fields,
                         Take&& take) {
  if (dict.kind() != Kind::dict) return fail("invalid type: expected a dictionary");
  std::vector<bool> seen(fields.size());
  for (std::size_t m = 0; m < dict.member_count(); ++m) {
    std::size_t i = 0;
    for (std::string_view field : fields) {
      if (dict.key(m) == field) break;
      ++i;
    }
    if (i == fields.size()) continue;
    if (seen[i]) return fail("duplicate field `" + std::string(dict.key(m)) + "`");
    seen[i] = true;
    if (auto taken = take(i, dict.member(m)); !taken.has_value()) return taken;
  }
  std::size_t i = 0;
  for (std::string_view field : fields) {
    if (!seen[i++]) return fail("missing field `" + std::string(field) + "`");
  }
  return ok();
}

}  // namespace vorle::plist
