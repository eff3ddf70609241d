/*
 * Constructs plist Values, looks up dictionary keys, and sends parsing to the binary or XML
 * reader. Each factory sets the kind and one storage field. Scalars live in bits_, text and data
 * in bytes_, and array elements in items_. A dictionary flattens to alternating key and value
 * entries in items_, so find and read_record walk members by index pairs.
 */
#include "bundle/plist.h"

#include <bit>

namespace vorle::plist {

namespace {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::boolean: return "a boolean";
    case Kind::integer: return "an integer";
    case Kind::real: return "a real number";
    case Kind::date: return "a date";
    case Kind::string: return "a string";
    case Kind::data: return "data";
    case Kind::array: return "an array";
    case Kind::dict: return "a dictionary";
  }
  // Reached only for a Kind value outside the enumerators.
  return "a value";
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  // Stored as 0 or 1, so two true booleans compare equal under operator==.
  v.bits_ = b ? 1 : 0;
  return v;
}

Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.kind_ = Kind::integer;
  v.bits_ = n;
  return v;
}

Value Value::signed_integer(std::int64_t n) {
  Value v;
  v.kind_ = Kind::integer;
  v.bits_ = static_cast<std::uint64_t>(n);
  // The flag is what tells -1 apart from 2^64-1, which share all-ones bits.
  v.negative_ = n < 0;
  return v;
}

Value Value::real(double d) {
  Value v;
  v.kind_ = Kind::real;
  // The exact bits are kept, so == compares reals bitwise: 0.0 and -0.0 differ, and an identical
  // NaN equals itself.
  v.bits_ = std::bit_cast<std::uint64_t>(d);
  return v;
}

Value Value::date(double seconds_since_2001) {
  Value v = real(seconds_since_2001);
  // A date shares a real's storage and differs only in kind.
  v.kind_ = Kind::date;
  return v;
}

Value Value::string(Bytes text) {
  Value v;
  v.kind_ = Kind::string;
  v.bytes_ = std::move(text);
  return v;
}

Value Value::data(Bytes bytes) {
  Value v;
  v.kind_ = Kind::data;
  v.bytes_ = std::move(bytes);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::dict(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::dict;
  // Each member becomes two items, a key followed by its value.
  v.items_.reserve(2 * members.size());
  for (auto& [key, value] : members) {
    v.items_.push_back(string(std::move(key)));
    v.items_.push_back(std::move(value));
  }
  return v;
}

double Value::as_real() const { return std::bit_cast<double>(bits_); }

const Value* Value::find(std::string_view wanted) const {
  const Value* found = nullptr;
  for (std::size_t i = 0; i < member_count(); ++i) {
    if (key(i) != wanted) continue;
    // A second match returns nullptr at once, without scanning the rest.
    if (found != nullptr) return nullptr;
    found = &member(i);
  }
  return found;
}

bool operator==(const Value& a, const Value& b) {
  // bytes() compares the viewed text, so a borrowed string equals an owned one with the same
  // bytes.
  return a.kind_ == b.kind_ && a.negative_ == b.negative_ && a.bits_ == b.bits_ &&
         a.bytes() == b.bytes() && a.items_ == b.items_;
}

Result<Value> parse(std::string_view document) {
  if (document.starts_with("bplist00")) return parse_binary(document);
  return parse_xml(document);
}

Result<Value> parse_in_place(std::span<char> document) {
  std::string_view text(document.data(), document.size());
  if (text.starts_with("bplist00")) return parse_binary(text);
  // Only the XML form is decoded into the buffer; the binary reader leaves it unchanged.
  return parse_xml_in_place(document);
}

Failure type_error(std::string_view field, Kind expected) {
  return fail("invalid type for `" + std::string(field) + "`: expected " + kind_name(expected));
}

}  // namespace vorle::plist
