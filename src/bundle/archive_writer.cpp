/*
 * Serializes a property-list value tree into binary form and builds a release archive in that
 * form. BinaryWriter first numbers every value breadth first, so the children of each collection
 * are consecutive and a reference is first_child plus an index. It then writes each object while
 * recording its offset, followed by an offset table and a 32-byte trailer that holds the two
 * widths, the object count, root number 0 and the table offset.
 */
#include "bundle/archive_writer.h"

#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace vorle {

namespace {

using plist::Kind;
using plist::Value;

std::size_t width_for(std::uint64_t n) {
  if (n <= 0xFF) return 1;
  if (n <= 0xFFFF) return 2;
  if (n <= 0xFFFFFFFF) return 4;
  return 8;
}

unsigned log2_width(std::size_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class BinaryWriter {
 public:
  std::string write(const Value& root) {
    // Breadth first, so that the children of each collection get consecutive numbers.
    order_.push_back(&root);
    // The 40 covers the 8-byte magic and the 32-byte trailer. Each object adds a fixed allowance,
    // its bytes (doubled for strings, which may become UTF-16) and 8 per child reference.
    std::size_t reserve = 40;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Value& v = *order_[i];
      first_child_.push_back(order_.size());
      for (const Value& item : v.items()) order_.push_back(&item);
      std::size_t text = v.kind() == Kind::string ? 2 * v.bytes().size() : v.bytes().size();
      reserve += 26 + text + 8 * v.items().size();
    }
    // The width fits the highest object number; 300 objects, for example, need 2-byte references
    // because 299 exceeds 0xFF.
    ref_size_ = width_for(order_.size() - 1);
    out_.reserve(reserve);
    out_.append("bplist00");
    std::vector<std::uint64_t> offsets;
    offsets.reserve(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      offsets.push_back(out_.size());
      put_object(*order_[i], first_child_[i]);
    }
    std::uint64_t table = out_.size();
    // The table starts after every object, so its start is the largest offset and sets the offset
    // width.
    std::size_t offset_size = width_for(table);
    for (std::uint64_t offset : offsets) put_be(offset, offset_size);
    out_.append(6, '\0');
    out_ += static_cast<char>(offset_size);
    out_ += static_cast<char>(ref_size_);
    put_be(order_.size(), 8);
    put_be(0, 8);
    put_be(table, 8);
    // The buffer is moved out, so each writer produces one document.
    return std::move(out_);
  }

 private:
  void put_be(std::uint64_t n, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
  }

  // A marker whose low nibble holds a length, or 0xF and an integer object after it.
  void put_marker(unsigned type, std::uint64_t length) {
    // For example, 20 bytes of data give 0x4F, then the integer marker 0x10 and the length byte
    // 0x14.
    if (length < 15) {
      out_ += static_cast<char>((type << 4) | length);
      return;
    }
    out_ += static_cast<char>((type << 4) | 0xF);
    std::size_t width = width_for(length);
    out_ += static_cast<char>(0x10 | log2_width(width));
    put_be(length, width);
  }

  void put_object(const Value& v, std::size_t first_child) {
    switch (v.kind()) {
      case Kind::boolean:
        out_ += static_cast<char>(v.as_bool() ? 0x09 : 0x08);
        break;
      case Kind::integer: {
        std::uint64_t n = v.integer_bits();
        // Negative values always take 8 bytes of two's-complement bits. Values of 2^63 and above
        // take the 16-byte form (marker 0x14) with a zero upper half.
        if (v.is_negative() || (n >> 63) == 0) {
          std::size_t width = v.is_negative() ? 8 : width_for(n);
          out_ += static_cast<char>(0x10 | log2_width(width));
          put_be(n, width);
        } else {
          out_ += static_cast<char>(0x14);
          put_be(0, 8);
          put_be(n, 8);
        }
        break;
      }
      case Kind::real:
      case Kind::date:
        // Reals and dates are both written as 8 raw bytes of their bits.
        out_ += static_cast<char>(v.kind() == Kind::real ? 0x23 : 0x33);
        put_be(v.integer_bits(), 8);
        break;
      case Kind::data:
        put_marker(0x4, v.bytes().size());
        out_.append(v.bytes());
        break;
      case Kind::string:
        put_string(v.bytes());
        break;
      case Kind::array:
        put_marker(0xA, v.items().size());
        for (std::size_t i = 0; i < v.items().size(); ++i) put_be(first_child + i, ref_size_);
        break;
      case Kind::dict:
        put_marker(0xD, v.member_count());
        // A dict's items alternate key and value, so keys are the even child numbers and values
        // the odd ones; all key references come before all value references.
        for (std::size_t i = 0; i < v.member_count(); ++i) put_be(first_child + 2 * i, ref_size_);
        for (std::size_t i = 0; i < v.member_count(); ++i) put_be(first_child + 2 * i + 1, ref_size_);
        break;
    }
  }

  void put_string(std::string_view text) {
    // ASCII text, and text that is not valid UTF-8, is kept as raw bytes. Anything else becomes
    // big-endian UTF-16, with its length counted in units.
    if (is_ascii(text) || !is_valid_utf8(text)) {
      put_marker(0x5, text.size());
      out_.append(text);
      return;
    }
    std::vector<std::uint16_t> units;
    for (std::size_t pos = 0; pos < text.size();) {
      auto cp = static_cast<std::uint32_t>(decode_utf8(text, pos));
      if (cp < 0x10000) {
        units.push_back(static_cast<std::uint16_t>(cp));
      } else {
        // U+1F600, for example, becomes 0xF600 here, then D83D and DE00.
        cp -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      }
    }
    put_marker(0x6, units.size());
    for (std::uint16_t unit : units) put_be(unit, 2);
  }

  std::vector<const Value*> order_;
  std::vector<std::size_t> first_child_;
  std::size_t ref_size_ = 1;
  std::string out_;
};

}  // namespace

std::string write_binary_plist(const Value& value) { return BinaryWriter().write(value); }

// The keys match the ones that decode reads from a release payload.
std::string write_release_archive(const std::vector<ArchiveEntry>& entries) {
  std::vector<Value> items;
  items.reserve(entries.size());
  for (const ArchiveEntry& entry : entries) {
    items.push_back(Value::dict({
        {"path", Value::string(entry.path)},
        {"data", Value::data(plist::Bytes::borrow(entry.data.view()))},
        {"executable", Value::boolean(entry.executable)},
    }));
  }
  return write_binary_plist(Value::dict({{"entries", Value::array(std::move(items))}}));
}

}  // namespace vorle
